#pragma once
// Who may call which command: rules fixed when the program is built, checked on every page call.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace tavrin {
class UrlPattern;
}

namespace tavrin::platform {

// Where a call comes from: a page served by the app-local scheme, or a remote page address.
struct CallOrigin {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url;  // the remote page address (empty for local)
  static CallOrigin local() { return {Kind::Local, {}}; }
  static CallOrigin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

// One capability as it applies to one command.
struct AccessRule {
  enum class Context { Local, Remote } context = Context::Local;
  std::string pattern_text;                     // remote only
  std::shared_ptr<const UrlPattern> pattern;    // remote only, compiled once
  std::vector<std::string> window_globs;
  std::vector<std::string> webview_globs;
  std::optional<std::uint64_t> scope_id;
};

// Glob rule of window and web view labels: fnmatch(3) with no flags, so "*" also crosses "/"
// and a leading "." is an ordinary character. A pattern is checked once when the table is
// built; patterns whose meaning differs between glob dialects (an unclosed bracket, a trailing
// backslash, a NUL byte) are refused there rather than read one way or the other.
Result<void> check_glob(std::string_view pattern);
bool glob_matches(const std::string& pattern, std::string_view label);

// One permission of a manifest: the commands it allows or denies and the scope values it
// contributes (values are JSON objects such as {"url": "https://*"}).
struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

// A named list of permission references: "<id>" within the same manifest, "<manifest>:<id>"
// elsewhere ("core:path:default" is the default set of the manifest "core:path").
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::map<std::string, CommandPermission> permissions;  // by identifier
  std::optional<PermissionSet> default_set;
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  // The string values of `field` in the allowed / denied objects, in order.
  std::vector<std::string> allowed_strings(std::string_view field) const;
  std::vector<std::string> denied_strings(std::string_view field) const;
};

// The table of callable commands: immutable once built, so any thread may query it without a
// lock. Command keys are the bare name for the application's own commands and
// "plugin:<service>|<command>" for a service's.
class CommandAuthority {
 public:
  using RuleTable = std::map<std::string, std::vector<AccessRule>, std::less<>>;
  // The manifest that holds the application's own permissions.
  static constexpr std::string_view kOwnManifest = "__app-acl__";

  CommandAuthority(std::map<std::string, PermissionManifest, std::less<>> manifests, RuleTable allowed,
                   RuleTable denied, std::map<std::uint64_t, Scope> command_scopes,
                   std::map<std::string, Scope, std::less<>> global_scopes);

  // The rules that let this call through, in table order; empty means refused. Pointers stay
  // valid for the authority's life.
  std::vector<const AccessRule*> find_grants(std::string_view command, std::string_view window_label,
                                             std::string_view webview_label, const CallOrigin& origin) const;

  // The scope a service consults for calls that carry no command scope ("opener" for URLs).
  const Scope* global_scope(std::string_view service) const;

  const RuleTable& allowed_commands() const { return allowed_; }
  const RuleTable& denied_commands() const { return denied_; }
  const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, Scope, std::less<>>& global_scopes() const { return global_scopes_; }
  const std::map<std::string, PermissionManifest, std::less<>>& manifests() const { return manifests_; }
  // True when the application declares its own manifest: its commands then need a grant like
  // any other, local pages included.
  bool has_own_manifest() const { return has_own_manifest_; }

 private:
  std::map<std::string, PermissionManifest, std::less<>> manifests_;
  RuleTable allowed_;
  RuleTable denied_;
  std::map<std::uint64_t, Scope> command_scopes_;
  std::map<std::string, Scope, std::less<>> global_scopes_;
  bool has_own_manifest_ = false;
};

// True when the rule's context admits the origin: local rules local calls only, remote rules
// remote calls whose page address passes their pattern.
bool context_matches(const AccessRule& rule, const CallOrigin& origin);

}  // namespace tavrin::platform
