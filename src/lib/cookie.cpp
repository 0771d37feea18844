/*
 * Parses one Set-Cookie text into a platform::Cookie for a response from a given host. After
 * refusing control characters, it splits the text at its first semicolon into the name/value pair
 * and the attributes, and reads the attributes left to right. Only then does it check Domain
 * coverage and the prefix rules, which depend on the final Secure, Domain and Path values. Case
 * folding and trimming are ASCII-only.
 */
#include "lib/cookie.h"

#include <algorithm>
#include <arpa/inet.h>
#include <limits>

namespace tavrin {
namespace {

// Limit on name and value together: a 4000-byte name with a 97-byte value (4097) is refused.
constexpr std::size_t kMaxNameValue = 4096;

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }
bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool is_ip_address(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Max-Age: an optional "-" then digits; anything else leaves the attribute unread.
std::optional<std::int64_t> parse_max_age(std::string_view v) {
  if (v.empty()) return std::nullopt;
  const bool negative = v.front() == '-';
  if (negative) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Any negative age, e.g. "-5", becomes 0, so the cookie is already expired.
  if (negative) return 0;  // already expired
  std::int64_t n = 0;
  for (char c : v) {
    const int d = c - '0';
    // Saturates instead of overflowing: the bound is tested before n*10+d, so a 30-digit age
    // yields the int64 maximum.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::numeric_limits<std::int64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Result<platform::Cookie> parse_set_cookie(std::string_view text, std::string_view request_host) {
  if (request_host.empty()) return fail("cookie: no host to set it for");
  // Tab is the only control character allowed, and DEL counts as one.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("cookie: control character in the text");

  const auto semicolon = text.find(';');
  const std::string_view pair = text.substr(0, semicolon);
  std::string_view attributes = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);

  platform::Cookie cookie;
  // Without '=', the whole pair is the value and the name stays empty: "abc" gives name "" and
  // value "abc".
  if (const auto eq = pair.find('='); eq == std::string_view::npos) {
    cookie.value = trim(pair);
  } else {
    cookie.name = trim(pair.substr(0, eq));
    cookie.value = trim(pair.substr(eq + 1));
  }
  if (cookie.name.empty() && cookie.value.empty()) return fail("cookie: neither name nor value");
  if (cookie.name.size() + cookie.value.size() > kMaxNameValue) return fail("cookie: name and value too long");
  // The prefix rules below look only at the name, so a nameless cookie with a prefixed value would
  // otherwise escape them.
  if (cookie.name.empty() && (istarts_with(cookie.value, "__Secure-") || istarts_with(cookie.value, "__Host-")))
    return fail("cookie: a nameless cookie may not look like a prefixed one");

  cookie.host = ascii_lower(request_host);
  bool domain_given = false;
  while (!attributes.empty()) {
    const auto next = attributes.find(';');
    std::string_view attribute = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view{} : attributes.substr(next + 1);
    // An attribute without '=', such as "Secure", is a bare key with an empty value; unknown keys
    // are ignored.
    std::string_view key = attribute, value;
    if (const auto eq = attribute.find('='); eq != std::string_view::npos) {
      key = attribute.substr(0, eq);
      value = trim(attribute.substr(eq + 1));
    }
    key = trim(key);
    // A later attribute of the same name replaces an earlier one.
    if (iequals(key, "max-age")) {
      if (auto age = parse_max_age(value)) cookie.max_age = age;
    } else if (iequals(key, "domain")) {
      // An empty Domain is skipped and leaves any earlier Domain in place.
      if (value.empty()) continue;
      if (value.front() == '.') value.remove_prefix(1);
      cookie.domain = ascii_lower(value);
      domain_given = !cookie.domain.empty();  // "Domain=." leaves the cookie host-only
    } else if (iequals(key, "path")) {
      // A missing or relative path falls back to "/", e.g. "Path=docs" gives "/".
      cookie.path = (value.empty() || value.front() != '/') ? "/" : std::string(value);
    } else if (iequals(key, "secure")) {
      cookie.secure = true;
    } else if (iequals(key, "httponly")) {
      cookie.http_only = true;
    } else if (iequals(key, "samesite")) {
      if (iequals(value, "strict")) cookie.same_site = "Strict";
      else if (iequals(value, "lax")) cookie.same_site = "Lax";
      else if (iequals(value, "none")) cookie.same_site = "None";
    }
  }

  if (domain_given) {
    const bool inside = cookie.host == cookie.domain ||
                        (!is_ip_address(cookie.host) && cookie.host.size() > cookie.domain.size() &&
                         cookie.host.ends_with("." + cookie.domain));
    if (!inside) return fail("cookie: Domain " + cookie.domain + " does not cover " + cookie.host);
  }
  // These run after all attributes, so Secure may appear anywhere in the text; prefixes match
  // case-insensitively.
  if (istarts_with(cookie.name, "__Secure-") && !cookie.secure)
    return fail("cookie: a __Secure- cookie must be Secure");
  if (istarts_with(cookie.name, "__Host-")) {
    if (!cookie.secure) return fail("cookie: a __Host- cookie must be Secure");
    if (domain_given) return fail("cookie: a __Host- cookie may not carry a Domain");
    if (cookie.path != "/") return fail("cookie: a __Host- cookie must have Path=/");
  }
  return cookie;
}

}  // namespace tavrin
