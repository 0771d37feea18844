/*
 * Tests the updater: reading its settings, expanding endpoint variables, finding the install
 * bundle from the executable path, checking endpoints for a newer release, and downloading and
 * verifying the package over a curl-backed HTTP client. Network tests use a LoopbackHttpServer
 * that serves a canned answer per path and logs every request, so tests check both results and
 * which paths were asked. A MinisignTool made once per suite supplies two keys: key, whose public
 * file becomes the configured pubkey, and other, for signing with the wrong key. UpdaterCheck
 * builds configs and runs Updater::create then check. UpdaterDownload builds an AvailableUpdate by
 * hand and calls download or verify on it.
 */
#include "updater/update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "platform/curl_http_client.h"
#include "support/base64.h"
#include "support/loopback_http.h"
#include "support/minisign_tool.h"
#include "updater/bundle.h"

namespace tavrin {
namespace {

using testing::LoopbackHttpServer;
using testing::MinisignTool;

// The updater takes its pubkey and signature as base64 of the key or signature file text, so test
// files are encoded byte for byte.
std::string b64(const std::string& text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Builds a manifest with one platform entry, "linux-x86_64". The default url and signature are
// never fetched or verified by the check tests.
std::string manifest(const std::string& version, const std::string& url = "https://h/p.tar.gz",
                     const std::string& signature = "c2ln") {
  return R"({"version": ")" + version + R"(", "platforms": {"linux-x86_64": {"url": ")" + url +
         R"(", "signature": ")" + signature + R"("}}})";
}

TEST(UpdaterSettings, keys_in_both_spellings_and_https_only_endpoints) {
  const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
  struct Case {
    const char* name;
    nlohmann::json json;
    // An empty error means the settings must be accepted.
    std::string error;  // empty: accepted
  };
  // One http endpoint among https ones rejects the whole list unless the insecure-transport flag
  // is set, in either spelling. Giving both spellings of one key is a duplicate even when their
  // values differ.
  const std::vector<Case> cases = {
      {"https", {{"endpoints", {"https://u/updater.json"}}, {"pubkey", "k"}}, ""},
      {"http_refused", {{"endpoints", {"https://u/a", "http://u/b"}}, {"pubkey", "k"}}, insecure},
      {"http_allowed_camel",
       {{"endpoints", {"http://u/b"}}, {"pubkey", "k"}, {"dangerousInsecureTransportProtocol", true}}, ""},
      {"http_allowed_dashed",
       {{"endpoints", {"http://u/b"}}, {"pubkey", "k"}, {"dangerous-insecure-transport-protocol", true}}, ""},
      {"both_spellings", {{"pubkey", "k"}, {"allowDowngrades", true}, {"allow-downgrades", false}},
       "duplicate field `allowDowngrades`"},
      {"no_pubkey", {{"endpoints", {"https://u/a"}}}, "missing field `pubkey`"},
      {"flag_not_boolean", {{"pubkey", "k"}, {"requireSignedVersion", "yes"}},
       "invalid type: string \"yes\", expected a boolean for `requireSignedVersion`"},
      {"endpoint_not_url", {{"endpoints", {"updates"}}, {"pubkey", "k"}}, "invalid URL `updates` for `endpoints`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_updater_settings(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Dashed and camel spellings can be mixed across different keys; flags left unset read as false.
  const auto flags = read_updater_settings({{"pubkey", "k"}, {"dangerous-accept-invalid-certs", true},
                                            {"dangerousAcceptInvalidHostnames", true}, {"require-signed-version", true}});
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->dangerous_accept_invalid_certs && flags->dangerous_accept_invalid_hostnames &&
              flags->require_signed_version);
  EXPECT_FALSE(flags->allow_downgrades || flags->dangerous_insecure_transport_protocol);

  // The program's own settings read, with their one https endpoint.
  const auto own = read_updater_settings(plugin_settings()["updater"]);
  ASSERT_TRUE(own.has_value()) << own.error();
  ASSERT_EQ(own->endpoints.size(), 1u);
  EXPECT_TRUE(own->endpoints[0].starts_with("https://"));
}

TEST(UpdaterEndpoint, variables_are_replaced_plain_and_percent_encoded) {
  // The version carries a pre-release and build metadata, so encoding shows. "+" becomes %2B while
  // "-" and "." stay. Braces written percent-encoded as %7B%7B are replaced too. An address
  // without variables is unchanged.
  const auto version = SemVer::parse("1.2.3-rc.1+b.7").value();
  EXPECT_EQ(expand_endpoint("https://u/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", version),
            "https://u/linux/x86_64/1.2.3-rc.1%2Bb.7?k=app");
  EXPECT_EQ(expand_endpoint("https://u/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", version),
            "https://u/linux-x86_64/1.2.3-rc.1%2Bb.7");
  EXPECT_EQ(expand_endpoint("https://u/updater.json", version), "https://u/updater.json");
}

TEST(UpdaterStatus, codes_read_with_their_standard_reason) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  // 599 has no standard reason, so a fixed placeholder text takes its place.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

TEST(UpdaterBundle, the_bundle_is_the_folder_above_bin_or_the_executable_folder) {
  const std::string failure = "Failed to determine updater package extract path.";
  // The bundle is the folder above a final "bin" folder, else the executable's own folder, after
  // "//" and "." are normalised. A result that would be the root, a relative path or an empty path
  // fails with the single message above.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"/home/u/.local/opt/tavrin/bin/tavrin-desktop", "/home/u/.local/opt/tavrin"},
      {"/work/build/tavrin-desktop", "/work/build"},
      {"/opt/tavrin//bin/./tavrin-desktop", "/opt/tavrin"},
      {"/usr/bin/tavrin-desktop", "/usr"},  // named here; the install refuses an unmarked folder
      {"/bin/tavrin-desktop", failure},     // the bundle would be the root
      {"/tavrin-desktop", failure},
      {"bin/tavrin-desktop", failure},
      {"", failure},
  };
  for (const auto& [exe, expected] : cases) {
    SCOPED_TRACE(exe);
    const auto path = bundle_path_for_executable(exe);
    EXPECT_EQ(path.has_value() ? *path : path.error(), expected);
  }
  EXPECT_EQ(kBundleMarker, ".tavrin-bundle");
  // Reads the real running test binary, which must resolve to an absolute path.
  const auto running = running_executable_path();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_TRUE(running->starts_with("/"));
}

class UpdaterCheck : public ::testing::Test {
 protected:
  // The executable path is fixed, so the bundle path is always "/opt/tavrin" whatever the test
  // binary's location. The pubkey is the suite key, so real signatures verify.
  UpdaterConfig config(std::vector<std::string> endpoints, const std::string& current = "1.2.3") {
    UpdaterConfig c;
    c.settings.endpoints = std::move(endpoints);
    c.settings.pubkey = pubkey;
    c.settings.dangerous_insecure_transport_protocol = true;  // the loopback host speaks plain http
    c.current_version = SemVer::parse(current).value();
    c.http = http;
    c.executable_path = [] { return Result<std::string>("/opt/tavrin/bin/tavrin-desktop"); };
    return c;
  }
  // Failures from create and from check come back the same way. On success the optional is empty
  // when no update is offered.
  Result<std::optional<AvailableUpdate>> check(std::vector<std::string> endpoints) {
    auto updater = Updater::create(config(std::move(endpoints)));
    if (!updater) return fail(updater.error());
    return updater->check();
  }

  // Keys are made once for the whole suite and shared by every test in it. tool is deleted in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    tool = new MinisignTool();
    key = tool->make_key();
    other = tool->make_key();
    pubkey = b64(key.public_file);
  }
  static void TearDownTestSuite() { delete tool; }

  LoopbackHttpServer server;
  // Built with "1.2.3" as its version; the endpoint test checks the user-agent header it yields.
  std::shared_ptr<platform::CurlHttpClient> http =
      std::make_shared<platform::CurlHttpClient>(platform::CurlHttpOptions{updater_user_agent("1.2.3")});
  static inline MinisignTool* tool = nullptr;
  static inline MinisignTool::Key key;
  static inline MinisignTool::Key other;
  static inline std::string pubkey;
};

TEST_F(UpdaterCheck, set_up_fails_without_endpoints_or_bundle_path) {
  EXPECT_EQ(Updater::create(config({})).error(), "Updater does not have any endpoints set.");
  auto no_exe = config({server.url("/u.json")});
  // The cause "gone" is dropped: a failing executable lookup always yields the generic
  // extract-path message.
  no_exe.executable_path = [] { return Result<std::string>(fail("gone")); };
  EXPECT_EQ(Updater::create(no_exe).error(), "Failed to determine updater package extract path.");
  auto created = Updater::create(config({server.url("/u.json")}));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->bundle_path(), "/opt/tavrin");
}

// Endpoints are tried in order. A 204 ends the check with no update. An unreachable endpoint or a
// manifest without url moves on to the next, and when all fail the first failure is reported. Two
// 404s give the generic message. A body that is not JSON ends the check at once. The unreachable
// endpoint never appears among the requests because the server never sees it.
TEST_F(UpdaterCheck, endpoints_are_tried_in_order_with_their_rules) {
  server.answer("/204", {204, ""});
  server.answer("/404", {404, "{}"});
  server.answer("/good", {200, manifest("1.2.4")});
  server.answer("/html", {200, "<html>busy</html>"});
  server.answer("/invalid", {200, R"({"version": "1.2.4"})"});
  const std::string unreachable = LoopbackHttpServer::unreachable_url("/u.json");

  struct Case {
    const char* name;
    // The leading "!" stands for the unreachable address.
    std::vector<std::string> paths;  // a leading "!" is the unreachable endpoint
    std::string error_part;          // empty: no failure
    std::optional<std::string> offered;
    std::vector<std::string> requested;
  };
  const std::vector<Case> cases = {
      {"204_first_ends_the_check", {"/204", "/good"}, "", std::nullopt, {"/204"}},
      {"unreachable_then_404_keeps_the_first_failure", {"!", "/404"}, "error sending request for url (" + unreachable,
       std::nullopt, {"/404"}},
      {"two_404", {"/404", "/404"}, "Could not fetch a valid release JSON from the remote", std::nullopt,
       {"/404", "/404"}},
      {"not_json_ends_at_once", {"/html", "/good"}, "parse error", std::nullopt, {"/html"}},
      {"invalid_manifest_tries_the_next", {"/invalid", "/good"}, "", "1.2.4", {"/invalid", "/good"}},
      {"invalid_manifest_then_404", {"/invalid", "/404"}, "the `url` field was not set on the updater response",
       std::nullopt, {"/invalid", "/404"}},
      {"404_then_good", {"/404", "/good"}, "", "1.2.4", {"/404", "/good"}},
  };
  // The server's request log grows across cases, so seen marks where the current case's requests
  // begin. After the first case seen is 1, and the second case's single /404 is read from index 1.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(p == "!" ? unreachable : server.url(p));
    const auto result = check(urls);
    if (!c.error_part.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error(), ::testing::HasSubstr(c.error_part));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->has_value(), c.offered.has_value());
      if (*result) {
        EXPECT_EQ((*result)->version, *c.offered);
      }
    }
    const auto requests = server.requests();
    std::vector<std::string> paths;
    for (std::size_t i = seen; i < requests.size(); ++i) paths.push_back(requests[i].path);
    seen = requests.size();
    EXPECT_EQ(paths, c.requested);
  }
  // Headers are checked on the first request of the whole run.
  const auto first = server.requests().front();
  EXPECT_EQ(first.headers.at("accept"), "application/json");
  EXPECT_EQ(first.headers.at("user-agent"), "tavrin-updater/1.2.3");
}

// Equal, older and pre-release-of-current versions are not offered; "v1.2.3" counts as equal once
// the v is stripped. Build metadata makes a distinct, offered version. Repeated lowercase v's are
// stripped, as "vv1.2.4" gives "1.2.4".
TEST_F(UpdaterCheck, only_a_strictly_newer_version_is_offered) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"1.2.3", std::nullopt},
      {"1.2.3-rc.1", std::nullopt},  // a pre-release of the running version
      {"1.2.2", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3+build.2", "1.2.3+build.2"},  // build metadata makes it another version
      {"vv1.2.4", "1.2.4"},
      {"1.3.0-beta", "1.3.0-beta"},
  };
  for (const auto& [version, offered] : cases) {
    SCOPED_TRACE(version);
    server.answer("/u.json", {200, manifest(version)});
    const auto result = check({server.url("/u.json")});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->has_value() ? std::optional((*result)->version) : std::nullopt, offered);
  }
  // An uppercase V is not stripped, so the version fails to parse.
  server.answer("/u.json", {200, R"({"version": "V1.2.4", "url": "https://h/p", "signature": "s"})"});
  EXPECT_THAT(check({server.url("/u.json")}).error(), ::testing::HasSubstr("invalid semantic version `V1.2.4`"));
  // With only a darwin entry, no platform key matches this target or its fallbacks.
  server.answer("/u.json", {200, R"({"version": "1.2.4", "platforms": {"darwin-x86_64": {"url": "https://h/p", "signature": "s"}}})"});
  EXPECT_THAT(check({server.url("/u.json")}).error(), ::testing::HasSubstr("None of the fallback platforms"));
}

TEST_F(UpdaterCheck, the_offered_update_carries_what_the_install_needs) {
  // Only a "-app" suffixed key is given; the check selects it and reports it as the target.
  // raw_json keeps the whole manifest.
  server.answer("/u.json", {200, R"({"version": "1.2.4", "notes": "Nouveautés", "pub_date": "2026-12-16T10:00:00Z",
    "platforms": {"linux-x86_64-app": {"url": "https://h/app.tar.gz", "signature": "c2ln"}}})"});
  const auto result = check({server.url("/u.json")});
  ASSERT_TRUE(result.has_value() && result->has_value());
  const AvailableUpdate& u = **result;
  EXPECT_EQ(u.current_version, "1.2.3");
  EXPECT_EQ(u.notes, "Nouveautés");
  EXPECT_EQ(u.pub_date, "2026-12-16T10:00:00Z");
  EXPECT_EQ(u.target, "linux-x86_64-app");
  EXPECT_EQ(u.download_url, "https://h/app.tar.gz");
  EXPECT_EQ(u.bundle_path, "/opt/tavrin");
  EXPECT_EQ(u.raw_json["notes"], "Nouveautés");
}

class UpdaterDownload : public UpdaterCheck {
 protected:
  // Skips check entirely. The update points at the loopback package, carries the given signature
  // file base64-encoded, and allows plain http.
  AvailableUpdate offered(const std::string& signature_file, const std::string& version = "1.2.4") {
    AvailableUpdate u;
    u.version = version;
    u.download_url = server.url("/p.tar.gz");
    u.signature = b64(signature_file);
    u.settings.pubkey = pubkey;
    u.settings.dangerous_insecure_transport_protocol = true;  // the loopback host speaks plain http
    u.http = http;
    return u;
  }
  // 300003 bytes; a later test flips the byte at offset 100 to break the signature.
  std::string package = std::string(300000, 'z') + "end";
};

TEST_F(UpdaterDownload, a_signed_package_downloads_verified_into_memory) {
  server.answer("/p.tar.gz", {200, package});
  // Both signature formats the tool can produce must verify the same bytes.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto bytes = offered(tool->sign(key, package, "timestamp:1\tversion:1.2.4", legacy)).download();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // download yields the package in memory, reached through the returned handle.
    EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), package);
  }
  // The package request asks for octet-stream where the manifest asked for JSON.
  EXPECT_EQ(server.requests().back().headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(server.requests().back().headers.at("user-agent"), "tavrin-updater/1.2.3");
}

TEST_F(UpdaterDownload, refusals_of_the_download_and_of_the_signature) {
  const std::string good = tool->sign(key, package, "version:1.2.4");
  server.answer("/p.tar.gz", {404, "gone"});
  // A bad status is reported with its reason inside backticks; an unknown code gets the
  // placeholder reason.
  EXPECT_EQ(offered(good).download().error(), "`Download request failed with status: 404 Not Found`");
  server.answer("/p.tar.gz", {599, ""});
  EXPECT_EQ(offered(good).download().error(), "`Download request failed with status: 599 <unknown status code>`");

  // A single changed byte must fail verification even though the same signature file is used.
  std::string changed = package;
  changed[100] = 'y';
  server.answer("/p.tar.gz", {200, changed});
  EXPECT_EQ(offered(good).download().error(), "the signature does not match the data");
  server.answer("/p.tar.gz", {200, package});
  EXPECT_THAT(offered(tool->sign(other, package, "version:1.2.4")).download().error(),
              ::testing::HasSubstr("the signature was made with key"));
  // A text that is not a signature file fails on its line count, before any key is used.
  EXPECT_EQ(offered("not a signature file").download().error(), "invalid minisign signature: expected 4 lines, found 1");
  auto bad_key = offered(good);
  // A pubkey that is not base64 fails before any verification.
  bad_key.settings.pubkey = "@@@@";
  EXPECT_EQ(bad_key.download().error(), "invalid base64 text");
}

TEST_F(UpdaterDownload, the_version_in_the_trusted_comment_must_be_the_announced_one) {
  const auto tampered = [](const std::string& signed_version, const std::string& announced) {
    return "The update was signed for version " + signed_version + " but the update endpoint announced version " +
           announced + ". The endpoint response may have been tampered with to force installing a different release.";
  };
  // Signed trusted comments are tab-separated entries. The first entry starting exactly with
  // "version:" is compared with the announced version, after a leading v is stripped. Build
  // metadata counts, and a value that is not a version is compared as text. Without such an entry
  // the update is accepted unless require_signed_version is set.
  struct Case {
    const char* name;
    std::string comment;
    std::string announced;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no_version_entry", "timestamp:1\tfile:p.tar.gz", "1.2.4", ""},
      {"same_version_later_entry", "timestamp:1\tversion:1.2.4", "1.2.4", ""},
      {"leading_v", "version:v1.2.4", "1.2.4", ""},
      {"first_entry_counts", "version:1.2.4\tversion:1.2.5", "1.2.4", ""},
      {"other_version", "timestamp:1\tversion:1.2.5", "1.2.4", tampered("1.2.5", "1.2.4")},
      {"other_build_metadata", "version:1.2.4+b", "1.2.4", tampered("1.2.4+b", "1.2.4")},
      {"not_a_version_compared_as_text", "version:nightly", "1.2.4", tampered("nightly", "1.2.4")},
      {"prefix_is_exact", "timestamp:1\tVersion:1.2.5", "1.2.4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = offered(tool->sign(key, package, c.comment), c.announced);
    const auto verified = u.verify(std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size()));
    EXPECT_EQ(verified.has_value() ? std::string() : verified.error(), c.error);
  }
  // The same missing-version comment that passes above is refused once a signed version is
  // required.
  auto strict = offered(tool->sign(key, package, "timestamp:1"));
  strict.settings.require_signed_version = true;
  EXPECT_THAT(strict.verify(std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size())).error(),
              ::testing::StartsWith("The update signature does not specify the version it was signed for"));
}

TEST_F(UpdaterDownload, a_server_that_stalls_ends_the_request_as_a_failure) {
  // A separate client with its own explicit durations, used for both stalled requests here.
  auto impatient = std::make_shared<platform::CurlHttpClient>(
      platform::CurlHttpOptions{"tavrin-updater/1.2.3", std::chrono::seconds(5), std::chrono::seconds(1)});
  server.answer("/stall.json", {200, "", true});
  server.answer("/p.tar.gz", {200, "", false, true});  // headers, then nothing
  auto c = config({server.url("/stall.json")});
  c.http = impatient;
  const auto result = Updater::create(c)->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::HasSubstr("error sending request for url (" + server.url("/stall.json")));

  auto u = offered(tool->sign(key, package, "version:1.2.4"));
  u.http = impatient;
  // The package request is governed by its own min_rate rule rather than only the client's
  // options.
  u.min_rate = {1, std::chrono::seconds(1)};  // the package's own rate rule governs its stalls
  EXPECT_THAT(u.download().error(), ::testing::HasSubstr("error sending request for url"));
}

TEST_F(UpdaterDownload, a_body_beyond_its_limit_is_refused) {
  server.answer("/big", {200, std::string(2048, 'b')});
  // Per the field set below, the last initialiser is the body limit. A 2048-byte body against 1024
  // is refused; a limit of exactly 2048 accepts it.
  platform::HttpRequest request{server.url("/big"), {}, false, false, 1024};
  // Cleared because the loopback server speaks plain http and https-only requests would never
  // reach it.
  request.https_only = false;
  EXPECT_THAT(http->get(request).error(), ::testing::HasSubstr("the body is larger than 1024 bytes"));
  request.max_body = 2048;
  EXPECT_EQ(http->get(request)->body.size(), 2048u);
}

TEST_F(UpdaterDownload, a_body_of_unannounced_length_is_never_held_beyond_its_limit) {
  // Without a Content-Length the buffer grows as the body comes; it must not overshoot the
  // limit (a vector left to itself doubles past it), and an endless body stops at the limit.
  constexpr std::size_t kLimit = 1'000'000;
  server.answer("/exact", {.status = 200, .body = std::string(kLimit, 'x'), .unannounced = true});
  server.answer("/endless", {.status = 200, .body = "", .endless = true});
  platform::HttpRequest request{server.url("/exact"), {}, false, false, kLimit};
  request.https_only = false;
  const auto exact = http->get(request);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->body.size(), kLimit);
  // Capacity is checked as well as size: a body exactly at the limit must be accepted without the
  // buffer growing past it.
  EXPECT_LE(exact->body.capacity(), kLimit);
  request.url = server.url("/endless");
  // The endless body stops with the limit error instead of growing without bound.
  EXPECT_THAT(http->get(request).error(), ::testing::HasSubstr("the body is larger than 1000000 bytes"));
}

TEST_F(UpdaterDownload, only_https_is_asked_or_followed_unless_insecure_transport_is_allowed) {
  // The loopback host speaks plain http, so what https-only refuses never reaches it.
  server.answer("/p.tar.gz", {200, package});
  server.answer("/u.json", {200, manifest("1.2.4")});
  server.answer("/moved", {.status = 302, .body = "", .headers = {{"Location", server.url("/u.json")}}});
  // An https-only refusal happens before any request is sent, so the empty request log below
  // proves none reached the server.
  const std::string refused = "only https is allowed";

  auto strict_update = offered(tool->sign(key, package, "version:1.2.4"));
  strict_update.settings.dangerous_insecure_transport_protocol = false;
  EXPECT_THAT(strict_update.download().error(), ::testing::HasSubstr(refused));
  auto strict_config = config({server.url("/u.json")});
  strict_config.settings.dangerous_insecure_transport_protocol = false;
  EXPECT_THAT(Updater::create(strict_config)->check().error(), ::testing::HasSubstr(refused));
  // Built from an address alone, the request keeps its default https-only setting and is refused.
  platform::HttpRequest redirected{server.url("/moved")};
  EXPECT_THAT(http->get(redirected).error(), ::testing::HasSubstr(refused));
  EXPECT_TRUE(server.requests().empty());

  // Allowed, the same requests go through, redirect included.
  redirected.https_only = false;
  // With https-only off the 302 is followed, so both the redirecting path and its target appear in
  // the log.
  const auto followed = http->get(redirected);
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->status, 200);
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/moved", "/u.json"}));
}

TEST_F(UpdaterDownload, a_trickling_host_cannot_hold_the_manifest_past_its_deadline_nor_the_package_below_its_rate) {
  // Both would come whole in about 2 s at this pace; the limits give up well before.
  using namespace std::chrono_literals;
  const std::string small = "tiny package of forty bytes, signed....";
  // A 500 ms deadline covers the whole manifest request, and a rate of 1000 bytes per second
  // governs the package. The comment above puts the full transfers near 2 s at these paces, so
  // both limits end them first.
  server.answer("/u.json", {.status = 200,
                            .body = R"({"version": "1.2.3", "url": "https://h/p", "signature": "c2lnbmF0dXJl"})",
                            .trickle = 30ms});
  server.answer("/p.tar.gz", {.status = 200, .body = small, .trickle = 50ms});

  auto c = config({server.url("/u.json")});
  c.manifest_deadline = 500ms;
  c.package_min_rate = {1000, 1s};
  const auto checked = Updater::create(c)->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error(), ::testing::HasSubstr("error sending request for url (" + server.url("/u.json")));

  auto u = offered(tool->sign(key, small, "version:1.2.4"));
  u.min_rate = c.package_min_rate;
  const auto downloaded = u.download();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_THAT(downloaded.error(), ::testing::HasSubstr("error sending request for url (" + server.url("/p.tar.gz")));
}

TEST_F(UpdaterDownload, an_abort_ends_the_transfer_in_progress_and_refuses_later_ones) {
  server.answer("/stall", {200, "", true});
  platform::HttpRequest request{server.url("/stall")};
  request.https_only = false;
  // Stays empty unless the transfer thread writes a result, so a missing outcome is caught as well
  // as a wrong one.
  std::optional<Result<platform::HttpResponse>> outcome;
  std::thread transfer([&] { outcome = http->get(request); });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  http->abort();
  transfer.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_THAT(outcome->error(), ::testing::HasSubstr("the program is ending"));

  // After the abort the client refuses new requests without contacting the server, so the request
  // count stays at 1.
  server.answer("/later", {200, "{}"});
  request.url = server.url("/later");
  EXPECT_THAT(http->get(request).error(), ::testing::HasSubstr("the program is ending"));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrin
