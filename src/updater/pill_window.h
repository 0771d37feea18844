#pragma once
// The update pill: a small frameless, transparent window kept over the bottom-right corner of
// window "main" while a verified update waits for the user.
#include <chrono>
#include <string>

#include "platform/window.h"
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

}  // namespace tavrin
