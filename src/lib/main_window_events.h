#pragma once
// How window "main" reacts to its own events.
#include <memory>

#include "platform/app.h"
#include "platform/window.h"

namespace tavrin {

// Closing window "main" only hides it: the program keeps running and comes back through a
// second launch (or later the tray). Nothing ever destroys the main window but the end of the
// process.
void on_main_window_event(platform::App& app, platform::Window& main, const platform::WindowEvent& event);

}  // namespace tavrin
