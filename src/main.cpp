// Process entry: prepare the process, then run the program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "lib/startup.h"
#include "platform/gtk/gtk_shell.h"

namespace {

int program_main(int argc, char** argv) {
  tavrin::gtk::GtkPlatform platform(std::string(tavrin::kAppIdentifier));
  const int status = tavrin::run({platform, std::vector<std::string>(argv, argv + argc), nullptr});
  if (status == 101) {
    // A start that failed half-way leaves a shell that cannot be torn down safely; its report is
    // written, so end here with the failure's status rather than risk a crash that hides it.
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::prepare_process();
  return program_main(argc, argv);
}
