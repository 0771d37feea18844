/*
 * Checks the application context built from the embedded assets: identity and packaging values,
 * the capability list, the stored page policy, plugin settings for deep links and updates, the
 * parsed version, the window icon pixels and the shell context handed to the platform. Each test
 * calls built(), which records a failure when build_app_context returns an error and then gives a
 * default context, so the remaining expectations still run and report. Several tests cross-check
 * one value against another source, such as build constants, capability definitions or the app
 * service's answers, so the same identity reaches every consumer.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "config/version.h"
#include "config/capabilities.h"
#include "config/window_icon.h"
#include "lib/services.h"
#include "support/base64.h"
#include "support/fake_app.h"
#include "support/service_calls.h"

namespace tavrin {
namespace {

// On a failed build this returns a default AppContext, so the caller's checks report the
// mismatches; the error text is printed with the failure.
AppContext built() {
  auto context = build_app_context(embedded_assets());
  EXPECT_TRUE(context.has_value()) << context.error();
  return context ? std::move(*context) : AppContext{};
}

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Reads one pixel from a 32-pixel-wide RGBA buffer of four bytes per pixel, ignoring alpha; for
// (16,16) the offset is (16*32+16)*4 = 2112.
Rgb pixel(std::span<const std::uint8_t> rgba, int x, int y) {
  const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
  return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

TEST(AppContext, identity_and_packaging_values) {
  const AppContext context = built();
  const DesktopConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Tavrin");
  EXPECT_EQ(config.app_version, "1.2.3");
  EXPECT_EQ(config.app_identifier, "com.dulvix.tavrin");
  EXPECT_EQ(config.web_assets_dir, "../dist");
  EXPECT_EQ(config.bundle_icon_paths, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                                 "icons/128x128@2x.png", "icons/icon.icns",
                                                                 "icons/icon.ico"}));
  EXPECT_TRUE(config.declared_windows.empty());
  EXPECT_FALSE(config.declared_tray.has_value());
  EXPECT_FALSE(context.application_icon.has_value());
  EXPECT_FALSE(context.tray_image.has_value());
  EXPECT_FALSE(context.page_api_scripts.has_value());

  EXPECT_EQ(context.package.name, "Tavrin");
  EXPECT_EQ(context.package.package_name, "tavrin-desktop");
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "");
}

// The ids must match capability_definitions in the same order, not only as a set, and an authority
// must be present.
TEST(AppContext, capability_ids_name_exactly_the_capabilities_in_force) {
  const AppContext context = built();
  EXPECT_EQ(context.config.capability_ids, (std::vector<std::string>{"default", "remote", "update-pill"}));
  std::vector<std::string> defined;
  for (const auto& capability : capability_definitions()) defined.push_back(capability.identifier);
  EXPECT_EQ(context.config.capability_ids, defined);
  EXPECT_NE(context.authority, nullptr);
}

TEST(AppContext, local_pages_policy_names_the_bridge_and_the_built_in_origin_only) {
  // The run-time origin setting must not reach the stored policy.
  ::setenv("TAVRIN_DESKTOP_ORIGIN", "https://elsewhere.example", 1);
  const AppContext context = built();
  ::unsetenv("TAVRIN_DESKTOP_ORIGIN");
  const DesktopConfig& config = context.config;
  EXPECT_EQ(config.content_security_policy,
            std::string("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                        "connect-src 'self' ipc: ") +
                build::kOrigin);
  EXPECT_FALSE(config.response_headers.has_value());
  EXPECT_EQ(config.csp_modification_disabled, CspModificationDisabled(false));
  EXPECT_FALSE(config.freeze_object_prototype);
}

TEST(AppContext, service_settings_hold_one_https_update_endpoint_the_key_and_the_tavrin_scheme) {
  const nlohmann::json settings = built().config.plugin_settings;
  ASSERT_TRUE(settings.is_object());
  // Exactly two plugin entries, deep-link and updater; any extra key fails here.
  EXPECT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings.at("deep-link"), nlohmann::json::parse(R"({"desktop": {"schemes": ["tavrin"]}})"));

  const auto& updater = settings.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  EXPECT_EQ(endpoint, build::kUpdateEndpoint);
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/updater.json")) << endpoint;
  // The endpoint must be one fixed https address with no query, fragment or template braces.
  EXPECT_EQ(endpoint.find_first_of("?#{}"), std::string::npos) << endpoint;

  // The key is the base64 text of a whole minisign public-key file.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  // 152 base64 characters decode to at most 114 bytes, the size of the key file.
  EXPECT_EQ(pubkey.size(), 152u);
  const auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(std::string(file->begin(), file->end()).starts_with("untrusted comment: "));

  // plugin_settings() must give the same JSON as the stored config, so the two sources cannot
  // drift apart.
  EXPECT_EQ(plugin_settings(), settings);
}

TEST(AppContext, package_version_is_the_parsed_form_of_the_version_text) {
  const AppContext context = built();
  const SemVer& version = context.package.version;
  EXPECT_EQ(version.to_string(), context.config.app_version);
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 2u);
  EXPECT_EQ(version.patch, 3u);
  EXPECT_TRUE(version.pre.empty());
  EXPECT_TRUE(version.build.empty());
  EXPECT_EQ(version, *SemVer::parse("1.2.3"));
  EXPECT_LT(version, *SemVer::parse("1.2.4"));
  EXPECT_LT(version, *SemVer::parse("1.3.0"));
  // A pre-release sorts below its release, so 1.2.3 is greater than 1.2.3-rc.1.
  EXPECT_GT(version, *SemVer::parse("1.2.3-rc.1"));
}

TEST(AppContext, window_icon_is_an_opaque_32_pixel_tile_with_white_corners_and_the_mark) {
  const AppContext context = built();
  const auto rgba = context.window_icon.rgba;
  // 4096 bytes is 32 by 32 pixels of four bytes each; every fourth byte from index 3 is alpha and
  // must be 255.
  ASSERT_EQ(rgba.size(), 4096u);
  EXPECT_EQ(context.window_icon.width, 32u);
  EXPECT_EQ(context.window_icon.height, 32u);
  // The context's pixels must be the very buffer window_icon_rgba() returns, compared by address.
  EXPECT_EQ(rgba.data(), window_icon_rgba().data());
  for (std::size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i], 255) << "pixel " << i / 4;

  const Rgb white{255, 255, 255}, cream{247, 242, 234}, ink{28, 20, 16}, bar{231, 92, 55};
  // The four corners, plus the two neighbours of the top-left one, lie outside the tile and must
  // be white.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {1, 0}, {0, 1}}) {
    EXPECT_EQ(pixel(rgba, x, y), white) << x << "," << y;
  }
  EXPECT_EQ(pixel(rgba, 16, 2), cream);   // tile edge, top middle
  EXPECT_EQ(pixel(rgba, 16, 8), cream);   // between the brackets' arms
  EXPECT_EQ(pixel(rgba, 8, 16), ink);     // left bracket
  EXPECT_EQ(pixel(rgba, 23, 16), ink);    // right bracket
  EXPECT_EQ(pixel(rgba, 15, 15), bar);    // the bar in the middle
  EXPECT_EQ(pixel(rgba, 16, 16), bar);
  EXPECT_EQ(pixel(rgba, 12, 16), cream);  // the bar does not touch the brackets
  EXPECT_EQ(pixel(rgba, 19, 16), cream);
}

// The version and identifier are written once: what pages are told, what the shell is given
// and what the update checks compare against must be the same values.
TEST(AppContext, the_app_service_and_the_shell_tell_the_package_identity) {
  const AppContext context = built();
  EXPECT_EQ(context.package.version.to_string(), build::kVersion);
  EXPECT_EQ(context.config.app_version, build::kVersion);
  EXPECT_EQ(shell_context(context).version, build::kVersion);

  testing::FakeApp app;
  // The app service is picked by name from the services made for the package, then asked each
  // identity command with an empty object as arguments.
  auto services = make_services({"tavrin-desktop"});
  const auto app_service = std::ranges::find_if(services, [](const auto& s) { return s->name() == "app"; });
  ASSERT_NE(app_service, services.end());
  const std::pair<const char*, std::string> cases[] = {
      {"plugin:app|version", context.package.version.to_string()},
      {"plugin:app|identifier", context.config.app_identifier},
      {"plugin:app|name", context.package.name},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    const auto answer = testing::call_service(**app_service, app, command, nlohmann::json::object(), nullptr);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, expected);
  }
}

// Two builds must give equal values, and both asset sets must equal embedded_assets(), so nothing
// in the build varies from call to call.
TEST(AppContext, two_builds_are_equal) {
  const AppContext first = built();
  const AppContext second = built();
  EXPECT_EQ(first.config, second.config);
  EXPECT_EQ(first.package, second.package);
  EXPECT_EQ(first.package.version.to_string(), second.package.version.to_string());
  EXPECT_TRUE(std::ranges::equal(first.window_icon.rgba, second.window_icon.rgba));
  ASSERT_NE(first.assets, nullptr);
  ASSERT_NE(second.assets, nullptr);
  EXPECT_EQ(*first.assets, *second.assets);
  EXPECT_EQ(*first.assets, embedded_assets());
}

TEST(AppContext, shell_context_serves_the_pages_under_the_configured_policy) {
  const AppContext context = built();
  const platform::ShellContext shell = shell_context(context);
  EXPECT_EQ(shell.app_identifier, "com.dulvix.tavrin");
  EXPECT_EQ(shell.product_name, "Tavrin");
  EXPECT_EQ(shell.version, "1.2.3");
  EXPECT_EQ(shell.authority, context.authority);
  EXPECT_EQ(shell.window_icon_size, 32u);
  EXPECT_TRUE(std::ranges::equal(shell.window_icon_rgba, window_icon_rgba()));

  ASSERT_TRUE(shell.serve_asset);
  // Fetching the root through serve_asset shows the served policy still has the build origin in
  // connect-src, gains a nonce, and that the start page carries the product title.
  const auto response = shell.serve_asset("pages://localhost/", "pages://localhost");
  ASSERT_EQ(response.status, 200) << response.body;
  std::string policy;
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Security-Policy") policy = value;
  }
  EXPECT_NE(policy.find("connect-src 'self' ipc: " + std::string(build::kOrigin)),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("'nonce-"), std::string::npos) << policy;
  EXPECT_NE(response.body.find("<title>Tavrin</title>"), std::string::npos);
}

}  // namespace
}  // namespace tavrin
