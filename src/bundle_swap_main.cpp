// The administrator step of an install, run with administrator rights through the desktop's
// polkit prompt: tavrin-bundle-swap [--from-elsewhere] NEW_BUNDLE BUNDLE. It only replaces
// a marked bundle, with a root-owned copy of a tree that is itself a bundle.
#include <cstdio>
#include <string>
#include <vector>

#include "updater/install.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto paths = tavrin::read_swap_arguments(args);
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().c_str());
    return 2;
  }
  auto done = tavrin::swap_step(*paths);
  if (!done) {
    std::fprintf(stderr, "tavrin-bundle-swap: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
