#include "lib/main_window_events.h"

#include "updater/pill.h"
#include "updater/pill_info.h"
#include "updater/pill_window.h"

namespace tavrin {

void on_main_window_event(platform::App& app, platform::Window& main, const platform::WindowEvent& event) {
  using Event = platform::WindowEvent;
  if (const auto* close = std::get_if<Event::CloseRequested>(&event.kind)) {
    hide_pill(app);
    close->prevent_close();
    (void)main.hide();  // a failed hide leaves the window shown; nothing to report
  } else if (std::holds_alternative<Event::Destroyed>(event.kind)) {
    hide_pill(app);
  } else if (const auto* focus = std::get_if<Event::Focused>(&event.kind)) {
    if (!focus->focused) {
      schedule_blur_hide(app);
    } else if (const auto ready = current_pill_info(app); ready && !ready->second) {
      show_pill(app, false);  // unforced: a dismissal made meanwhile still holds
    }
  } else if (std::holds_alternative<Event::Moved>(event.kind) || std::holds_alternative<Event::Resized>(event.kind)) {
    position_pill(app);  // reads the current geometry; the event's own values are not needed
  }
}

}  // namespace tavrin
