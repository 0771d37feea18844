#pragma once
// The update pill: a small frameless, transparent window kept over the bottom-right corner of
// window "main" while a verified update waits for the user.
//
// Threading: on_pill_window_event runs on the main thread; hide_pill and schedule_blur_hide
// may be called from any thread, the window work they cause being carried out on the main
// thread by the shell.
#include <chrono>
#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/window.h"
#include "platform/window_spec.h"
#include "updater/pill_info.h"

namespace tavrin {

inline constexpr double kPillWidth = 520;   // logical units
inline constexpr double kPillHeight = 66;
inline constexpr double kPillMargin = 16;   // from the right and bottom edges of "main"'s frame
inline constexpr std::chrono::milliseconds kPillBlurDelay{140};

// The pill page's address relative to the app-local origin, carrying the version (and the
// notes when there are any) so the page shows them before its first call is answered.
std::string pill_url(const UpdatePillInfo& info);

// Where the pill's top-left corner goes, in logical units, given "main"'s frame in physical
// pixels and its scale factor. The pill never goes left of or above "main"'s frame.
platform::LogicalPosition pill_position(platform::Position outer, platform::Size outer_size, double scale);

// The settings window "update-pill" is built with: hidden until placed, frameless, transparent
// (cut to the capsule where nothing composites the screen), kept above, out of the taskbar and
// pager, and not taking the focus when shown.
platform::WindowSpec pill_window_spec(const UpdatePillInfo& info);

// Moves the pill over the bottom-right corner of "main"'s frame; nothing when either window is
// missing or "main"'s geometry cannot be read.
void position_pill(platform::App& app);
// Hides (never closes) the pill, keeping its page loaded; nothing when there is no pill.
void hide_pill(platform::App& app);
// Returns at once; kPillBlurDelay later hides the pill unless "main" or the pill has the focus,
// so the focus may pass between the two without losing the pill.
void schedule_blur_hide(platform::App& app);
// The pill window's own event handler: losing the focus starts the delayed hide.
void on_pill_window_event(platform::App& app, const platform::WindowEvent& event);

// How schedule_blur_hide waits: the runtime's timer, unless the application keeps one of these
// (tests do, to run the delayed check when they choose).
struct BlurHideTimer {
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
};

}  // namespace tavrin
