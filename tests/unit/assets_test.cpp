/*
 * Checks how local pages are served from the compressed asset registry: path lookup with its
 * fallbacks, content types, the cross-origin header, and the page policy rewritten with per-load
 * nonces and script or style digests. Tests use either test_registry, a small hand-made registry
 * of brotli-compressed pages with fake digests, or embedded_assets, the shipped one.
 * CountingRandom makes nonces predictable by supplying successive integers as the 8 random bytes
 * behind each nonce, while system_random gives real randomness for tests that only compare two
 * loads. directives() splits a policy header back into a map, so tests compare sources without
 * depending on their spacing.
 */
#include "config/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/base64.h"
#include "support/crypto.h"

namespace tavrin {
namespace {

using platform::SchemeResponse;

// The policy the program ships, with the build's origin.
const std::string kShippedPolicy =
    std::string("default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; ") +
    "connect-src 'self' ipc: http://ipc.localhost " + build::kOrigin;

// Compresses text at quality 5 with a 22-bit window in text mode. The buffer starts at the
// encoder's worst-case size plus slack and is trimmed to the size actually written.
std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Random bytes that spell the given numbers, one per request of 8 bytes, in the machine's
// byte order; the nonces they make are therefore known.
struct CountingRandom {
  std::uint64_t next = 1;
  // Each call must ask for exactly 8 bytes; starting from 77, the first nonce made is 77 and the
  // second 78.
  Result<void> operator()(std::span<std::uint8_t> out) {
    EXPECT_EQ(out.size(), 8u);
    std::memcpy(out.data(), &next, sizeof next);
    ++next;
    return {};
  }
};

// Real random bytes, for tests that need two different nonces.
RandomSource system_random() {
  return [](std::span<std::uint8_t> out) { return random_bytes(out); };
}

// Returns the first header with exactly that name, or nullptr; the pointer refers into response,
// which must outlive it.
const std::string* header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Directive name -> sources, in the order written.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> map;
  std::size_t start = 0;
  // Directives are split at "; " and sources at single spaces, so a doubled space leaves an empty
  // source. The loop ends after the last part that has no separator.
  while (start <= policy.size()) {
    auto end = policy.find("; ", start);
    const std::string part = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (true) {
      const auto space = part.find(' ', at);
      pieces.push_back(part.substr(at, space == std::string::npos ? std::string::npos : space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    // A directive written twice is reported as a failure, and its later sources replace the
    // earlier ones in the map.
    EXPECT_FALSE(map.contains(pieces.front())) << "directive written twice: " << pieces.front();
    map[pieces.front()] = std::vector<std::string>(pieces.begin() + 1, pieces.end());
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return map;
}

// Returns the text between the first open and the next close after it, or empty when either is
// missing.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return {};
  return text.substr(start + open.size(), end - start - open.size());
}

// Digest expression of the page's first inline script: SHA-256 of the text between the tags,
// base64-encoded, which gives 8 + 44 + 1 = 53 characters.
std::string script_digest(const std::string& page) {
  return "'sha256-" + base64_encode(sha256(between(page, "<script>", "</script>"))) + "'";
}

// A registry shaped like the shipped one, with a few more assets to reach every fallback.
AssetRegistry test_registry() {
  // Each page has a style nonce placeholder and an inline script that calls its marker, so a test
  // can tell which page was served by finding the marker.
  const auto page = [](std::string_view marker) {
    return "<!doctype html><style nonce=\"__TAVRIN_STYLE_NONCE__\">b{}</style><p>" + std::string(marker) +
           "</p><script>" + std::string(marker) + "()</script>";
  };
  AssetRegistry registry;
  registry.pages["/index.html"] = brotli(page("start"));
  registry.pages["/update-pill.html"] = brotli(page("pill"));
  registry.pages["/docs/index.html"] = brotli(page("docs"));
  // A non-ASCII name stored as raw UTF-8 bytes; the tests reach it through its percent-encoded
  // form.
  registry.pages["/caf\xc3\xa9.html"] = brotli(page("cafe"));
  registry.pages["/app.css"] = brotli("body{color:red}");
  registry.page_hashes["/index.html"] = {{PageHash::Kind::Script, "'sha256-START='"}};
  registry.page_hashes["/update-pill.html"] = {{PageHash::Kind::Script, "'sha256-PILL='"}};
  // Empty digest lists for the other assets keep page_hashes keyed like pages.
  registry.page_hashes["/docs/index.html"] = {};
  registry.page_hashes["/caf\xc3\xa9.html"] = {};
  registry.page_hashes["/app.css"] = {};
  return registry;
}

TEST(ServeAppLocal, requests_are_answered_by_path_with_fallbacks_type_and_policy) {
  struct Case {
    const char* name;
    std::string uri;
    const char* page;  // marker of the page served
    const char* content_type;
    bool policy;
  };
  const std::vector<Case> cases = {
      {"bare_origin", "pages://localhost", "start", "text/html", true},
      {"origin_with_slash", "pages://localhost/", "start", "text/html", true},
      {"page_by_name", "pages://localhost/update-pill.html", "pill", "text/html", true},
      {"query_and_fragment_ignored", "pages://localhost/update-pill.html?version=2.0.0&notes=a%2Fb#top", "pill",
       "text/html", true},
      {"fragment_before_query", "pages://localhost/update-pill.html#x?y", "pill", "text/html", true},
      {"name_without_html", "pages://localhost/update-pill", "pill", "text/html", true},
      {"name_with_trailing_slash", "pages://localhost/update-pill.html/", "pill", "text/html", true},
      {"name_without_html_with_slash", "pages://localhost/update-pill/", "pill", "text/html", true},
      {"percent_encoded_name", "pages://localhost/%75pdate%2Dpill%2ehtml", "pill", "text/html", true},
      {"percent_encoded_utf8_name", "pages://localhost/caf%C3%A9", "cafe", "text/html", true},
      {"folder_index_fallback", "pages://localhost/docs", "docs", "text/html", true},
      {"double_leading_slash", "pages://localhost//update-pill.html", "pill", "text/html", true},
      // An http form is a network address, not the local pages: it is outside the origin.
      {"http_form_of_origin", "http://pages.localhost/update-pill.html", "start", "text/html", true},
      {"unknown_path_gets_start_page", "pages://localhost/dashboard", "start", "text/html", true},
      {"unknown_css_path_labelled_css", "pages://localhost/styles/missing.css", "start", "text/css", true},
      {"unknown_png_path_labelled_png", "pages://localhost/logo.PNG", "start", "image/png", true},
      {"non_page_asset_has_no_policy", "pages://localhost/app.css", "color:red", "text/css", false},
      {"uri_outside_origin", "https://tavrin.fr/update-pill.html", "start", "text/html", true},
      {"other_scheme_same_host", "ipc://localhost/update-pill.html", "start", "text/html", true},
      {"malformed_escapes", "pages://localhost/%zz%4%", "start", "text/html", true},
      {"escaped_nul", "pages://localhost/update-pill%00.html", "start", "text/html", true},
      {"non_utf8_escapes", "pages://localhost/%FF%FE%C3", "start", "text/html", true},
      {"raw_non_utf8_bytes", "pages://localhost/\xff\xc0\x80.html", "start", "text/html", true},
      {"overlong_path", "pages://localhost/" + std::string(200000, 'a') + "/" + std::string(1000, '%'), "start",
       "text/html", true},
      {"dot_segments_not_resolved", "pages://localhost/docs/../update-pill.html", "start", "text/html", true},
  };
  const AssetRegistry registry = test_registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = serve_app_local(registry, kShippedPolicy, c.uri, "pages://localhost", CountingRandom{});
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_NE(response.body.find(c.page), std::string::npos) << response.body;
    ASSERT_NE(header(response, "Content-Type"), nullptr);
    // The type follows the requested extension even when the start page is served, matched without
    // case, as .PNG shows.
    EXPECT_EQ(*header(response, "Content-Type"), c.content_type);
    ASSERT_NE(header(response, "Access-Control-Allow-Origin"), nullptr);
    // The cross-origin header echoes the origin passed to serve_app_local.
    EXPECT_EQ(*header(response, "Access-Control-Allow-Origin"), "pages://localhost");
    // Only HTML pages get a policy; the stylesheet is sent without one.
    EXPECT_EQ(header(response, "Content-Security-Policy") != nullptr, c.policy);
  }
}

TEST(ServeAppLocal, start_page_is_sent_with_its_digest_and_a_nonce_matching_its_style) {
  const AssetRegistry registry = embedded_assets();
  // CountingRandom{77} makes the style nonce 77, so the header and the style tag can be checked
  // for the exact value.
  const auto response = serve_app_local(registry, kShippedPolicy, "pages://localhost/index.html",
                                        "pages://localhost", CountingRandom{77});
  ASSERT_EQ(response.status, 200) << response.body;
  ASSERT_NE(header(response, "Content-Security-Policy"), nullptr);
  const auto policy = directives(*header(response, "Content-Security-Policy"));

  // The four directives of the shipped policy remain, each keeping its sources in order:
  // script-src gains the page's digest at the end and style-src its nonce.
  ASSERT_EQ(policy.size(), 4u);
  EXPECT_EQ(policy.at("default-src"), (std::vector<std::string>{"'self'"}));
  // The digest in the header is the digest of the script the page actually carries.
  EXPECT_EQ(policy.at("script-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", script_digest(response.body)}));
  EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-77'"}));
  EXPECT_EQ(policy.at("connect-src"),
            (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost", build::kOrigin}));
  EXPECT_NE(response.body.find("<style nonce=\"77\">"), std::string::npos);
  for (std::string_view placeholder : {"__TAVRIN_STYLE_NONCE__", "__TAVRIN_SCRIPT_NONCE__", "__TAVRIN_ORIGIN__"}) {
    EXPECT_EQ(response.body.find(placeholder), std::string::npos) << placeholder;
  }
}

TEST(ServeAppLocal, every_page_holds_self_once_per_directive_under_the_shipped_policy) {
  const AssetRegistry registry = embedded_assets();
  ASSERT_FALSE(registry.pages.empty());
  for (const auto& [path, stored] : registry.pages) {
    SCOPED_TRACE(path);
    const auto response =
        serve_app_local(registry, kShippedPolicy, "pages://localhost" + path, "pages://localhost", system_random());
    ASSERT_EQ(response.status, 200);
    ASSERT_NE(header(response, "Content-Security-Policy"), nullptr);
    for (const auto& [name, sources] : directives(*header(response, "Content-Security-Policy"))) {
      // Adding nonces and digests must never repeat 'self' in any directive of any shipped page.
      EXPECT_EQ(std::count(sources.begin(), sources.end(), "'self'"), 1) << name;
    }
  }
}

// Uses real randomness: once the nonce is masked, two loads must match in both body and policy.
TEST(ServeAppLocal, two_loads_of_a_page_differ_only_by_the_nonce) {
  const AssetRegistry registry = embedded_assets();
  const auto first = serve_app_local(registry, kShippedPolicy, "pages://localhost/", "pages://localhost", system_random());
  const auto second = serve_app_local(registry, kShippedPolicy, "pages://localhost/", "pages://localhost", system_random());
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);

  const auto nonce_of = [](const SchemeResponse& r) { return between(r.body, "<style nonce=\"", "\""); };
  const std::string nonce1 = nonce_of(first);
  const std::string nonce2 = nonce_of(second);
  ASSERT_FALSE(nonce1.empty());
  ASSERT_NE(nonce1, nonce2);
  for (std::string_view nonce : {nonce1, nonce2}) {
    // A nonce is a plain decimal number with no leading zero, as printing an unsigned integer
    // gives.
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string_view::npos);
    EXPECT_TRUE(nonce == "0" || nonce.front() != '0');
  }

  // Replaces every occurrence of the nonce with N so the rest of the text can be compared.
  const auto without_nonce = [](const std::string& text, const std::string& nonce) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(nonce); at != std::string::npos; at = text.find(nonce, from)) {
      out.append(text, from, at - from).append("N");
      from = at + nonce.size();
    }
    return out.append(text, from);
  };
  EXPECT_EQ(without_nonce(first.body, nonce1), without_nonce(second.body, nonce2));
  EXPECT_EQ(directives(without_nonce(*header(first, "Content-Security-Policy"), nonce1)),
            directives(without_nonce(*header(second, "Content-Security-Policy"), nonce2)));
  // The policy must quote the same nonce the body uses.
  EXPECT_NE(header(first, "Content-Security-Policy")->find("'nonce-" + nonce1 + "'"), std::string::npos);
}

TEST(ServeAppLocal, nonces_are_made_per_placeholder_in_order_and_added_after_self) {
  AssetRegistry registry;
  registry.pages["/index.html"] = brotli(
      "<style nonce=\"__TAVRIN_STYLE_NONCE__\"></style><script nonce=\"__TAVRIN_SCRIPT_NONCE__\"></script>"
      "<style nonce=\"__TAVRIN_STYLE_NONCE__\"></style>");
  registry.global_hashes = {{PageHash::Kind::Style, "'sha256-G='"}};
  // One global style digest and one script and one style digest of the page's own, to show where
  // each kind lands.
  registry.page_hashes["/index.html"] = {{PageHash::Kind::Script, "'sha256-A='"}, {PageHash::Kind::Style, "'sha256-B='"}};

  // No script-src at all, and a repeated style-src whose later form wins.
  const auto response = serve_app_local(registry, "default-src 'none'; style-src 'x'; style-src 'self' 'y'",
                                        "pages://localhost/", "null", CountingRandom{0});
  ASSERT_EQ(response.status, 200) << response.body;
  // Script placeholders are replaced first, then style ones; each from its own 8 bytes.
  EXPECT_EQ(response.body, "<style nonce=\"1\"></style><script nonce=\"0\"></script><style nonce=\"2\"></style>");
  const auto policy = directives(*header(response, "Content-Security-Policy"));
  EXPECT_EQ(policy.at("default-src"), (std::vector<std::string>{"'none'"}));
  // With no script-src in the input, one is made: 'self' first, then the nonce, then the page's
  // script digest.
  EXPECT_EQ(policy.at("script-src"), (std::vector<std::string>{"'self'", "'nonce-0'", "'sha256-A='"}));
  // The later style-src form is the one kept. 'self' and 'y' stay first, the two style nonces
  // follow in body order, then the global digest and last the page's own.
  EXPECT_EQ(policy.at("style-src"),
            (std::vector<std::string>{"'self'", "'y'", "'nonce-1'", "'nonce-2'", "'sha256-G='", "'sha256-B='"}));
  // The origin is copied as given, even the text null.
  EXPECT_EQ(*header(response, "Access-Control-Allow-Origin"), "null");
}

TEST(ServeAppLocal, nonce_is_the_eight_bytes_as_a_native_unsigned_integer_in_decimal) {
  AssetRegistry registry;
  registry.pages["/index.html"] = brotli("<style nonce=\"__TAVRIN_STYLE_NONCE__\"></style>");
  // 0, 10, a value with distinct bytes and the largest 64-bit value, 18446744073709551615, must
  // all print unchanged in decimal, showing the bytes are read back in native order.
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{0x0102030405060708},
                                    std::uint64_t{18446744073709551615u}}) {
    SCOPED_TRACE(value);
    const auto response = serve_app_local(registry, "style-src 'self'", "pages://localhost/", "pages://localhost",
                                          CountingRandom{value});
    EXPECT_EQ(response.body, "<style nonce=\"" + std::to_string(value) + "\"></style>");
    // A policy without digests gets only the nonce, after 'self'.
    EXPECT_EQ(*header(response, "Content-Security-Policy"), "style-src 'self' 'nonce-" + std::to_string(value) + "'");
  }
}

TEST(ServeAppLocal, a_directive_without_nonce_or_digest_is_left_as_written) {
  AssetRegistry registry;
  registry.pages["/index.html"] = brotli("<p>plain</p>");
  const auto response = serve_app_local(registry, " script-src  'unsafe-eval' ;style-src https://a", "pages://localhost",
                                        "pages://localhost", CountingRandom{});
  ASSERT_EQ(response.status, 200);
  // Sources are split at every single space, so a doubled space survives as an empty source.
  EXPECT_EQ(*header(response, "Content-Security-Policy"), "script-src  'unsafe-eval'; style-src https://a");
}

TEST(ServeAppLocal, page_is_sent_as_stored_without_a_policy_or_when_modification_is_disabled) {
  const AssetRegistry registry = test_registry();
  const auto no_policy = serve_app_local(registry, std::nullopt, "pages://localhost/", "pages://localhost", CountingRandom{});
  EXPECT_EQ(no_policy.status, 200);
  EXPECT_EQ(header(no_policy, "Content-Security-Policy"), nullptr);
  // Without a policy the body equals the decompressed stored page, placeholders included.
  EXPECT_EQ(no_policy.body, *registry.fetch_asset("/index.html"));

  const auto all_kept =
      serve_app_local(registry, kShippedPolicy, "pages://localhost/", "pages://localhost", CountingRandom{}, true);
  EXPECT_EQ(*header(all_kept, "Content-Security-Policy"), kShippedPolicy);
  EXPECT_NE(all_kept.body.find("__TAVRIN_STYLE_NONCE__"), std::string::npos);

  const auto style_kept = serve_app_local(registry, kShippedPolicy, "pages://localhost/", "pages://localhost",
                                          CountingRandom{5}, std::vector<std::string>{"style-src"});
  const auto policy = directives(*header(style_kept, "Content-Security-Policy"));
  EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(policy.at("script-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'", "'sha256-START='"}));
}

TEST(ServeAppLocal, failing_random_source_delivers_no_page) {
  const AssetRegistry registry = embedded_assets();
  int calls = 0;
  const RandomSource broken = [&](std::span<std::uint8_t>) -> Result<void> {
    ++calls;
    return fail("entropy pool unavailable");
  };
  const auto response = serve_app_local(registry, kShippedPolicy, "pages://localhost/", "pages://localhost", broken);
  // Exactly one request is made: the first failure stops serving, and the page is replaced by a
  // 500 plain-text error with no policy.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "failed to get random bytes");
  EXPECT_EQ(*header(response, "Content-Type"), "text/plain");
  EXPECT_EQ(header(response, "Content-Security-Policy"), nullptr);
}

TEST(ServeAppLocal, registry_without_start_page_answers_asset_not_found) {
  AssetRegistry registry = test_registry();
  registry.pages.erase("/index.html");
  const auto response =
      serve_app_local(registry, kShippedPolicy, "pages://localhost/nowhere/?q=1", "pages://localhost", CountingRandom{});
  EXPECT_EQ(response.status, 500);
  // The reported path loses its leading slash, trailing slash and query, so /nowhere/?q=1 reports
  // nowhere.
  EXPECT_EQ(response.body, "asset not found: nowhere");
  EXPECT_EQ(*header(response, "Content-Type"), "text/plain");
  EXPECT_EQ(*header(response, "Access-Control-Allow-Origin"), "pages://localhost");
}

TEST(ServeAppLocal, stream_that_does_not_decode_counts_as_missing_and_lookup_goes_on) {
  AssetRegistry registry = test_registry();
  registry.pages["/broken.html"] = "not a brotli stream";
  const std::string valid = registry.pages["/update-pill.html"];
  registry.pages["/truncated.html"] = valid.substr(0, valid.size() / 2);
  registry.pages["/trailing.html"] = valid + "x";
  for (const char* name : {"broken", "truncated", "trailing"}) {
    SCOPED_TRACE(name);
    // Garbage, a stream cut in half and a valid stream with a trailing byte all fail to decode, so
    // fetch_asset reports them missing.
    EXPECT_EQ(registry.fetch_asset("/" + std::string(name) + ".html"), std::nullopt);
    const auto response = serve_app_local(registry, kShippedPolicy, "pages://localhost/" + std::string(name),
                                          "pages://localhost", CountingRandom{});
    // The lookup then falls through to the start page, found by its start() call.
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("start()"), std::string::npos);
  }
}

TEST(ServeAppLocal, origin_that_cannot_be_a_header_value_gets_an_error_without_it) {
  const auto response = serve_app_local(test_registry(), kShippedPolicy, "pages://localhost/",
                                        "pages://localhost\r\nSet-Cookie: a=b", CountingRandom{});
  // An origin containing a line break cannot be a header value, so the answer is a 500 with
  // neither the cross-origin header nor the page.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(response.body.find("start()"), std::string::npos);
}

TEST(AssetRegistry, fetch_asset_matches_keys_byte_for_byte) {
  const AssetRegistry registry = test_registry();
  ASSERT_TRUE(registry.fetch_asset("/update-pill.html").has_value());
  EXPECT_NE(registry.fetch_asset("/update-pill.html")->find("pill()"), std::string::npos);
  // Keys that differ by case, lack the slash, carry a trailing space, lack the extension or are
  // empty all miss.
  for (const char* key : {"update-pill.html", "/UPDATE-PILL.html", "/update-pill.html ", "/update-pill", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(registry.fetch_asset(key), std::nullopt);
  }
}

TEST(AssetRegistry, asset_hashes_lists_global_entries_then_the_pages_own) {
  AssetRegistry registry = test_registry();
  registry.global_hashes = {{PageHash::Kind::Style, "'sha256-G='"}};
  EXPECT_EQ(registry.asset_hashes("/index.html"),
            (std::vector<PageHash>{{PageHash::Kind::Style, "'sha256-G='"}, {PageHash::Kind::Script, "'sha256-START='"}}));
  // A page with no entry of its own still gets the global digests.
  EXPECT_EQ(registry.asset_hashes("/absent.html"), (std::vector<PageHash>{{PageHash::Kind::Style, "'sha256-G='"}}));
}

TEST(EmbeddedAssets, pages_carry_the_build_origin_and_one_script_digest_each) {
  const AssetRegistry registry = embedded_assets();
  ASSERT_TRUE(registry.pages.contains("/index.html"));
  EXPECT_TRUE(registry.global_hashes.empty());
  ASSERT_EQ(registry.page_hashes.size(), registry.pages.size());
  for (const auto& [path, stored] : registry.pages) {
    SCOPED_TRACE(path);
    const auto page = registry.fetch_asset(path);
    ASSERT_TRUE(page.has_value());
    // The stored form must be smaller than the decoded page, so every shipped page is really
    // compressed.
    EXPECT_LT(stored.size(), page->size());
    const auto& hashes = registry.page_hashes.at(path);
    // Each page must carry exactly one digest, of kind Script, 53 characters long and equal to the
    // digest of its own inline script.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, PageHash::Kind::Script);
    EXPECT_EQ(hashes[0].expression.size(), 53u);
    EXPECT_EQ(hashes[0].expression, script_digest(*page));
    // Shipped scripts are allowed by digest, so no script nonce placeholder may remain, while the
    // style placeholder must be there.
    EXPECT_EQ(page->find("__TAVRIN_SCRIPT_NONCE__"), std::string::npos);
    EXPECT_NE(page->find("<style nonce=\"__TAVRIN_STYLE_NONCE__\">"), std::string::npos);
  }
  const auto start = *registry.fetch_asset("/index.html");
  // The start page's script has the build origin written into it as a constant.
  EXPECT_NE(start.find(std::string("const ORIGIN = \"") + build::kOrigin + "\";"), std::string::npos);
}

TEST(EmbeddedAssets, pill_page_holds_its_controls_texts_and_commands) {
  const auto page = embedded_assets().fetch_asset("/update-pill.html");
  ASSERT_TRUE(page.has_value());
  // Exact texts (U+00D7, U+2026, U+2019 included), ids the script looks up, and the four commands.
  for (const char* piece :
       {"<html lang=\"fr\">", "<title>Mise à jour Tavrin</title>",
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\" />",
        "<div class=\"pill\" role=\"status\" aria-live=\"polite\">",
        "<span id=\"label\" class=\"label\">Mise à jour Tavrin prête</span>",
        "<button id=\"restart\" class=\"btn-restart\" type=\"button\">Mettre à jour</button>",
        "<button id=\"notes\" class=\"btn-notes\" type=\"button\">Nouveautés</button>",
        "<button id=\"close\" class=\"btn-close\" type=\"button\" aria-label=\"Masquer\">\u00d7</button>",
        "Tavrin ${info.version} est prêt", "\"Installation\u2026\"", "\"Réessayer\"",
        "`Échec mise à jour ${currentVersion}`", "\"Échec de l\u2019installation\"", "\"get_pending_update\"",
        "\"install_pending_update\"", "\"open_update_notes\"", "\"dismiss_update_pill\"", "\"Escape\"",
        "prefers-reduced-motion: reduce", "prefers-color-scheme: dark", "background: transparent;"}) {
    // Each piece is searched for verbatim, so any change of wording, id or command name in the
    // page fails here.
    EXPECT_NE(page->find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace tavrin
