#pragma once
// WHATWG URL Pattern, compiled once from a constructor string and matched many times.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tavrin {

struct Url;

// The component dictionary of the standard (URLPatternInit). An absent member is nullopt,
// which is not the same as an empty one: an absent component of a pattern becomes "*".
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
};

struct UrlPatternOptions {
  // Matches letters without regard to case (ASCII letters only: the component texts that are
  // matched are always ASCII once canonicalised).
  bool ignore_case = false;
};

// What one component matched: the canonical input text and its groups in pattern order. A group
// that took no part in the match (an optional group that was skipped) holds nullopt.
struct UrlPatternComponentResult {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

class UrlPattern {
 public:
  // Compiles a constructor string (for example "https://example.com/*"), optionally against a
  // base URL. The error holds a description of why the pattern does not compile.
  //
  // Custom regular expression groups such as "(\\d+)" are supported with the syntax of
  // JavaScript's "v" flag, except Unicode property escapes (\p{…}), string literals in classes
  // (\q{…}) and modifiers ("(?i:…)"), which are refused with an error naming them.
  static Result<UrlPattern> compile(std::string_view pattern, std::optional<std::string_view> base = std::nullopt);
  static Result<UrlPattern> compile(std::string_view pattern, std::optional<std::string_view> base,
                                    UrlPatternOptions options);
  // Compiles a component dictionary (its base_url, if any, supplies the components it omits).
  static Result<UrlPattern> compile(const UrlPatternInit& init, UrlPatternOptions options = {});

  // Splits a constructor string into its component patterns without compiling them, for callers
  // that adjust some components before compiling the dictionary.
  static Result<UrlPatternInit> parse_constructor_string(std::string_view pattern);

  // True when the URL text (parsed with the URL parser) matches every component.
  bool test(std::string_view url) const;
  bool test(std::string_view url, std::string_view base) const;
  // Matches an address already parsed (no allocation unless the pathname needs serialising).
  bool test(const Url& url) const;
  // Matches a component dictionary (canonicalised as the standard does for inputs); a
  // dictionary whose components do not canonicalise does not match.
  bool test(const UrlPatternInit& input) const;

  // The components and groups of a match, nullopt when the input does not match.
  std::optional<UrlPatternResult> exec(std::string_view url, std::optional<std::string_view> base = std::nullopt) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The canonical component patterns, for diagnostics and tests.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  // True when some component holds a custom regular expression group.
  bool has_regexp_groups() const;

  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  ~UrlPattern();

 private:
  struct Impl;
  explicit UrlPattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
