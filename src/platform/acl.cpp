#include "platform/acl.h"

#include <fnmatch.h>

#include <algorithm>

#include "support/url_pattern.h"

namespace tavrin::platform {

Result<void> check_glob(std::string_view pattern) {
  if (pattern.find('\0') != std::string_view::npos) return fail("glob pattern holds a NUL byte");
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return fail("glob pattern `" + std::string(pattern) + "` ends with a backslash");
      ++i;
      continue;
    }
    if (c != '[') continue;
    // A bracket expression: "!" or "^" may negate it, and a "]" right after the opening (or the
    // negation) is a member, not the end.
    std::size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    if (j < pattern.size() && pattern[j] == ']') ++j;
    bool closed = false;
    while (j < pattern.size()) {
      if (pattern[j] == '[' && j + 1 < pattern.size() &&
          (pattern[j + 1] == ':' || pattern[j + 1] == '.' || pattern[j + 1] == '=')) {
        const char delimiter = pattern[j + 1];
        const std::string end{delimiter, ']'};
        const auto stop = pattern.find(end, j + 2);
        if (stop == std::string_view::npos)
          return fail("glob pattern `" + std::string(pattern) + "` has an unclosed class name");
        j = stop + 2;
        continue;
      }
      if (pattern[j] == ']') {
        closed = true;
        break;
      }
      ++j;
    }
    if (!closed) return fail("glob pattern `" + std::string(pattern) + "` has an unclosed bracket");
    i = j;
  }
  return {};
}

bool glob_matches(const std::string& pattern, std::string_view label) {
  // Without a special character fnmatch compares bytes; saying so is cheaper than asking it.
  if (pattern.find_first_of("*?[\\") == std::string::npos) return pattern == label;
  // Labels are short: the copy that gives fnmatch its terminator stays in the small buffer.
  const std::string text(label);
  if (text.find('\0') != std::string::npos) return false;
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

namespace {

std::vector<std::string> strings_of(const std::vector<nlohmann::json>& values, std::string_view field) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const auto it = value.find(field);
    if (it != value.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

bool any_glob_matches(const std::vector<std::string>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return glob_matches(g, label); });
}

}  // namespace

std::vector<std::string> Scope::allowed_strings(std::string_view field) const { return strings_of(allow, field); }
std::vector<std::string> Scope::denied_strings(std::string_view field) const { return strings_of(deny, field); }

CommandAuthority::CommandAuthority(std::map<std::string, PermissionManifest, std::less<>> manifests, RuleTable allowed,
                                   RuleTable denied, std::map<std::uint64_t, Scope> command_scopes,
                                   std::map<std::string, Scope, std::less<>> global_scopes)
    : manifests_(std::move(manifests)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)) {
  has_own_manifest_ = manifests_.contains(kOwnManifest);
}

bool context_matches(const AccessRule& rule, const CallOrigin& origin) {
  if (rule.context == AccessRule::Context::Local) return origin.kind == CallOrigin::Kind::Local;
  return origin.kind == CallOrigin::Kind::Remote && rule.pattern && rule.pattern->test(origin.url);
}

std::vector<const AccessRule*> CommandAuthority::find_grants(std::string_view command, std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallOrigin& origin) const {
  std::vector<const AccessRule*> grants;
  // A denial needs only the context: a denied command stays denied in every window.
  if (const auto denied = denied_.find(command); denied != denied_.end()) {
    for (const auto& rule : denied->second)
      if (context_matches(rule, origin)) return grants;
  }
  const auto allowed = allowed_.find(command);
  if (allowed == allowed_.end()) return grants;
  for (const auto& rule : allowed->second) {
    // Cheapest tests first: only a rule that passes the context kind and the labels needs its
    // URL pattern, the one test that parses the page address.
    const bool local_rule = rule.context == AccessRule::Context::Local;
    if (local_rule != (origin.kind == CallOrigin::Kind::Local)) continue;
    if (!any_glob_matches(rule.webview_globs, webview_label) && !any_glob_matches(rule.window_globs, window_label))
      continue;
    if (context_matches(rule, origin)) grants.push_back(&rule);
  }
  return grants;
}

const Scope* CommandAuthority::global_scope(std::string_view service) const {
  const auto it = global_scopes_.find(service);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

}  // namespace tavrin::platform
