// Page-call arguments are outside input: any JSON text a page can send must come back as a
// value or an error text, never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/notifications.h"
#include "support/json_describe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto arguments = nlohmann::json::parse(text, nullptr, false);
  if (arguments.is_discarded()) {
    // Not JSON: still exercise the text cleaning on raw, possibly malformed, bytes.
    (void)tavrin::clean_notification_text(text, 120);
    return 0;
  }
  (void)tavrin::describe_json_value(arguments);
  const auto& payload = arguments.is_object() && arguments.contains("payload") ? arguments["payload"] : arguments;
  if (auto record = tavrin::read_desktop_notification(payload)) (void)tavrin::make_notification(*record);
  const auto& count = arguments.is_object() && arguments.contains("count") ? arguments["count"] : arguments;
  (void)tavrin::read_u32(count);
  return 0;
}
