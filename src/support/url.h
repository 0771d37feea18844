#pragma once
// WHATWG URL Standard: parsing, serialising and the API setters (the latter are what URL
// patterns canonicalise with). Browsers and this parser agree on inputs where RFC 3986
// parsers do not, which matters because the web view judges the same addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct Url {
  std::string scheme;                 // lowercase, without ":"
  std::string username;               // percent-encoded as stored
  std::string password;
  std::optional<std::string> host;    // serialised host: domain (ASCII), IPv4 dotted, "[v6]", opaque; nullopt = null host
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::vector<std::string> path;      // path segments (special URLs and non-opaque paths)
  std::optional<std::string> opaque_path;  // set instead of `path` for URLs such as "mailto:a@b"
  std::optional<std::string> query;        // without "?"; nullopt = null query
  std::optional<std::string> fragment;     // without "#"

  // Parses `input` against an optional base. nullopt on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  std::string href() const;      // the URL serialiser
  std::string origin() const;    // ASCII serialisation of the origin, "null" for opaque origins
  std::string protocol() const;  // scheme + ":"
  std::string host_text() const;   // host and ":port" when a port is set (API "host")
  std::string hostname() const;    // host or "" (API "hostname")
  std::string port_text() const;   // "" or decimal port (API "port")
  std::string pathname() const;    // serialised path (API "pathname")
  std::string search() const;      // "" or "?" + query (API "search")
  std::string hash() const;        // "" or "#" + fragment (API "hash")
  bool is_special() const;
  bool has_credentials() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }

  // API setters with the standard's state overrides; each returns false when the
  // standard says the setter makes no change (the URL is left untouched then).
  // As in browsers, set_host keeps a new host even when the port after it is refused
  // ("example.com:99999"), and returns true then.
  bool set_href(std::string_view value);
  bool set_protocol(std::string_view value);
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);
  bool set_pathname(std::string_view value);
  bool set_search(std::string_view value);
  bool set_hash(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;
};

// The default port of a special scheme, nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Host to ASCII per UTS #46 (non-transitional), as the URL parser applies it. nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// Percent-encode sets of the standard, exposed for the form serialiser and URL patterns.
enum class PercentEncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };
std::string percent_encode(std::string_view input, PercentEncodeSet set, bool space_as_plus = false);
// Percent-decodes to bytes (no UTF-8 validation).
std::string percent_decode(std::string_view input);

}  // namespace tavrin
