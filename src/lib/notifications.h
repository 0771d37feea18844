#pragma once
// Desktop notifications asked for by the web application: the record a page sends, how it is
// read from JSON, how its texts are cleaned, and the work of showing it.
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/backends.h"
#include "platform/window.h"
#include "support/result.h"

namespace tavrin {

struct DesktopNotification {
  std::string title;
  std::string body;
  std::string url;  // checked to be text, used for nothing else
  bool sound = true;
};

inline constexpr std::size_t kTitleLimit = 120;  // Unicode scalar values
inline constexpr std::size_t kBodyLimit = 240;
inline constexpr std::string_view kDefaultTitle = "Tavrin";
inline constexpr std::string_view kDefaultBody = "Nouvelle activité dans Tavrin.";
// The freedesktop sound-naming theme's name for an incoming message.
inline constexpr std::string_view kNotificationSound = "message-new-instant";

// Reads the record from an object (members in ascending name order, unknown names skipped) or
// from an array [title, body, url, sound] of 2 to 4 elements. The error is the reader's message.
Result<DesktopNotification> read_desktop_notification(const nlohmann::json& value);

// Removes Unicode White_Space at both ends, then keeps the first `limit` scalar values.
// What the cut leaves is not trimmed again.
std::string clean_notification_text(std::string_view text, std::size_t limit);

// What the notification service is handed: cleaned texts, French defaults for empty ones,
// the default sound when asked. A text is taken to end at its first NUL, as it will at the
// C boundary, before it is found empty.
platform::Notification make_notification(const DesktopNotification& request);

// Shows the notification, a click on which brings window "main" forward; once the notification service has taken it, asks for the user's
// attention when `caller` is not known to have the focus, then calls `done` (on the main
// thread). The error is the notification service's own text, and then no attention is asked.
void notify_desktop(platform::App& app, std::shared_ptr<platform::Window> caller, const DesktopNotification& request,
                    std::function<void(Result<void>)> done);

}  // namespace tavrin
