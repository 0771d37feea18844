// Process entry: prepare the process, then run the program.
#include <string>
#include <vector>

#include "config/app_context.h"
#include "lib/startup.h"
#include "platform/gtk/gtk_shell.h"

namespace {

int program_main(int argc, char** argv) {
  tavrin::gtk::GtkPlatform platform(std::string(tavrin::kAppIdentifier));
  return tavrin::run({platform, std::vector<std::string>(argv, argv + argc), nullptr});
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::prepare_process();
  return program_main(argc, argv);
}
