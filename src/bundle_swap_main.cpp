// The administrator step of an install, run with administrator rights through the desktop's
// polkit prompt: tavrin-bundle-swap NEW_BUNDLE BUNDLE BACKUP. It only swaps a marked bundle.
#include <cstdio>

#include "updater/install.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tavrin-bundle-swap NEW_BUNDLE BUNDLE BACKUP\n", stderr);
    return 2;
  }
  auto done = tavrin::swap_step({argv[1], argv[2], argv[3]});
  if (!done) {
    std::fprintf(stderr, "tavrin-bundle-swap: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
