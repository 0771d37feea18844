#pragma once
// How window "main" reacts to its own events.
#include <memory>

#include "platform/app.h"
#include "platform/window.h"

namespace tavrin {

// Closing window "main" only hides it: the program keeps running and comes back through a
// second launch or the tray. Nothing ever destroys the main window but the end of the process.
// The update pill follows "main": placed again when it moves or is resized, hidden with it,
// offered again when it gains the focus, and hidden shortly after the focus leaves both.
void on_main_window_event(platform::App& app, platform::Window& main, const platform::WindowEvent& event);

}  // namespace tavrin
