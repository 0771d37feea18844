#pragma once
// What the running instance does when the program is launched again.
#include <string>
#include <vector>

#include "platform/app.h"

namespace tavrin {

// Brings window "main" forward on the page it shows. The arguments and working directory are
// not examined: links among them reach the program through the deep-link service.
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tavrin
