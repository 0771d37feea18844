/*
 * Checks parse_set_cookie, which turns one Set-Cookie header text and the request host into a
 * platform::Cookie or an error text. Accepted headers are compared field by field, showing that
 * the host is lowercased and that a Domain attribute is kept without its leading dot, only when it
 * equals or encloses the host. Prefixed names must follow their rules. A table-driven suite feeds
 * inputs that must be refused. The remaining tests pin attribute reading: names match in any case,
 * the last occurrence wins, and unreadable values are left unset.
 */
#include "lib/cookie.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin {
namespace {

TEST(SetCookie, the_verifier_cookie_reads_as_a_host_only_cookie) {
  // The host is passed in mixed case and comes back as tavrin.fr, so hosts are lowercased. With no
  // Domain attribute the domain stays empty, which is what makes the cookie host-only.
  const auto cookie = parse_set_cookie(
      "__Host-tavrin-app-verifier=abc_DEF-123; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=600", "Tavrin.FR");
  // ASSERT stops the test before *cookie is read from a failed result, and streaming error() shows
  // why it failed.
  ASSERT_TRUE(cookie) << cookie.error();
  EXPECT_EQ(*cookie, (platform::Cookie{.name = "__Host-tavrin-app-verifier",
                                       .value = "abc_DEF-123",
                                       .host = "tavrin.fr",
                                       .domain = "",
                                       .path = "/",
                                       .secure = true,
                                       .http_only = true,
                                       .same_site = "Lax",
                                       .max_age = 600}));
}

// One refused input: name labels the generated test, text is the header, and host is the request
// host it is judged against.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string host;
};

class SetCookieRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SetCookieRefused, gives_an_error) {
  const auto cookie = parse_set_cookie(GetParam().text, GetParam().host);
  // The result is checked as failed before error() is read, and only a non-empty message is
  // required, not its wording.
  ASSERT_FALSE(cookie);
  EXPECT_FALSE(cookie.error().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetCookieRefused,
    ::testing::Values(
        RefusedCase{"host_prefix_with_domain", "__Host-v=1; Domain=tavrin.fr; Path=/; Secure", "tavrin.fr"},
        RefusedCase{"host_prefix_any_case_with_domain", "__HOST-v=1; Domain=tavrin.fr; Path=/; Secure", "tavrin.fr"},
        RefusedCase{"host_prefix_not_secure", "__Host-v=1; Path=/", "tavrin.fr"},
        RefusedCase{"host_prefix_other_path", "__Host-v=1; Path=/app; Secure", "tavrin.fr"},
        RefusedCase{"secure_prefix_not_secure", "__Secure-v=1", "tavrin.fr"},
        RefusedCase{"nameless_value_looking_prefixed", "__Host-v; Secure; Path=/", "tavrin.fr"},
        RefusedCase{"domain_of_another_site", "a=b; Domain=evil.test", "tavrin.fr"},
        RefusedCase{"domain_sharing_only_a_suffix", "a=b; Domain=avrin.fr", "tavrin.fr"},
        RefusedCase{"domain_below_the_host", "a=b; Domain=www.tavrin.fr", "tavrin.fr"},
        RefusedCase{"domain_inside_an_ip_address", "a=b; Domain=0.0.1", "127.0.0.1"},
        RefusedCase{"localhost_domain_for_loopback_ip", "a=b; Domain=localhost", "127.0.0.1"},
        RefusedCase{"neither_name_nor_value", "=; Path=/", "tavrin.fr"},
        RefusedCase{"empty", "", "tavrin.fr"},
        RefusedCase{"control_character", "a=b\nSet-Cookie: c=d", "tavrin.fr"},
        RefusedCase{"no_host", "a=b", ""},
        RefusedCase{"too_long", "a=" + std::string(5000, 'x'), "tavrin.fr"}),
    [](const auto& info) { return std::string(info.param.name); });

// A leading dot is dropped and the domain is lowercased. A Domain naming a parent of the host is
// kept while host stays the request host.
TEST(SetCookie, a_domain_covers_the_host_and_its_subdomains) {
  const auto exact = parse_set_cookie("a=b; Domain=.Tavrin.fr", "tavrin.fr");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->domain, "tavrin.fr");
  const auto parent = parse_set_cookie("a=b; Domain=tavrin.fr", "app.tavrin.fr");
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_EQ(parent->domain, "tavrin.fr");
  EXPECT_EQ(parent->host, "app.tavrin.fr");
  // Nothing is left once the dot is removed, so the cookie is accepted as host-only rather than
  // refused.
  const auto dot_only = parse_set_cookie("a=b; Domain=.", "tavrin.fr");
  ASSERT_TRUE(dot_only) << dot_only.error();
  EXPECT_EQ(dot_only->domain, "");
}

TEST(SetCookie, attributes_are_read_case_insensitively_and_the_last_of_each_wins) {
  // Spaces around the name and value are trimmed, Max-Age ends at 20 because the second one wins,
  // STRICT is normalised to Strict, and unknown=1 is ignored without failing the parse.
  const auto cookie = parse_set_cookie(
      " id = 42 ;max-age=10; MAX-AGE=20; samesite=STRICT; path=/a; PATH=nope; SECURE; unknown=1; httponly", "h.test");
  ASSERT_TRUE(cookie) << cookie.error();
  EXPECT_EQ(cookie->name, "id");
  EXPECT_EQ(cookie->value, "42");
  EXPECT_EQ(cookie->max_age, 20);
  EXPECT_EQ(cookie->same_site, "Strict");
  EXPECT_EQ(cookie->path, "/");  // a path not starting with "/" gives the default
  EXPECT_TRUE(cookie->secure);
  EXPECT_TRUE(cookie->http_only);
}

TEST(SetCookie, unreadable_attribute_values_are_left_unread) {
  // Max-Age=ten and SameSite=sometimes are dropped instead of failing the cookie, and an Expires
  // attribute does not stop the parse.
  const auto cookie = parse_set_cookie("a=b; Max-Age=ten; SameSite=sometimes; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "h.test");
  ASSERT_TRUE(cookie) << cookie.error();
  EXPECT_EQ(cookie->max_age, std::nullopt);
  EXPECT_EQ(cookie->same_site, "");
  // A negative Max-Age is clamped to 0, and a value too large for int64 saturates at its maximum
  // instead of failing.
  EXPECT_EQ(parse_set_cookie("a=b; Max-Age=-5", "h.test")->max_age, 0);
  EXPECT_EQ(parse_set_cookie("a=b; Max-Age=99999999999999999999999", "h.test")->max_age,
            std::numeric_limits<std::int64_t>::max());
}

TEST(SetCookie, a_text_without_equals_is_a_nameless_value) {
  // With no '=' the whole first part becomes the value and the name stays empty, unlike "=" alone,
  // which the refused table rejects.
  const auto cookie = parse_set_cookie("token; Secure", "h.test");
  ASSERT_TRUE(cookie) << cookie.error();
  EXPECT_EQ(cookie->name, "");
  EXPECT_EQ(cookie->value, "token");
}

}  // namespace
}  // namespace tavrin
