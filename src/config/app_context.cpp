#include "config/app_context.h"

#include <string>

#include "build_settings.h"
#include "config/version.h"
#include "config/capabilities.h"
#include "config/window_icon.h"
#include "support/crypto.h"

namespace tavrin {
namespace {

// Local pages may use the page bridge and reach the web application's own origin, nothing
// else. The built-in origin is part of the stored text: the run-time origin setting never
// widens what the pages may contact. WebKitGTK serves the bridge as ipc: itself; an
// http://ipc.localhost source would be an ordinary network address here.
std::string content_security_policy() {
  std::string policy =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:";
  policy += ' ';
  policy += build::kOrigin;
  return policy;
}

}  // namespace

nlohmann::json plugin_settings() {
  nlohmann::json settings = nlohmann::json::object();
  settings["deep-link"] = {{"desktop", {{"schemes", nlohmann::json::array({"tavrin"})}}}};
  settings["updater"] = {{"endpoints", nlohmann::json::array({build::kUpdateEndpoint})},
                         {"pubkey", build::kUpdatePubkey}};
  return settings;
}

Result<AppContext> build_app_context(AssetRegistry assets) {
  DesktopConfig config;
  config.product_name = "Tavrin";
  config.app_version = build::kVersion;
  config.app_identifier = kAppIdentifier;
  config.content_security_policy = content_security_policy();
  config.capability_ids = {"default", "remote", "update-pill"};
  config.web_assets_dir = "../dist";
  config.bundle_icon_paths = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                              "icons/icon.ico"};

  config.plugin_settings = plugin_settings();

  AppContext context;
  context.config = std::move(config);
  context.assets = std::make_shared<const AssetRegistry>(std::move(assets));
  context.window_icon = {window_icon_rgba(), kWindowIconSize, kWindowIconSize};

  auto version = SemVer::parse(build::kVersion);
  if (!version) return fail(std::string("invalid package version \"") + build::kVersion + "\": " + version.error());
  context.package = {"Tavrin", std::move(*version), "", "", "tavrin-desktop"};

  auto authority = build_command_authority();
  if (!authority) return fail(authority.error());
  context.authority = std::move(*authority);
  return context;
}

platform::ShellContext shell_context(const AppContext& context) {
  platform::ShellContext shell;
  shell.app_identifier = context.config.app_identifier;
  shell.product_name = context.config.product_name.value_or("");
  shell.version = context.config.app_version.value_or("");
  // Each request is served on a runtime task: everything captured here is read-only.
  shell.serve_asset = [assets = context.assets, policy = context.config.content_security_policy,
                       keep_as_written = context.config.csp_modification_disabled,
                       random = RandomSource([](std::span<std::uint8_t> out) { return random_bytes(out); })](
                          const std::string& uri, const std::string& webview_origin) {
    return serve_app_local(*assets, policy ? std::optional<std::string_view>(*policy) : std::nullopt, uri,
                           webview_origin, random, keep_as_written);
  };
  shell.authority = context.authority;
  shell.window_icon_rgba.assign(context.window_icon.rgba.begin(), context.window_icon.rgba.end());
  shell.window_icon_size = context.window_icon.width;
  return shell;
}

}  // namespace tavrin
