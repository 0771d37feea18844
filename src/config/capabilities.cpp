/*
 * Builds the program's permission manifests from a fixed table of service commands, declares its
 * capabilities, and resolves both into one immutable CommandAuthority. permission_manifests turns
 * each table row into allow/deny permission pairs and an optional default set, then adds the
 * opener's URL-scope permission and an aggregate "core" manifest. build_command_authority checks
 * each capability's globs, compiles its page pattern, expands its permission references
 * recursively through default sets, and files one AccessRule under every command key it allows or
 * denies. Permissions that carry only a scope are gathered per service into global scopes instead.
 */
#include "config/capabilities.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "build_settings.h"
#include "platform/names.h"
#include "support/url_pattern.h"

namespace tavrin {
namespace {

using platform::AccessRule;
using platform::CommandAuthority;
using platform::CommandPermission;
using platform::PermissionManifest;
using platform::PermissionSet;
using platform::Scope;

// Stripped by service_of, so "core:window" becomes "window" in command keys and scope names.
constexpr std::string_view kCorePrefix = "core:";

// The commands of one manifest: those its default set allows, then the rest. Every command
// gets an "allow-" and a "deny-" permission.
struct ServiceCommands {
  // Key in the ManifestMap that permission references name, and the source of the service name in
  // command keys.
  std::string_view manifest;
  // When false the manifest gets no default set, so a "<manifest>:default" reference to it fails
  // as undefined.
  bool has_default_set;
  // Each command here also gets "allow-<dashed>" appended to the default set, so this list is only
  // filled in rows whose has_default_set is true.
  std::vector<std::string_view> defaults;
  // Commands that get their allow/deny pair but are not granted by the default set.
  std::vector<std::string_view> others;
};

// Function-local static, built once on first call and returned by reference.
const std::vector<ServiceCommands>& service_commands() {
  static const std::vector<ServiceCommands> table = {
      {"__app-acl__", false, {},
       {"dismiss_update_pill", "get_pending_update", "install_pending_update", "notify_desktop", "open_app",
        "open_notification_settings", "open_update_notes", "set_dock_badge"}},
      {"core:app", true,
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", platform::names::kShellVersionCommand},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
        "fetch_profile_identifiers", "remove_data_store", "remove_profile", "set_app_theme", "set_dock_visibility"}},
      {"core:event", true, {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", true, {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu", true,
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"core:path", true,
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
        "resolve_external_bin"},
       {}},
      {"core:resources", true, {"close"}, {}},
      {"core:tray", true,
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
        "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
        "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible", "show_menu"},
       {}},
      {"core:webview", true, {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"core:window", true,
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
        "unmaximize", "unminimize"}},
      {"deep-link", true, {"get_current"}, {"is_registered", "register", "unregister"}},
      {"global-shortcut", true, {}, {"is_registered", "register", "register_all", "unregister", "unregister_all"}},
      {"notification", true,
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
       {}},
      {"opener", true, {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"updater", true, {"check", "download", "install", "download_and_install"}, {}},
      {"window-state", true, {"filename", "restore_state", "save_window_state"}, {}},
  };
  return table;
}

// Permission identifiers use dashes while command names keep underscores, e.g. "set_dock_badge"
// gives "allow-set-dock-badge" listing the command "set_dock_badge".
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// The service name in command keys: core services drop their "core:" prefix.
std::string_view service_of(std::string_view manifest) {
  // "core:window" gives "window", while "deep-link" and plain "core" are returned unchanged.
  return manifest.starts_with(kCorePrefix) ? manifest.substr(kCorePrefix.size()) : manifest;
}

// Commands of the application's own manifest are keyed by their bare name; any other gives
// "plugin:<service>|<command>", e.g. ("core:window", "set_title") gives "plugin:window|set_title".
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == CommandAuthority::kOwnManifest) return std::string(command);
  return "plugin:" + std::string(service_of(manifest)) + "|" + std::string(command);
}

// Splits "<manifest>:<id>" at its last colon (manifest names hold colons themselves); a bare
// identifier belongs to `home`.
std::pair<std::string, std::string> split_reference(std::string_view reference, std::string_view home) {
  // "core:window:allow-set-badge-count" splits into "core:window" and "allow-set-badge-count";
  // "core:default" into "core" and "default"; "allow-open-app" has no colon and goes to `home`.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(home), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Collects the permissions a reference stands for, expanding sets; `seen` stops a set that
// includes itself.
Result<void> expand(const ManifestMap& manifests, std::string_view reference, std::string_view home,
                    std::set<std::string>& seen, std::vector<std::pair<std::string, const CommandPermission*>>& out) {
  auto [manifest_name, id] = split_reference(reference, home);
  const auto manifest = manifests.find(manifest_name);
  if (manifest == manifests.end())
    return fail("permission `" + std::string(reference) + "` names the unknown manifest `" + manifest_name + "`");
  const PermissionManifest& m = manifest->second;
  // The default set is matched before the permission map, and `seen` is keyed by
  // "<manifest>:<id>", so a set reached a second time within one capability succeeds without
  // adding anything again.
  if (m.default_set && m.default_set->identifier == id) {
    if (!seen.insert(manifest_name + ":" + id).second) return {};
    for (const auto& inner : m.default_set->permissions)
      if (auto done = expand(manifests, inner, manifest_name, seen, out); !done) return done;
    return {};
  }
  const auto permission = m.permissions.find(id);
  if (permission == m.permissions.end())
    return fail("permission `" + std::string(reference) + "` is not defined by `" + manifest_name + "`");
  // The pointer refers into the map node of `manifests`, which std::map keeps in place, so it
  // stays valid while that map lives.
  out.emplace_back(manifest_name, &permission->second);
  return {};
}

// Appends only values not already present, keeping first-seen order; the linear search matches on
// whole JSON equality.
void add_unique(std::vector<nlohmann::json>& values, const std::vector<nlohmann::json>& more) {
  for (const auto& v : more)
    if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
}

}  // namespace

ManifestMap permission_manifests() {
  ManifestMap manifests;
  for (const auto& service : service_commands()) {
    PermissionManifest manifest;
    auto add = [&](std::string_view command) {
      const std::string name = dashed(command);
      // The "allow-" permission lists the command as allowed and the "deny-" one as denied,
      // neither with a scope.
      manifest.permissions["allow-" + name] = {"allow-" + name, {std::string(command)}, {}, {}, {}};
      manifest.permissions["deny-" + name] = {"deny-" + name, {}, {std::string(command)}, {}, {}};
    };
    // Named "default" so that "<manifest>:default" references hit the set branch of expand.
    if (service.has_default_set) manifest.default_set = PermissionSet{"default", {}};
    for (auto command : service.defaults) {
      add(command);
      // Only allow permissions enter a default set; deny permissions are granted only when
      // referenced by name.
      manifest.default_set->permissions.push_back("allow-" + dashed(command));
    }
    for (auto command : service.others) add(command);
    manifests.emplace(std::string(service.manifest), std::move(manifest));
  }

  // The URL opener's default addresses: a scope only, no command.
  auto& opener = manifests.at("opener");
  // Lists no command, so build_command_authority merges these four URL objects into the global
  // scope of "opener" rather than into the rule tables.
  opener.permissions["allow-default-urls"] = {
      "allow-default-urls",
      {},
      {},
      std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                  {{"url", "https://*"}}},
      std::nullopt};
  // The "opener" row has has_default_set true, so the set dereferenced here exists.
  opener.default_set->permissions.push_back("allow-default-urls");

  // "core" owns no permission: its default set gathers the core services' default sets.
  PermissionManifest core;
  // These references contain colons, so expand resolves each in its own manifest, e.g.
  // "core:path:default" in "core:path".
  core.default_set = PermissionSet{"default",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  manifests.emplace("core", std::move(core));
  return manifests;
}

// Fields in order: identifier, page pattern, window globs, webview globs, permission references.
// Bare references such as "allow-open-app" are looked up in the application's own manifest.
std::vector<CapabilityDefinition> capability_definitions() {
  return {
      {"default", std::nullopt, {"main"}, {}, {"core:default", "opener:default", "allow-open-app"}},
      {"remote",
       std::string(build::kOrigin) + "/*",
       {"main"},
       {},
       {"core:default", "notification:default", "core:window:allow-set-badge-count", "allow-notify-desktop",
        "allow-open-notification-settings", "allow-set-dock-badge"}},
      {"update-pill",
       std::nullopt,
       {"update-pill"},
       {},
       {"core:default", "allow-dismiss-update-pill", "allow-get-pending-update", "allow-install-pending-update",
        "allow-open-update-notes"}},
  };
}

// The constructor string is parsed first so that blank components can be widened to "*" before
// compiling; both failures report the text with the library's message.
Result<std::shared_ptr<const UrlPattern>> compile_capability_pattern(const std::string& text) {
  auto init = UrlPattern::parse_constructor_string(text);
  if (!init) return fail("URL pattern `" + text + "` does not compile: " + init.error());
  auto any_if_blank = [](std::optional<std::string>& component, bool slash_too) {
    if (!component || component->empty() || (slash_too && *component == "/")) component = "*";
  };
  any_if_blank(init->pathname, true);
  any_if_blank(init->search, false);
  any_if_blank(init->hash, false);
  auto pattern = UrlPattern::compile(*init);
  if (!pattern) return fail("URL pattern `" + text + "` does not compile: " + pattern.error());
  return std::make_shared<const UrlPattern>(std::move(*pattern));
}

// Each table maps a command key to the rules of the capabilities that name it, appended in
// capability order.
Result<std::shared_ptr<const CommandAuthority>> build_command_authority(
    const ManifestMap& manifests, const std::vector<CapabilityDefinition>& capabilities) {
  CommandAuthority::RuleTable allowed;
  CommandAuthority::RuleTable denied;
  std::map<std::string, Scope, std::less<>> global_scopes;

  for (const auto& capability : capabilities) {
    const std::string where = "capability `" + capability.identifier + "`: ";
    AccessRule rule;
    // Every window and webview glob is checked before any is stored; the first bad one fails the
    // whole build.
    for (const auto* globs : {&capability.windows, &capability.webviews})
      for (const auto& glob : *globs)
        if (auto ok = platform::check_glob(glob); !ok) return fail(where + ok.error());
    rule.window_globs = capability.windows;
    rule.webview_globs = capability.webviews;
    // Without a page pattern the rule keeps AccessRule's default context.
    if (capability.remote_pattern) {
      // One compiled pattern serves every rule of the capability.
      auto pattern = compile_capability_pattern(*capability.remote_pattern);
      if (!pattern) return fail(where + pattern.error());
      rule.context = AccessRule::Context::Remote;
      rule.pattern_text = *capability.remote_pattern;
      rule.pattern = std::move(*pattern);
    }

    // Fresh per capability, so a set shared by two capabilities is expanded again for each.
    std::vector<std::pair<std::string, const CommandPermission*>> granted;
    std::set<std::string> seen;
    for (const auto& reference : capability.permissions)
      if (auto ok = expand(manifests, reference, CommandAuthority::kOwnManifest, seen, granted); !ok)
        return fail(where + ok.error());

    // A capability adds at most one rule per command, however many of its permissions name it.
    std::set<std::string> allow_keys, deny_keys;
    for (const auto& [manifest, permission] : granted) {
      // A permission naming commands may not also carry a scope; such a combination fails the
      // build instead of being dropped.
      const bool has_commands = !permission->allow.empty() || !permission->deny.empty();
      if (has_commands && (permission->scope_allow || permission->scope_deny))
        return fail(where + "permission `" + permission->identifier + "` of `" + manifest +
                    "` scopes its commands, which this table does not support");
      for (const auto& command : permission->allow) allow_keys.insert(command_key(manifest, command));
      for (const auto& command : permission->deny) deny_keys.insert(command_key(manifest, command));
      // Scope-only permissions are not tied to a rule or window: their values accumulate under the
      // service name across every capability, de-duplicated by add_unique.
      if (!has_commands && (permission->scope_allow || permission->scope_deny)) {
        Scope& scope = global_scopes[std::string(service_of(manifest))];
        if (permission->scope_allow) add_unique(scope.allow, *permission->scope_allow);
        if (permission->scope_deny) add_unique(scope.deny, *permission->scope_deny);
      }
    }
    // Each listed key receives its own copy of the rule, and all the copies share the compiled
    // pattern through the shared_ptr.
    for (const auto& key : allow_keys) allowed[key].push_back(rule);
    for (const auto& key : deny_keys) denied[key].push_back(rule);
  }

  // The manifests are copied into the authority, and the std::uint64_t-keyed scope map is passed
  // empty because nothing here fills it.
  return std::make_shared<const CommandAuthority>(ManifestMap(manifests), std::move(allowed), std::move(denied),
                                                  std::map<std::uint64_t, Scope>{}, std::move(global_scopes));
}

Result<std::shared_ptr<const CommandAuthority>> build_command_authority() {
  return build_command_authority(permission_manifests(), capability_definitions());
}

}  // namespace tavrin
