/*
 * Unit tests for the command authority built from permission manifests and capability definitions.
 * The table and manifest tests share one lazily built authority and compare whole groups of
 * command keys at once: helpers expand space-separated command names into prefixed keys and reduce
 * each access rule to a short text shape. Further tests check how capability URL patterns match
 * addresses, which errors name a broken capability, how a repeated command is merged, and which
 * glob dialect window and webview labels accept.
 */
#include "config/capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/url_pattern.h"

namespace tavrin {
namespace {

using platform::AccessRule;
using platform::CommandAuthority;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the default authority once, on first call, through a function-local static. A failed
// build is recorded as a test failure and stored as nullptr, so every test that uses it asserts
// non-null first.
std::shared_ptr<const CommandAuthority> authority() {
  static const auto built = [] {
    auto result = build_command_authority();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void and this lambda returns a pointer.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(nullptr);
  }();
  return built;
}

// Splits text on whitespace and prefixes each word. For example, words("plugin:event|", "emit
// listen") gives {"plugin:event|emit", "plugin:event|listen"}, and runs of spaces add no empty
// entries.
std::vector<std::string> words(const std::string& prefix, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(prefix + w);
  return out;
}

// The command keys of each group of rules, written from the product's permission table.
std::set<std::string> core_default_keys() {
  // A set, so a name repeated across groups would collapse; the size check of 97 in the grouping
  // test would then catch it.
  std::set<std::string> keys;
  for (const auto& [prefix, names] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:app|",
            "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
            "shell_version"},
           {"plugin:event|", "emit emit_to listen unlisten"},
           {"plugin:image|", "from_bytes from_path new rgba size"},
           {"plugin:menu|",
            "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
            "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
            "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
           {"plugin:path|",
            "basename dirname extname is_absolute join normalize resolve resolve_directory resolve_external_bin"},
           {"plugin:resources|", "close"},
           {"plugin:tray|",
            "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_templated set_icon_with_as_template "
            "set_menu set_native_icon set_show_menu_on_left_click set_show_menu_on_right_click set_temp_dir_path "
            "set_title set_tooltip set_visible show_menu"},
           {"plugin:webview|", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
           {"plugin:window|",
            "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
            "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
            "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
            "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier theme title"},
       })
    for (auto& k : words(prefix, names)) keys.insert(k);
  return keys;
}

// Four app and window keys plus the notification plugin's seventeen commands, giving 21 keys in
// all.
std::set<std::string> remote_only_keys() {
  std::set<std::string> keys = {"notify_desktop", "open_notification_settings", "set_dock_badge",
                                "plugin:window|set_badge_count"};
  for (auto& k : words("plugin:notification|",
                       "batch cancel check_permissions create_channel delete_channel get_active get_pending "
                       "is_permission_granted list_channels notify permission_state register_action_types "
                       "register_listener remove_active remove_listener request_permission show"))
    keys.insert(k);
  return keys;
}

// A rule's shape, for comparing the table: "local main", "remote main", "local update-pill".
std::string shape(const AccessRule& rule) {
  // Window globs come before webview globs, then the scope mark. For example, an unscoped local
  // rule with window glob "main" and webview glob "x" gives "local main webview:x".
  std::string text = rule.context == AccessRule::Context::Local ? "local" : "remote";
  for (const auto& g : rule.window_globs) text += " " + g;
  for (const auto& g : rule.webview_globs) text += " webview:" + g;
  if (rule.scope_id) text += " scoped";
  return text;
}

// Matches the whole rule list in stored order, so a key with an extra, missing or reordered rule
// falls into no group. Each key has exactly one rule list, so the sets returned for different
// shape lists never overlap.
std::set<std::string> keys_with(const std::vector<std::string>& shapes) {
  std::set<std::string> keys;
  for (const auto& [key, rules] : authority()->allowed_commands()) {
    std::vector<std::string> got;
    for (const auto& rule : rules) got.push_back(shape(rule));
    if (got == shapes) keys.insert(key);
  }
  return keys;
}

TEST(CommandTable, holds_125_keys_with_319_globs_and_118_url_patterns) {
  ASSERT_NE(authority(), nullptr);
  const auto& allowed = authority()->allowed_commands();
  // 97 core keys, 21 remote-only, 3 local main and 4 update-pill keys make 125.
  EXPECT_EQ(allowed.size(), 125u);
  std::size_t globs = 0, patterns = 0, rules = 0;
  for (const auto& [key, list] : allowed)
    for (const auto& rule : list) {
      ++rules;
      // Counts both kinds of glob. Equal totals of rules and globs, both 319, show that each rule
      // carries exactly one glob.
      globs += rule.window_globs.size() + rule.webview_globs.size();
      if (rule.context == AccessRule::Context::Remote) {
        ASSERT_NE(rule.pattern, nullptr) << key;
        EXPECT_EQ(rule.pattern_text, std::string(build::kOrigin) + "/*") << key;
        ++patterns;
      }
    }
  // 97 core keys with three rules each give 291. Adding the 21 + 3 + 4 single-rule keys makes 319.
  // Remote rules come to 97 + 21 = 118.
  EXPECT_EQ(rules, 319u);
  EXPECT_EQ(globs, 319u);
  EXPECT_EQ(patterns, 118u);
  EXPECT_TRUE(authority()->denied_commands().empty());
  EXPECT_TRUE(authority()->command_scopes().empty());
  EXPECT_TRUE(authority()->has_own_manifest());
}

TEST(CommandTable, groups_every_key_under_the_capabilities_that_grant_it) {
  ASSERT_NE(authority(), nullptr);
  const auto core = core_default_keys();
  ASSERT_EQ(core.size(), 97u);
  ASSERT_EQ(remote_only_keys().size(), 21u);
  // Rules of a core command come in the capability order default, remote, update-pill.
  EXPECT_EQ(keys_with({"local main", "remote main", "local update-pill"}), core);
  EXPECT_EQ(keys_with({"remote main"}), remote_only_keys());
  EXPECT_EQ(keys_with({"local main"}),
            (std::set<std::string>{"open_app", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  EXPECT_EQ(keys_with({"local update-pill"}),
            (std::set<std::string>{"dismiss_update_pill", "get_pending_update", "install_pending_update",
                                   "open_update_notes"}));
  // 97 + 21 + 3 + 4 = 125. The groups are disjoint, so equality with the table size means every
  // key falls into one of the four shapes.
  std::size_t grouped = core.size() + remote_only_keys().size() + 3 + 4;
  EXPECT_EQ(grouped, authority()->allowed_commands().size()) << "a key holds a rule set of no group";
}

TEST(CommandTable, leaves_out_the_services_that_no_capability_grants) {
  ASSERT_NE(authority(), nullptr);
  const auto& allowed = authority()->allowed_commands();
  // Each key belongs to a loaded manifest but no capability grants it; adding a grant would make
  // this test fail.
  for (const char* key : {"plugin:deep-link|get_current", "plugin:updater|check", "plugin:window-state|save_window_state",
                          "plugin:global-shortcut|register", "plugin:opener|open_path", "plugin:window|set_size",
                          "plugin:app|exit", "plugin:webview|create_webview_window"})
    EXPECT_FALSE(allowed.contains(key)) << key;
}

TEST(PermissionManifests, count_17_with_the_permissions_of_each_service) {
  ASSERT_NE(authority(), nullptr);
  const auto& manifests = authority()->manifests();
  // Summing every count except "__app-acl__" gives the 417 checked below.
  const std::map<std::string, std::size_t> expected = {
      {"__app-acl__", 16}, {"core", 0},           {"core:app", 36},        {"core:event", 8},    {"core:image", 10},
      {"core:menu", 44},   {"core:path", 18},     {"core:resources", 2},   {"core:tray", 32},    {"core:webview", 36},
      {"core:window", 158}, {"deep-link", 8},     {"global-shortcut", 10}, {"notification", 34}, {"opener", 7},
      {"updater", 8},      {"window-state", 6},
  };
  std::map<std::string, std::size_t> got;
  std::size_t others = 0;
  for (const auto& [name, manifest] : manifests) {
    got[name] = manifest.permissions.size();
    // Leaves out the authority's own manifest, so the total covers only the service manifests.
    if (name != CommandAuthority::kOwnManifest) others += manifest.permissions.size();
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(others, 417u);
  // The own manifest is expected first; in byte order '_' sorts before every lowercase letter.
  EXPECT_EQ(manifests.begin()->first, "__app-acl__");
  // The own manifest has no default set, while every service manifest must have one named
  // "default".
  EXPECT_FALSE(manifests.at("__app-acl__").default_set.has_value());
  for (const auto& [name, manifest] : manifests) {
    if (name == "__app-acl__") continue;
    ASSERT_TRUE(manifest.default_set.has_value()) << name;
    EXPECT_EQ(manifest.default_set->identifier, "default") << name;
  }
  // The global-shortcut default grants nothing, so a capability that names only its default adds
  // no keys.
  EXPECT_TRUE(manifests.at("global-shortcut").default_set->permissions.empty());
}

TEST(PermissionManifests, name_each_permission_after_the_one_command_it_allows_or_denies) {
  ASSERT_NE(authority(), nullptr);
  for (const auto& [name, manifest] : authority()->manifests())
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // This identifier does not follow the one-command naming rule, so it is skipped.
      if (id == "allow-default-urls") continue;
      const bool allows = id.starts_with("allow-");
      const auto& commands = allows ? permission.allow : permission.deny;
      ASSERT_EQ(commands.size(), 1u) << name << " " << id;
      EXPECT_TRUE((allows ? permission.deny : permission.allow).empty()) << name << " " << id;
      // For example, the command "set_dock_badge" becomes "set-dock-badge", and the expected
      // identifier is "allow-set-dock-badge" or "deny-set-dock-badge".
      std::string dashed = commands[0];
      for (char& c : dashed)
        if (c == '_') c = '-';
      EXPECT_EQ(id, (allows ? "allow-" : "deny-") + dashed) << name;
      // Single-command permissions carry no scopes; URL scope comes only through the opener's
      // global scope checked below.
      EXPECT_FALSE(permission.scope_allow || permission.scope_deny) << name << " " << id;
    }
  const auto& app = authority()->manifests().at("__app-acl__").permissions;
  EXPECT_THAT(app.at("allow-set-dock-badge").allow, ElementsAre("set_dock_badge"));
  EXPECT_THAT(app.at("deny-set-dock-badge").deny, ElementsAre("set_dock_badge"));
}

TEST(PermissionManifests, give_the_url_opener_its_four_default_address_scopes) {
  ASSERT_NE(authority(), nullptr);
  ASSERT_EQ(authority()->global_scopes().size(), 1u);
  const auto* scope = authority()->global_scope("opener");
  ASSERT_NE(scope, nullptr);
  // ElementsAre also fixes the order of the four strings.
  EXPECT_THAT(scope->allowed_strings("url"), ElementsAre("mailto:*", "tel:*", "http://*", "https://*"));
  EXPECT_TRUE(scope->deny.empty());
  // Only the opener has a global scope, so a lookup for any other name returns nullptr.
  EXPECT_EQ(authority()->global_scope("notification"), nullptr);
}

TEST(CapabilityPattern, a_missing_or_empty_path_query_or_fragment_admits_anything) {
  struct Row {
    const char* name;
    const char* pattern;
    const char* address;
    bool matches;
  };
  const Row rows[] = {
      {"star_path_any_query", "https://tavrin.fr/*", "https://tavrin.fr/calls?x=1#top", true},
      {"star_path_root", "https://tavrin.fr/*", "https://tavrin.fr/", true},
      {"path_left_out", "https://tavrin.fr", "https://tavrin.fr/a/b?q#f", true},
      {"path_slash_only", "https://tavrin.fr/", "https://tavrin.fr/deep/path", true},
      {"explicit_path_kept", "https://tavrin.fr/app", "https://tavrin.fr/other", false},
      {"explicit_path_any_query", "https://tavrin.fr/app", "https://tavrin.fr/app?z=9#x", true},
      {"empty_fragment_is_any", "https://tavrin.fr/app#", "https://tavrin.fr/app#frag", true},
      {"explicit_query_kept", "https://tavrin.fr/a\\?q=1", "https://tavrin.fr/a?q=2", false},
      {"explicit_query_matches", "https://tavrin.fr/a\\?q=1", "https://tavrin.fr/a?q=1#any", true},
      {"http_is_another_scheme", "https://tavrin.fr/*", "http://tavrin.fr/", false},
      {"subdomain_is_another_host", "https://tavrin.fr/*", "https://www.tavrin.fr/", false},
      {"suffix_host_is_another_host", "https://tavrin.fr/*", "https://tavrin.fr.example.com/", false},
      {"other_port", "https://tavrin.fr/*", "https://tavrin.fr:8443/", false},
  };
  for (const auto& row : rows) {
    auto pattern = compile_capability_pattern(row.pattern);
    ASSERT_TRUE(pattern.has_value()) << row.name << ": " << pattern.error();
    EXPECT_EQ((*pattern)->test(row.address), row.matches) << row.name;
  }
}

TEST(BuildCommandAuthority, fails_naming_the_capability_when_a_constant_does_not_compile) {
  // The real manifests are shared across rows, since only the capabilities differ.
  const auto manifests = permission_manifests();
  struct Row {
    const char* name;
    CapabilityDefinition capability;
    const char* wanted;
  };
  const Row rows[] = {
      {"bad_url_pattern", {"broken", "https://[", {"main"}, {}, {"allow-open-app"}}, "https://["},
      {"unclosed_window_glob", {"broken", std::nullopt, {"[main"}, {}, {"allow-open-app"}}, "[main"},
      {"bad_webview_glob", {"broken", std::nullopt, {"main"}, {"main\\"}, {"allow-open-app"}}, "main\\"},
      {"unknown_own_permission", {"broken", std::nullopt, {"main"}, {}, {"allow-fly"}}, "allow-fly"},
      {"unknown_manifest", {"broken", std::nullopt, {"main"}, {}, {"nowhere:default"}}, "nowhere"},
  };
  for (const auto& row : rows) {
    // Takes a fresh copy of the real capabilities for each row, so exactly one broken capability
    // is present at a time and the error must come from it.
    auto capabilities = capability_definitions();
    capabilities.push_back(row.capability);
    auto built = build_command_authority(manifests, capabilities);
    ASSERT_FALSE(built.has_value()) << row.name;
    // Each error must name the capability and quote the offending pattern, glob, permission or
    // manifest name.
    EXPECT_THAT(built.error(), HasSubstr("capability `broken`")) << row.name;
    EXPECT_THAT(built.error(), HasSubstr(row.wanted)) << row.name;
  }
}

TEST(BuildCommandAuthority, a_capability_naming_a_command_twice_adds_one_rule) {
  auto built = build_command_authority(
      permission_manifests(),
      {{"twice", std::nullopt, {"main"}, {}, {"core:event:default", "core:event:allow-emit", "core:default"}}});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->allowed_commands().at("plugin:event|emit").size(), 1u);
  // 97 is the size of the core default key set, so core:default adds exactly those keys and
  // nothing else.
  EXPECT_EQ((*built)->allowed_commands().size(), 97u);
}

TEST(Globs, follow_fnmatch_without_flags) {
  struct Row {
    const char* name;
    const char* glob;
    const char* label;
    bool matches;
  };
  // These rows follow fnmatch without flags: '*' crosses '/', a leading dot needs no explicit
  // match, a backslash escapes the next character, and '!' negates a bracket class.
  const Row rows[] = {
      {"exact", "main", "main", true},
      {"case_sensitive", "main", "Main", false},
      {"whole_label_only", "main", "main-2", false},
      {"star_crosses_slash", "a*", "a/b/c", true},
      {"leading_dot_is_ordinary", "*", ".hidden", true},
      {"question_mark_one_char", "page-?", "page-0", true},
      {"question_mark_not_two", "page-?", "page-10", false},
      {"bracket_class", "page-[0-9]", "page-7", true},
      {"negated_class", "page-[!0-9]", "page-7", false},
      {"escaped_star_is_literal", "a\\*", "ab", false},
  };
  for (const auto& row : rows) {
    // Each glob must first pass check_glob; glob_matches is only tested on globs that pass.
    ASSERT_TRUE(platform::check_glob(row.glob).has_value()) << row.name;
    EXPECT_EQ(platform::glob_matches(row.glob, row.label), row.matches) << row.name;
  }
}

TEST(Globs, refuse_patterns_whose_meaning_depends_on_the_dialect) {
  // A ']' that comes first in a class, or right after '!', is literal, so "[]]" and "[!]a]" are
  // complete classes.
  for (const char* ok : {"main", "[]]", "[!]a]", "[[:alpha:]]x", "a\\[b", "*"})
    EXPECT_TRUE(platform::check_glob(ok).has_value()) << ok;
  // An unclosed bracket, a trailing backslash, an unclosed character class, an embedded NUL and an
  // unfinished negation are all refused. The length argument keeps the NUL inside "a\0b" instead
  // of ending the string at "a".
  for (const std::string& bad : {std::string("[main"), std::string("main\\"), std::string("[[:alpha:]"),
                                 std::string("a\0b", 3), std::string("[!")})
    EXPECT_FALSE(platform::check_glob(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tavrin
