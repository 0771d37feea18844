#pragma once
// Helpers for tests of the platform services' page commands and of the scripts they give pages.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/page_call.h"
#include "platform/service.h"
#include "platform/window.h"

namespace tavrin::testing {

// What became of one call handed to a service.
struct ServiceAnswer {
  bool handled = false;   // handle_command's result
  bool answered = false;  // the reply slot was used
  bool ok = false;
  nlohmann::json value;
};

inline ServiceAnswer call_service(platform::Service& service, platform::App& app, std::string command,
                                  std::variant<nlohmann::json, platform::Bytes> arguments,
                                  std::shared_ptr<platform::Window> window) {
  auto out = std::make_shared<ServiceAnswer>();
  platform::PageCall call;
  call.command = std::move(command);
  call.arguments = std::move(arguments);
  call.window = std::move(window);
  call.webview_label = call.window ? call.window->label() : std::string();
  call.reply = std::make_shared<platform::CallReply>([out](bool ok, const nlohmann::json& value) {
    out->answered = true;
    out->ok = ok;
    out->value = value;
  });
  out->handled = service.handle_command(app, call);
  return *out;
}

// A structural check of a script: brackets balance and nest, and every string and comment
// ends. Strings in '…', "…" and `…` (no ${} nesting) and both comment forms are skipped;
// the scripts checked here hold no regular-expression literal. nullopt when complete.
inline std::optional<std::string> js_structure_error(std::string_view js) {
  std::vector<std::pair<char, std::size_t>> open;
  for (std::size_t i = 0; i < js.size(); ++i) {
    const char c = js[i];
    if (c == '/' && i + 1 < js.size() && js[i + 1] == '/') {
      const auto end = js.find('\n', i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end;
    } else if (c == '/' && i + 1 < js.size() && js[i + 1] == '*') {
      const auto end = js.find("*/", i + 2);
      if (end == std::string_view::npos) return "comment at " + std::to_string(i) + " never ends";
      i = end + 1;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < js.size() && js[j] != c) {
        if (js[j] == '\\') ++j;
        else if (js[j] == '\n' && c != '`') return "string at " + std::to_string(i) + " runs past its line";
        ++j;
      }
      if (j >= js.size()) return "string at " + std::to_string(i) + " never ends";
      i = j;
    } else if (c == '(' || c == '[' || c == '{') {
      open.emplace_back(c, i);
    } else if (c == ')' || c == ']' || c == '}') {
      const char expected = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back().first != expected)
        return std::string("unmatched '") + c + "' at " + std::to_string(i);
      open.pop_back();
    }
  }
  if (!open.empty()) return std::string("'") + open.back().first + "' at " + std::to_string(open.back().second) + " never closes";
  return std::nullopt;
}

}  // namespace tavrin::testing
