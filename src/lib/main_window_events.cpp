#include "lib/main_window_events.h"

namespace tavrin {

void on_main_window_event(platform::App&, platform::Window& main, const platform::WindowEvent& event) {
  if (const auto* close = std::get_if<platform::WindowEvent::CloseRequested>(&event.kind)) {
    close->prevent_close();
    (void)main.hide();  // a failed hide leaves the window shown; nothing to report
  }
}

}  // namespace tavrin
