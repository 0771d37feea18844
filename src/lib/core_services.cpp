/*
 * Implements the page-facing core services and the argument helpers that all service commands
 * share. A call enters CoreService::handle_command, which strips an optional "plugin:<name>|"
 * prefix and routes by the instance's own name to the app, event or window branch. A branch
 * answers nullopt for a command it does not serve, and the call is then declined unanswered.
 * Arguments come through optional_argument and required_argument, which refuse byte payloads and
 * non-object arguments before any key is looked up. The listener map and the next listener id,
 * touched only by the event branch, are the only state that changes.
 */
#include "lib/command_args.h"
#include "lib/core_services.h"

#include <algorithm>
#include <limits>

#include "platform/names.h"
#include "support/json_describe.h"

namespace tavrin {

namespace {

using nlohmann::json;
using platform::App;
using platform::PageCall;

// Prefix of a full key such as "plugin:window|is_focused".
constexpr std::string_view kPluginPrefix = "plugin:";

// Event names travel as map keys and into scripts elsewhere: keep them to a plain alphabet.
bool valid_event_name(std::string_view name) {
  // Empty names are refused, and letters are ASCII only, so "é" or a space fails.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// A non-string value and a string with a forbidden character are both reported under key "event".
Result<std::string> read_event_name(const PageCall& call, std::string_view command) {
  auto value = required_argument(call, command, "event");
  if (!value) return fail(value.error());
  auto name = read_string(**value);
  if (!name) return fail(invalid_args("event", command, name.error()));
  if (!valid_event_name(*name))
    return fail(invalid_args("event", command,
                             "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return name;
}

Result<std::uint32_t> read_id_argument(const PageCall& call, std::string_view command, std::string_view key) {
  auto value = required_argument(call, command, key);
  if (!value) return fail(value.error());
  auto id = read_u32(**value);
  if (!id) return fail(invalid_args(key, command, id.error()));
  return id;
}

// The window a window-service command is about: the one named by "label" when the page names
// one, else the caller's.
Result<std::shared_ptr<platform::Window>> target_window(App& app, const PageCall& call, std::string_view command) {
  auto label = optional_argument(call, command, "label");
  if (!label) return fail(label.error());
  // A "label" given as JSON null counts as absent and falls back to the caller.
  if (*label && !(*label)->is_null()) {
    auto text = read_string(**label);
    if (!text) return fail(invalid_args("label", command, text.error()));
    auto window = app.window(*text);
    if (!window) return fail("window `" + *text + "` not found");
    return window;
  }
  if (!call.window) return fail(invalid_args("window", command, "the calling web view has no window"));
  return call.window;
}

// null or an integer; zero or less removes the badge as null does.
Result<std::optional<std::int64_t>> read_badge_count(const PageCall& call, std::string_view command) {
  auto value = required_argument(call, command, "count");
  if (!value) return fail(value.error());
  const json& count = **value;
  // The key is required but may be null, which removes the badge.
  if (count.is_null()) return std::optional<std::int64_t>();
  std::int64_t number = 0;
  if (count.is_number_unsigned()) {
    // An unsigned number above the int64 maximum is refused rather than wrapped to a negative
    // count.
    if (count.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid_args("count", command, invalid_value(count, "i64")));
    number = static_cast<std::int64_t>(count.get<std::uint64_t>());
  } else if (count.is_number_integer()) {
    number = count.get<std::int64_t>();
  } else {
    // Floats and non-numbers are refused, so a literal 3.0 fails although it is whole.
    return fail(invalid_args("count", command, invalid_type(count, "i64")));
  }
  // Zero or a negative count such as -4 gives an empty optional, as null does.
  if (number <= 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(number);
}

Result<json> from(const Result<bool>& answer) {
  if (!answer) return fail(answer.error());
  return json(*answer);
}

}  // namespace

std::string_view service_command(const PageCall& call, std::string_view service) {
  std::string_view command = call.command;
  // Only the exact form "plugin:" + service + "|" is stripped: for service "window",
  // "plugin:windows|x" is left whole because the next character is not '|'. A bare name passes
  // unchanged.
  if (command.starts_with(kPluginPrefix) && command.substr(kPluginPrefix.size()).starts_with(service) &&
      command.substr(kPluginPrefix.size() + service.size()).starts_with('|'))
    command.remove_prefix(kPluginPrefix.size() + service.size() + 1);
  return command;
}

Result<const json*> optional_argument(const PageCall& call, std::string_view command, std::string_view key) {
  // This check comes before the key lookup, so a byte payload is an error even for an optional
  // key.
  if (std::holds_alternative<platform::Bytes>(call.arguments))
    return fail(invalid_args(key, command,
                             "command " + std::string(command) + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  const json& arguments = std::get<json>(call.arguments);
  // Non-object arguments such as an array are also an error; inside an object, an absent key gives
  // nullptr.
  if (!arguments.is_object()) return fail(invalid_args(key, command, invalid_type(arguments, "a map")));
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

Result<const json*> required_argument(const PageCall& call, std::string_view command, std::string_view key) {
  auto value = optional_argument(call, command, key);
  // Only a lookup that succeeded and found nothing becomes the missing-key error; earlier errors
  // pass through.
  if (value && !*value)
    return fail(invalid_args(key, command,
                             "command " + std::string(command) + " missing required key " + std::string(key)));
  return value;
}

CoreService::CoreService(std::string name, AppIdentity identity)
    : name_(std::move(name)), identity_(std::move(identity)) {}

bool CoreService::handle_command(App& app, PageCall& call) {
  const std::string_view command = service_command(call, name_);
  Outcome outcome;
  // Instances named "path", "webview", "image", "resources", "menu" or "tray" match no branch,
  // keep an empty outcome and decline every command.
  if (name_ == "app")
    outcome = app_command(command);
  else if (name_ == "event")
    outcome = event_command(app, call, command);
  else if (name_ == "window")
    outcome = window_command(app, call, command);
  if (!outcome) return false;
  answer(call, *outcome);
  return true;
}

CoreService::Outcome CoreService::app_command(std::string_view command) const {
  if (command == "version") return json(identity_.version);
  if (command == "name") return json(identity_.name);
  if (command == "identifier") return json(identity_.identifier);
  if (command == platform::names::kShellVersionCommand) return json(identity_.shell_version);
  if (command == "supports_multiple_windows") return json(true);
  if (command == "bundle_type") return json(kBundleType);
  return std::nullopt;
}

CoreService::Outcome CoreService::event_command(App& app, const PageCall& call, std::string_view command) {
  if (command == "listen") {
    auto event = read_event_name(call, command);
    if (!event) return fail(event.error());
    // The optional target must be readable but is not stored.
    if (auto target = optional_argument(call, command, "target"); !target) return fail(target.error());
    auto handler = read_id_argument(call, command, "handler");
    if (!handler) return fail(handler.error());
    // Ids start at 1 and only grow, so an id forgotten by unlisten is not handed out again.
    const std::uint64_t id = next_listener_++;
    page_listeners_[id] = {std::move(*event), call.window ? call.window->label() : std::string(), *handler};
    return json(id);
  }
  if (command == "unlisten") {
    auto event = read_event_name(call, command);
    if (!event) return fail(event.error());
    auto id = read_id_argument(call, command, "eventId");
    if (!id) return fail(id.error());
    // Forgetting a listener twice, or one of another event, changes nothing.
    if (auto it = page_listeners_.find(*id); it != page_listeners_.end() && it->second.event == *event)
      page_listeners_.erase(it);
    return json(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    // emit_to checks its target before the event name, so a bad target is reported first; the
    // target is not used after the check.
    if (command == "emit_to") {
      auto target = required_argument(call, command, "target");
      if (!target) return fail(target.error());
      if (!(*target)->is_string() && !(*target)->is_object())
        return fail(invalid_args("target", command, invalid_type(**target, "a string or a map")));
    }
    auto event = read_event_name(call, command);
    if (!event) return fail(event.error());
    auto payload = optional_argument(call, command, "payload");
    if (!payload) return fail(payload.error());
    // Native listeners are application-wide: a target narrows nothing for them.
    app.emit(*event, *payload ? (*payload)->dump(-1, ' ', false, json::error_handler_t::replace) : "null");
    return json(nullptr);
  }
  return std::nullopt;
}

CoreService::Outcome CoreService::window_command(App& app, const PageCall& call, std::string_view command) {
  if (command != "set_badge_count" && command != "is_focused" && command != "is_visible") return std::nullopt;
  if (command == "set_badge_count") {
    // Arguments first, then the window, as every command reads them.
    auto count = read_badge_count(call, command);
    if (!count) return fail(count.error());
    auto window = target_window(app, call, command);
    if (!window) return fail(window.error());
    // The badge goes on the resolved window, which is a different window from the caller's when
    // "label" names one.
    if (auto set = (*window)->set_badge_count(*count); !set) return fail(set.error());
    return json(nullptr);
  }
  auto window = target_window(app, call, command);
  if (!window) return fail(window.error());
  if (command == "is_focused") return from((*window)->is_focused());
  return from((*window)->is_visible());
}

std::vector<std::unique_ptr<platform::Service>> make_core_services(const AppIdentity& identity) {
  std::vector<std::unique_ptr<platform::Service>> services;
  // Nine services, each a separate CoreService with its own copy of the identity and its own
  // listener map.
  for (const char* name : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    services.push_back(std::make_unique<CoreService>(name, identity));
  return services;
}

}  // namespace tavrin
