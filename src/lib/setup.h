#pragma once
#include "platform/app.h"
#include "platform/window_spec.h"

namespace tavrin {

// The main window's settings, before the web view policy is added.
platform::WindowSpec main_window_spec();

// Runs once on the main thread when the event loop is ready: shared state, deep-link handler,
// window "main" on the start page, the menu bar, the tray icon and the global shortcut.
// An error ends the process.
Result<void> setup_app(platform::App& app);

}  // namespace tavrin
