/*
 * Turns a notification request from JSON into what the desktop notifier shows.
 * read_desktop_notification dispatches on the JSON type to the object or the array reader.
 * make_notification trims and cuts title and body, cuts each at its first NUL, and fills in
 * defaults. notify_desktop shows the result, asks the calling window for attention when it may not
 * have the focus, and then calls `done`.
 */
#include "lib/notifications.h"

#include <cstdint>
#include <optional>

#include "lib/addresses.h"
#include "support/json_describe.h"
#include "support/utf8.h"

namespace tavrin {

namespace {

// Type names that go into the reader's error texts, one for a wrong type and one for a wrong
// length.
constexpr std::string_view kRecordName = "struct DesktopNotification";
constexpr std::string_view kRecordLength = "struct DesktopNotification with 4 elements";

// The code points that trimming removes from both ends; any scalar outside this list is kept.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}


// title and body are required; url defaults to "" and sound to true. A wrongly typed "url" still
// fails, even though url is otherwise unused.
Result<DesktopNotification> read_object(const nlohmann::json& object) {
  std::optional<std::string> title, body, url;
  std::optional<bool> sound;
  // The object's members are held sorted by name, so this visits them in ascending byte order
  // and the first bad member in that order is the one reported.
  for (const auto& [name, value] : object.items()) {
    if (name == "title" || name == "body" || name == "url") {
      auto text = read_string(value);
      if (!text) return fail(text.error());
      (name == "title" ? title : name == "body" ? body : url) = std::move(*text);
    } else if (name == "sound") {
      auto flag = read_bool(value);
      if (!flag) return fail(flag.error());
      sound = *flag;
    }
  }
  // Missing fields are checked only after the loop, so a type error in any member is reported
  // before a missing title.
  if (!title) return fail(missing_field("title"));
  if (!body) return fail(missing_field("body"));
  return DesktopNotification{std::move(*title), std::move(*body), url.value_or(""), sound.value_or(true)};
}

// Length checks are interleaved with the element reads so errors come in element order: [] gives a
// length-0 error, while [5] reports the title's type before its too-short length.
Result<DesktopNotification> read_array(const nlohmann::json& array) {
  const std::size_t size = array.size();
  if (size == 0) return fail(invalid_length(0, kRecordLength));
  DesktopNotification record;
  auto title = read_string(array[0]);
  if (!title) return fail(title.error());
  record.title = std::move(*title);
  if (size == 1) return fail(invalid_length(1, kRecordLength));
  auto body = read_string(array[1]);
  if (!body) return fail(body.error());
  record.body = std::move(*body);
  if (size >= 3) {
    auto url = read_string(array[2]);
    if (!url) return fail(url.error());
    record.url = std::move(*url);
  }
  if (size >= 4) {
    auto sound = read_bool(array[3]);
    if (!sound) return fail(sound.error());
    record.sound = *sound;
  }
  // Checked last, so [a, b, c, d, e] with a bad element reports that element; with valid ones it
  // reports length 5.
  if (size > 4) return fail(invalid_length(size, "fewer elements in array"));
  return record;
}

}  // namespace

Result<DesktopNotification> read_desktop_notification(const nlohmann::json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return fail(invalid_type(value, kRecordName));
}

std::string clean_notification_text(std::string_view text, std::size_t limit) {
  // Trim: the kept span runs from the first to the last scalar that is not white space.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [scalar, length] = decode_utf8_at(text, at);
    if (!is_white_space(scalar)) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return {};
  const std::string_view trimmed = text.substr(begin, end - begin);

  std::size_t at = 0;
  // The cut counts scalars, not bytes, and ends where decode_utf8_at says a scalar ends. With
  // limit 3, "  héllo " gives "hél"; limit 0 gives "".
  for (std::size_t kept = 0; kept < limit && at < trimmed.size(); ++kept) at += decode_utf8_at(trimmed, at).length;
  return std::string(trimmed.substr(0, at));
}

namespace {

std::string up_to_nul(std::string text) {
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

platform::Notification make_notification(const DesktopNotification& request) {
  platform::Notification n;
  // The NUL cut comes after cleaning. "\0abc" is kept whole by the trim (NUL is not in the list),
  // then cut to "" and replaced by the default title.
  n.title = up_to_nul(clean_notification_text(request.title, kTitleLimit));
  if (n.title.empty()) n.title = kDefaultTitle;
  n.body = up_to_nul(clean_notification_text(request.body, kBodyLimit));
  if (n.body.empty()) n.body = kDefaultBody;
  if (request.sound) n.sound = std::string(kNotificationSound);
  return n;
}

void notify_desktop(platform::App& app, std::shared_ptr<platform::Window> caller, const DesktopNotification& request,
                    std::function<void(Result<void>)> done) {
  // `caller` is moved into the callback, which keeps the window alive until the notifier replies.
  auto notification = make_notification(request);
  // A click brings the application forward; what the notification was about is not opened.
  notification.clicked = [&app] { focus_main(app); };
  app.notifier().show(notification, [caller = std::move(caller), done = std::move(done)](Result<void> shown) {
    // On failure, `done` gets the notifier's error and no attention is requested.
    if (!shown) return done(fail(shown.error()));
    // A failed focus question counts as "not focused": better one attention request too many
    // than a missed notification.
    const auto focused = caller->is_focused();
    // The result of the attention request is ignored; `done` is called either way.
    if (!focused || !*focused) (void)caller->request_user_attention();
    done({});
  });
}

}  // namespace tavrin
