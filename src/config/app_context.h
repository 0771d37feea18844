#pragma once
// The application context: everything the shell is started with, built once at start-up from
// constants of the program. Nothing here is read from a file, the environment or the network,
// so every start builds the same context.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets.h"
#include "platform/shell.h"
#include "support/result.h"
#include "support/semver.h"

namespace tavrin {

// Reverse-domain identifier: names the per-user data folder and, with "." and "-" turned into
// "_", the single-instance socket. Services that start before the context exists read it here.
inline constexpr std::string_view kAppIdentifier = "com.dulvix.tavrin";

// The platform services' settings ("deep-link", "updater"), each read under its own name.
nlohmann::json plugin_settings();

// A window the shell would create by itself from the configuration.
struct WindowDeclaration {
  std::string label;
  std::string url;
  friend bool operator==(const WindowDeclaration&, const WindowDeclaration&) = default;
};

// A tray icon the shell would create by itself from the configuration.
struct TrayDeclaration {
  std::string id;
  std::string icon_path;
  friend bool operator==(const TrayDeclaration&, const TrayDeclaration&) = default;
};

struct DesktopConfig {
  // Identity.
  std::optional<std::string> product_name;
  std::optional<std::string> app_version;
  std::string app_identifier;  // names the data folder and, mangled, the single-instance socket

  // Pages of the app-local scheme.
  std::optional<std::string> content_security_policy;
  std::optional<std::vector<std::pair<std::string, std::string>>> response_headers;
  CspModificationDisabled csp_modification_disabled = false;
  bool freeze_object_prototype = false;

  std::vector<std::string> capability_ids;

  // Windows and tray: none of their own; the program makes them in code.
  std::vector<WindowDeclaration> declared_windows;
  std::optional<TrayDeclaration> declared_tray;

  // Build and packaging.
  std::string web_assets_dir;
  std::vector<std::string> bundle_icon_paths;

  // Settings of the platform services, each read under its own member name.
  nlohmann::json plugin_settings = nlohmann::json::object();

  friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;

  friend bool operator==(const PackageIdentity&, const PackageIdentity&) = default;
};

// Raw RGBA, row after row.
struct RgbaImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  DesktopConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> application_icon;  // absent
  RgbaImage window_icon;                                      // also drawn as the tray icon
  std::optional<RgbaImage> tray_image;                        // absent: the tray is made in code
  std::shared_ptr<const platform::CommandAuthority> authority;
  std::shared_ptr<const AssetRegistry> assets;
  std::optional<std::vector<std::string>> page_api_scripts;  // absent: pages use the page bridge
};

// Builds the context around the registry that `run` prepared. Fails only when a constant of
// the program does not parse (the version, a capability's glob or URL pattern).
Result<AppContext> build_app_context(AssetRegistry assets);

// What the platform's shell needs from the context; local pages are served from the
// registry under the configured policy with the system's secure random source.
platform::ShellContext shell_context(const AppContext& context);

}  // namespace tavrin
