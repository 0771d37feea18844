/*
 * Runs the URL parser, its setters and its host-to-ASCII conversion against the shared
 * web-platform JSON test files and against hand-written cases. Each data file is read through
 * load_wpt, which first rewrites lone surrogate escapes so the JSON reader accepts the text. Each
 * conformance test collects its failing rows in a map keyed by the row's inputs. It then passes
 * the map to expect_only_known_failures, which requires the failures to equal a listed set of
 * known differences exactly. The parameterised setter cases and the tests after them pin single
 * behaviours: setter results and href round-trips, stored fields, percent-encoding sets,
 * percent-decoding, and domain_to_ascii in lenient and strict modes.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using nlohmann::json;

// Browsers see the rows as JavaScript strings, where a lone surrogate (written as a \u escape)
// becomes U+FFFD on its way into the URL parser. The JSON reader refuses lone surrogates, so
// they are replaced in the text first.
std::string replace_lone_surrogates(const std::string& text) {
  const auto surrogate_at = [&](std::size_t i, char low, char high) {
    return i + 6 <= text.size() && text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
           std::tolower(static_cast<unsigned char>(text[i + 3])) >= low &&
           std::tolower(static_cast<unsigned char>(text[i + 3])) <= high;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
      out.append(text, i, 12);
      i += 12;
    } else if (surrogate_at(i, '8', 'f')) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(text, i, 2);  // any other escape, including an escaped backslash
      i += 2;
    }
  }
  return out;
}

// A file that cannot be opened is reported as a failure and returns an empty array. The calling
// test then runs with no rows, and its count or known-difference checks report the gap.
json load_wpt(const std::string& name) {
  const std::string path = std::string(TAVRIN_WPT_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return json::array();
  }
  std::ostringstream text;
  text << in.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

// Rows whose expected result this parser cannot give, each with its reason. The tests below
// require every other row to pass and every row listed here to still fail, so the list can
// neither hide a regression nor outlive a fix. The data follows the IDNA mapping table of
// Unicode 17; ICU 72 (Debian 12) carries the table of Unicode 15.0.
const std::string kOldTableDisallows =
    "ICU 72's Unicode 15.0 IDNA table disallows this code point; the Unicode 16 table ";

// Key: input, then "|" and the base ("" when there is none).
const std::map<std::string, std::string> kUrlKnownDifferences = {};

// Keyed by the toascii row's input alone. Only the keys are checked by expect_only_known_failures;
// the reason strings serve as documentation of each difference.
const std::map<std::string, std::string> kToAsciiKnownDifferences = {
    {"look\u180Eout.net", "U+180E: " + kOldTableDisallows + "ignores it"},
    {"look\u206Bout.net", "U+206B: " + kOldTableDisallows + "ignores it"},
    {"\u04C0.com", "U+04C0: " + kOldTableDisallows + "maps it to U+04CF"},
    {"\u2183.com", "U+2183: " + kOldTableDisallows + "maps it to U+2184"},
    {"\U0002F868.com", "U+2F868: " + kOldTableDisallows + "maps it to U+36FC"},
};

// IdnaTestV2 rows, grouped by the code point ICU 72's older table refuses.
const std::string kIdnaGeorgianCapitalReason =
    "Georgian capital letters (U+10A0-U+10C5): " + kOldTableDisallows + "maps them to U+2D00-U+2D25";
const std::string kIdnaNewlyMappedReason =
    "U+04C0, U+115F, U+1160, U+17B4, U+1D175, U+2132, U+2183, U+2F868-U+2F9BF or U+FFA0: " + kOldTableDisallows +
    "maps or ignores it";
const std::string kIdnaUnassignedReason =
    "U+32931 or U+32B9A (CJK Extension J) is assigned in Unicode 17, after ICU 72's Unicode 15.0";
// Each entry must equal a row's input byte for byte, because the map built from these arrays is
// looked up with the input as key.
const char* const kIdnaGeorgianCapitalRows[] = {
    "\u2260\u1899\u226F.\uC1A3-\u1874\u10A0",
    "=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0",
    "SS.\U000102F3\u10AC\u0FB8",
    "SS\u3002\U000102F3\u10AC\u0FB8",
    "SS\uAAF6\u18A5.\u22B6\u10C1\u10B6",
    "SS\uFF61\U000102F3\u10AC\u0FB8",
    "Ss.\U000102F3\u10AC\u0FB8",
    "Ss\u3002\U000102F3\u10AC\u0FB8",
    "Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16",
    "Ss\uFF61\U000102F3\u10AC\u0FB8",
    "\u00DF\u3002\U000102F3\u10AC\u0FB8",
    "\u00DF\uFF61\U000102F3\u10AC\u0FB8",
    "\u03A3\u10C5.\u075A",
    "\u03A3\u10C5\u3002\u075A",
    "\u03C2\u10C5\u3002\u075A",
    "\u08BB.\u10A3\U0001E012",
    "\u10A1\u755D.<\u0338",
    "\u10A1\u755D.\u226E",
    "\u10B5.\u06F0<\u0338SS\u0745",
    "\u10B5.\u06F0<\u0338Ss\u0745",
    "\u10B5.\u06F0\u226ESS\u0745",
    "\u10B5.\u06F0\u226ESs\u0745",
    "\u10B5\u3002\u06F0<\u0338SS\u0745",
    "\u10B5\u3002\u06F0<\u0338Ss\u0745",
    "\u10B5\u3002\u06F0<\u0338\u00DF\u0745",
    "\u10B5\u3002\u06F0\u226ESS\u0745",
    "\u10B5\u3002\u06F0\u226ESs\u0745",
    "\u10B5\u3002\u06F0\u226E\u00DF\u0745",
    "\u10B6\u0366.",
    "\u10BA.\u03A3",
    "\u10BA.\u03C2",
    "\u10BA.\u03C3",
    "\u10BA\U000102F8.5\uD7F6\u103A",
    "\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A",
    "\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A",
    "\u10C1\u10B16\u0318.SS\u1B03",
    "\u10C1\u10B16\u0318\u3002SS\u1B03",
    "\u10C1\u10B16\u0318\u3002\u00DF\u1B03",
    "\u10C1\u2D116\u0318.Ss\u1B03",
    "\u10C1\u2D116\u0318\u3002Ss\u1B03",
    "\u3002\u3002\u10A3>\u0338",
    "\u3002\u3002\u10A3\u226F",
    "\u650C\uABED.\u1896-\u10B8",
    "\U00010A57.\u10A9\u10B5",
    "\U00010A57.\u10A9\u2D15",
    "\U0001E903.\u1844\u10AE",
    "\U0001E903\U000E016E.\u1844\u10AE",
    "\U0001E903\U000E016E\uFF0E\u1844\u10AE",
    "\U0001E925.\u1844\u10AE",
    "\U0001E925\U000E016E.\u1844\u10AE",
    "\U0001E925\U000E016E\uFF0E\u1844\u10AE",
    "\U0001F0B4\u10AB.<\u0338",
    "\U0001F0B4\u10AB.\u226E",
};
// These rows share one reason and are merged into the same map as the other two arrays.
const char* const kIdnaNewlyMappedRows[] = {
    "\u06B9.\u1873\u115F",
    "\u06B9\uFF0E\u1873\u115F",
    "\u17B4.\u110D\u1170\u11AE-",
    "\u17B4.\uCB87-",
    "\u2132\u17D2.=\u0338",
    "\u2132\u17D2.\u2260",
    "\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-",
    "\uA846\u3002\u2183\u0FB5\uB1AE-",
    "\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC",
    "\uA9D0\u04C0\u1BAA\u08F6.\uB235",
    "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC",
    "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235",
    "\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
    "\U0001D175\u30029\U0001E008\u4B3A1.",
    "\U0001F57C.\u1160",
    "\U0001F57C\uFF0E\uFFA0",
};
const char* const kIdnaUnassignedRows[] = {
    "\U0003293120.\u97F3.\uA8661.",
    "\U00032B9A9\uA369\u17D3.SS",
    "\U00032B9A9\uA369\u17D3.ss",
};

// Merges the three row arrays into one map from input to reason. emplace keeps the first reason if
// an input appears in two arrays, so the map's size counts distinct inputs.
std::map<std::string, std::string> idna_known_differences() {
  std::map<std::string, std::string> known;
  const auto add = [&](const auto& rows, const std::string& reason) {
    for (const char* row : rows) known.emplace(row, reason);
  };
  add(kIdnaGeorgianCapitalRows, kIdnaGeorgianCapitalReason);
  add(kIdnaNewlyMappedRows, kIdnaNewlyMappedReason);
  add(kIdnaUnassignedRows, kIdnaUnassignedReason);
  return known;
}

// Writes a string as a JSON string literal, so quotes and control characters in failure messages
// stay visible and unambiguous.
std::string quoted(const std::string& s) { return json(s).dump(); }

// Compares the rows' outcomes with the known differences; one message names every row that
// failed unexpectedly and every listed row that now passes.
void expect_only_known_failures(const std::map<std::string, std::string>& failures,
                                const std::map<std::string, std::string>& known, std::size_t rows) {
  // Both directions are checked in one message. A failing row missing from known is an unexpected
  // failure, and a listed row that no longer fails is flagged for removal.
  std::ostringstream unexpected;
  for (const auto& [key, why] : failures) {
    if (!known.contains(key)) unexpected << "  FAILS " << quoted(key) << ": " << why << "\n";
  }
  for (const auto& [key, reason] : known) {
    if (!failures.contains(key)) unexpected << "  NOW PASSES (remove from known differences) " << quoted(key) << "\n";
  }
  EXPECT_TRUE(unexpected.str().empty()) << unexpected.str();
  // Equal key sets imply equal sizes, so this adds the passing count to the output rather than a
  // new condition.
  EXPECT_EQ(rows - failures.size(), rows - known.size()) << "rows passing out of " << rows;
}

// The outcome of one urltestdata row: empty when the row passes, otherwise what differs.
std::string check_url_row(const json& row) {
  // A row with a base parses the base first and resolves the input against it. A base that fails
  // to parse is reported as its own difference.
  const std::string input = row.at("input");
  std::optional<Url> url;
  if (row.at("base").is_null()) {
    url = Url::parse(input);
  } else {
    const auto base = Url::parse(row.at("base").get<std::string>());
    if (!base) return "base does not parse";
    url = Url::parse(input, &*base);
  }
  // A row marked failure passes only when parsing fails; its expected fields are not read.
  if (row.contains("failure")) return url ? "parsed as " + quoted(url->href()) + ", expected failure" : "";
  if (!url) return "failed to parse";
  std::string diff;
  // Only the fields a row gives are compared. Every mismatch is appended, so one message lists
  // them all.
  const auto check = [&](const char* key, const std::string& got) {
    if (row.contains(key) && row.at(key).get<std::string>() != got) {
      diff += std::string(key) + " is " + quoted(got) + ", expected " + row.at(key).dump() + "; ";
    }
  };
  check("href", url->href());
  check("origin", url->origin());
  check("protocol", url->protocol());
  check("username", url->username);
  check("password", url->password);
  check("host", url->host_text());
  check("hostname", url->hostname());
  check("port", url->port_text());
  check("pathname", url->pathname());
  check("search", url->search());
  check("hash", url->hash());
  // A serialised URL reads back as itself.
  const auto again = Url::parse(url->href());
  // An href that fails to parse again, or reads back differently, shows the serialiser writing
  // something the parser would read another way.
  if (!again) {
    diff += "href does not parse again; ";
  } else if (again->href() != url->href()) {
    diff += "href parses again as " + quoted(again->href()) + "; ";
  }
  return diff;
}

TEST(UrlTestData, every_row_matches_except_the_known_differences) {
  const json data = load_wpt("urltestdata.json");
  std::map<std::string, std::string> failures;
  std::size_t rows = 0;
  for (const json& row : data) {
    if (!row.is_object()) continue;  // comments
    ++rows;
    // The key joins input and base with "|", using "" when there is no base, matching the key form
    // of kUrlKnownDifferences.
    const std::string base = row.at("base").is_null() ? "" : row.at("base").get<std::string>();
    if (std::string diff = check_url_row(row); !diff.empty()) {
      failures[row.at("input").get<std::string>() + "|" + base] = diff;
    }
  }
  // The floor stops a truncated or wrong data file from passing quietly with few rows.
  EXPECT_GT(rows, 800u);
  expect_only_known_failures(failures, kUrlKnownDifferences, rows);
}

// The host parser through the URL parser and through both host setters, as browsers are tested.
TEST(UrlToAscii, every_row_matches_except_the_known_differences) {
  const json data = load_wpt("toascii.json");
  std::map<std::string, std::string> failures;
  std::size_t rows = 0;
  for (const json& row : data) {
    if (!row.is_object()) continue;
    ++rows;
    const std::string input = row.at("input");
    // A null output means the host must be refused everywhere it is tried.
    const bool fails = row.at("output").is_null();
    const std::string expected = fails ? "" : row.at("output").get<std::string>();
    std::string diff;

    // Putting the input in the host of an https URL runs it through the special-scheme host
    // parser.
    const auto url = Url::parse("https://" + input + "/x");
    if (fails && url) diff += "parsed to host " + quoted(url->host_text()) + "; ";
    if (!fails && !url) diff += "URL failed to parse; ";
    if (!fails && url && url->host_text() != expected) diff += "host is " + quoted(url->host_text()) + "; ";

    // Each setter starts from a fresh URL whose host is x. A refused value must leave x in place,
    // so the expected host is x when the row fails.
    Url by_host = *Url::parse("https://x/x");
    by_host.set_host(input);
    if (by_host.host_text() != (fails ? "x" : expected)) diff += "host setter gave " + quoted(by_host.host_text()) + "; ";
    Url by_hostname = *Url::parse("https://x/x");
    by_hostname.set_hostname(input);
    // set_hostname is read back through hostname(), and set_host through host_text(); the two
    // getters differ when a port is present.
    if (by_hostname.hostname() != (fails ? "x" : expected)) {
      diff += "hostname setter gave " + quoted(by_hostname.hostname()) + "; ";
    }
    if (!diff.empty()) failures[input] = diff;
  }
  expect_only_known_failures(failures, kToAsciiKnownDifferences, rows);
}

// The IDNA conformance rows as the URL parser meets them: a host that maps gives exactly the
// row's output, one that the row marks as failing makes the URL fail.
TEST(UrlIdnaTestV2, every_row_matches_except_the_known_differences) {
  const json data = load_wpt("IdnaTestV2.json");
  std::map<std::string, std::string> failures;
  std::size_t rows = 0;
  // Unlike the toascii test, each row keeps only its first difference, since the branches below
  // assign rather than append.
  for (const json& row : data) {
    if (!row.is_object()) continue;
    const std::string input = row.at("input");
    if (input.empty()) continue;  // no URL has an empty host to give
    ++rows;
    const bool fails = row.at("output").is_null();
    const auto url = Url::parse("https://" + input + "/x");
    std::string diff;
    if (fails && url) diff = "parsed to host " + quoted(url->host_text());
    if (!fails && !url) diff = "URL failed to parse";
    if (!fails && url) {
      const std::string expected = row.at("output");
      // The href check confirms that the mapped host is what the serialised URL actually carries,
      // not just what host_text() reports.
      if (url->host_text() != expected) diff = "host is " + quoted(url->host_text());
      else if (url->href() != "https://" + expected + "/x") diff = "href is " + quoted(url->href());
    }
    if (!diff.empty()) failures[input] = diff;
  }
  // The floor stops a truncated or wrong data file from passing quietly with few rows.
  EXPECT_GT(rows, 2600u);
  expect_only_known_failures(failures, idna_known_differences(), rows);
}

// The API setters as browsers are tested: set one attribute of a parsed URL, then read the
// attributes the row names. Key: attribute, href and new value, joined by "|".
const std::map<std::string, std::string> kSetterKnownDifferences = {};

// Reads one attribute by the name used in the data file. An unknown name is a test failure and
// reads as an empty string.
std::string url_attribute(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username;
  if (name == "password") return url.password;
  if (name == "host") return url.host_text();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port_text();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  ADD_FAILURE() << "no getter for " << name;
  return {};
}

TEST(UrlSettersTests, every_row_matches_except_the_known_differences) {
  // Member-function pointers to every setter, each taking the new value and returning whether it
  // was accepted. Every top-level key of the data file except the comment must be found here, or
  // the test stops.
  const std::map<std::string, bool (Url::*)(std::string_view)> setters = {
      {"href", &Url::set_href},         {"protocol", &Url::set_protocol}, {"username", &Url::set_username},
      {"password", &Url::set_password}, {"host", &Url::set_host},         {"hostname", &Url::set_hostname},
      {"port", &Url::set_port},         {"pathname", &Url::set_pathname}, {"search", &Url::set_search},
      {"hash", &Url::set_hash},
  };
  const json data = load_wpt("setters_tests.json");
  std::map<std::string, std::string> failures;
  std::size_t rows = 0;
  // The file is an object that maps each attribute name to its rows, plus a comment entry that is
  // skipped.
  for (const auto& [attribute, cases] : data.items()) {
    if (attribute == "comment") continue;
    ASSERT_TRUE(setters.contains(attribute)) << attribute;
    for (const json& row : cases) {
      ++rows;
      const std::string href = row.at("href");
      const std::string value = row.at("new_value");
      // The key joins attribute, starting href and new value with "|", so the same value tried on
      // different URLs stays distinct.
      const std::string key = attribute + "|" + href + "|" + value;
      auto url = Url::parse(href);
      if (!url) {
        failures[key] = "href does not parse";
        continue;
      }
      (*url.*setters.at(attribute))(value);
      std::string diff;
      // Only the attributes a row names under expected are read; the rest of the URL is not
      // compared.
      for (const auto& [name, expected] : row.at("expected").items()) {
        const std::string got = url_attribute(*url, name);
        if (got != expected.get<std::string>()) diff += name + " is " + quoted(got) + ", expected " + expected.dump() + "; ";
      }
      if (!diff.empty()) failures[key] = diff;
    }
  }
  EXPECT_GT(rows, 250u);
  expect_only_known_failures(failures, kSetterKnownDifferences, rows);
}

// Only the UTF-8 column applies: the parser never encodes to a legacy encoding.
TEST(UrlPercentEncoding, query_and_fragment_encode_as_utf8) {
  const json data = load_wpt("percent-encoding.json");
  std::size_t rows = 0;
  for (const json& row : data) {
    // Comment strings, and rows without a utf-8 output, are skipped.
    if (!row.is_object() || !row.at("output").contains("utf-8")) continue;
    ++rows;
    const std::string input = row.at("input");
    const std::string expected = row.at("output").at("utf-8");
    // The same input goes into both query and fragment, so both encode sets are checked against
    // one expected string.
    const auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << quoted(input);
    EXPECT_EQ(url->search(), "?" + expected) << quoted(input);
    EXPECT_EQ(url->hash(), "#" + expected) << quoted(input);
  }
  // The count is exact, so rows added to or dropped from the data file's UTF-8 column show up
  // here.
  EXPECT_EQ(rows, 7u);
}

// ---------------------------------------------------------------------------------------------
// Setters

struct SetterCase {
  const char* name;
  const char* href;
  // Pointer to the setter under test. expected_return is what the call must return, and
  // expected_href is the whole URL afterwards, which stays the original for a refused value.
  bool (Url::*setter)(std::string_view);
  const char* value;
  const char* expected_href;
  bool expected_return;
};

// Refused cases expect the original href back, showing that a refusal leaves the URL untouched.
// For example, host_keeps_its_value_when_the_port_overflows takes the host example.com but cannot
// use port 65536. The old port 8080 stays, and the setter still returns true.
const SetterCase kSetterCases[] = {
    {"protocol_from_special_to_other_is_refused", "https://example.com/", &Url::set_protocol, "foo",
     "https://example.com/", false},
    {"protocol_from_other_to_special_is_refused", "foo://example.com/", &Url::set_protocol, "http",
     "foo://example.com/", false},
    {"protocol_drops_a_port_that_becomes_the_default", "https://example.com:80/", &Url::set_protocol, "http",
     "http://example.com/", true},
    {"protocol_ignores_text_after_the_colon", "http://example.com/", &Url::set_protocol, "wss:junk",
     "wss://example.com/", true},
    {"protocol_file_is_refused_with_credentials", "http://me@example.com/", &Url::set_protocol, "file",
     "http://me@example.com/", false},
    {"protocol_with_invalid_character_is_refused", "http://example.com/", &Url::set_protocol, "ht tp",
     "http://example.com/", false},
    {"username_is_percent_encoded", "http://example.net/", &Url::set_username, "a b@c:d",
     "http://a%20b%40c%3Ad@example.net/", true},
    {"username_on_file_url_is_refused", "file:///home", &Url::set_username, "me", "file:///home", false},
    {"password_is_percent_encoded", "http://example.net/", &Url::set_password, "p:w/",
     "http://:p%3Aw%2F@example.net/", true},
    {"password_without_host_is_refused", "sc:/path", &Url::set_password, "x", "sc:/path", false},
    {"host_with_port_sets_both", "http://example.net/path", &Url::set_host, "example.com:8080",
     "http://example.com:8080/path", true},
    {"host_keeps_its_value_when_the_port_overflows", "http://example.net:8080/path", &Url::set_host,
     "example.com:65536", "http://example.com:8080/path", true},
    {"host_stops_at_a_path", "http://example.net/path", &Url::set_host, "example.com/other",
     "http://example.com/path", true},
    {"host_empty_on_special_url_is_refused", "http://example.net/", &Url::set_host, "", "http://example.net/",
     false},
    {"host_empty_with_credentials_is_refused", "sc://me@example.net/", &Url::set_host, "",
     "sc://me@example.net/", false},
    {"host_on_opaque_path_is_refused", "mailto:me@example.net", &Url::set_host, "example.com",
     "mailto:me@example.net", false},
    {"host_localhost_on_file_becomes_empty", "file://y/x", &Url::set_host, "localhost", "file:///x", true},
    {"host_is_converted_to_ascii", "http://example.net/", &Url::set_host, "EXAMPLE.bücher.de",
     "http://example.xn--bcher-kva.de/", true},
    {"host_ipv4_is_normalised", "http://example.net/", &Url::set_host, "0x7f.1", "http://127.0.0.1/", true},
    {"hostname_with_port_is_refused", "http://example.net/", &Url::set_hostname, "example.com:8080",
     "http://example.net/", false},
    {"hostname_with_forbidden_code_point_is_refused", "http://example.net/", &Url::set_hostname, "a<b",
     "http://example.net/", false},
    {"hostname_ipv6_keeps_colons_inside_brackets", "http://example.net/", &Url::set_hostname, "[::1]",
     "http://[::1]/", true},
    {"hostname_on_file_url", "file:///x", &Url::set_hostname, "example.com", "file://example.com/x", true},
    {"port_equal_to_the_default_is_dropped", "http://example.net:8080/", &Url::set_port, "80",
     "http://example.net/", true},
    {"port_keeps_leading_digits", "http://example.net/", &Url::set_port, "8081stuff", "http://example.net:8081/",
     true},
    {"port_not_a_number_is_refused", "http://example.net:8080/", &Url::set_port, "abc",
     "http://example.net:8080/", false},
    {"port_out_of_range_is_refused", "http://example.net:8080/", &Url::set_port, "65536",
     "http://example.net:8080/", false},
    {"port_empty_removes_it", "http://example.net:8080/", &Url::set_port, "", "http://example.net/", true},
    {"port_on_file_url_is_refused", "file:///x", &Url::set_port, "12", "file:///x", false},
    {"pathname_resolves_dots_and_encodes_delimiters", "http://example.net/a", &Url::set_pathname,
     "b c/../d?e#f", "http://example.net/d%3Fe%23f", true},
    {"pathname_on_special_url_gains_a_leading_slash", "http://example.net/a?q", &Url::set_pathname, "x",
     "http://example.net/x?q", true},
    {"pathname_on_opaque_path_is_refused", "mailto:me", &Url::set_pathname, "/you", "mailto:me", false},
    {"pathname_without_host_keeps_an_empty_first_segment_readable", "sc:/a", &Url::set_pathname, "//p",
     "sc:/.//p", true},
    {"search_drops_one_question_mark_and_encodes", "http://example.net/", &Url::set_search, "??a b#c'",
     "http://example.net/??a%20b%23c%27", true},
    {"search_keeps_quote_on_non_special_url", "sc://example.net/", &Url::set_search, "'",
     "sc://example.net/?'", true},
    {"search_empty_removes_the_query", "http://example.net/?a#f", &Url::set_search, "", "http://example.net/#f",
     true},
    {"hash_drops_one_number_sign_and_encodes", "http://example.net/", &Url::set_hash, "##a b`",
     "http://example.net/##a%20b%60", true},
    {"hash_empty_removes_the_fragment", "http://example.net/#f", &Url::set_hash, "", "http://example.net/", true},
    {"hash_on_opaque_path", "mailto:me", &Url::set_hash, "x", "mailto:me#x", true},
    {"href_replaces_the_whole_url", "http://example.net/", &Url::set_href, "sc:other", "sc:other", true},
    {"href_that_does_not_parse_is_refused", "http://example.net/", &Url::set_href, "http://[::1",
     "http://example.net/", false},
};

class UrlSetter : public testing::TestWithParam<SetterCase> {};

TEST_P(UrlSetter, gives_the_standard_result) {
  const SetterCase& c = GetParam();
  auto url = Url::parse(c.href);
  ASSERT_TRUE(url);
  // Calls the setter through its member pointer, then checks both the return value and the
  // resulting href.
  EXPECT_EQ(((*url).*(c.setter))(c.value), c.expected_return);
  EXPECT_EQ(url->href(), c.expected_href);
  // Parsing the new href again must give an equal Url, so no setter may leave a state that href
  // cannot express.
  const auto again = Url::parse(url->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url) << "href does not read back as the same URL";
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlSetter, testing::ValuesIn(kSetterCases),
                         [](const testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.name); });

TEST(UrlSetters, protocol_to_file_is_refused_when_the_url_has_a_port) {
  // The port makes the URL unable to become a file URL, so the setter refuses it.
  auto url = Url::parse("http://example.net:8080/");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->set_protocol("file"));
  EXPECT_EQ(url->href(), "http://example.net:8080/");
}

TEST(UrlSetters, removing_the_fragment_of_an_opaque_path_keeps_its_trailing_space) {
  // At parse time the space before the fragment is written as %20. Removing the fragment therefore
  // leaves an href that still reads back as itself.
  auto url = Url::parse("sc:text #frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "sc:text%20#frag");
  EXPECT_TRUE(url->set_hash(""));
  EXPECT_EQ(url->href(), "sc:text%20");
  EXPECT_EQ(Url::parse(url->href())->href(), url->href());
}

// ---------------------------------------------------------------------------------------------
// Pieces exposed to the other parsers

TEST(UrlParts, stored_fields_follow_the_parse) {
  // Scheme and host are lower-cased, 0443 is dropped as https's default port, and the dot segments
  // resolve to the path a then c.
  const auto url = Url::parse("HTTPS://u:p@EXAMPLE.com:0443/a/./b/../c?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, std::nullopt) << "the default port is not stored";
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");

  // A non-special scheme with no slash after the colon gets an opaque path: the text up to the
  // query is kept as written, case included. Such a URL has no host and no path segments.
  const auto mail = Url::parse("mailto:Me@Example.net?subject=hi");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->opaque_path, "Me@Example.net");
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_TRUE(mail->path.empty());

  const auto empty_query = Url::parse("http://a/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query, "") << "an empty query is not a null query";
  // search() gives "" for both an empty and a missing query, so the difference shows only in the
  // stored field and in href.
  EXPECT_EQ(empty_query->search(), "");
  EXPECT_EQ(empty_query->href(), "http://a/?#");
}

TEST(UrlParts, ill_formed_utf8_becomes_replacement_characters) {
  // Each ill-formed byte sequence, one per component, becomes a single U+FFFD, written as its
  // three UTF-8 bytes percent-encoded.
  const auto url = Url::parse("http://example.com/\xFF?\xC3#\xE2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://example.com/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  // Here \xC3 followed by a tab is ill-formed on its own, as is the lone \xA9 left once the tab is
  // removed, so each byte gives its own U+FFFD.
  EXPECT_EQ(Url::parse("http://a/\xC3\t\xA9")->pathname(), "/%EF%BF%BD%EF%BF%BD")
      << "bytes are decoded before tabs are removed";
  EXPECT_FALSE(Url::parse("http://\xFF" "example.com/")) << "U+FFFD is not allowed in a domain";
  EXPECT_FALSE(Url::parse("http://ex%FFample.com/")) << "decoded bytes are UTF-8 too";
}

TEST(UrlParts, parse_with_base_text) {
  // This overload takes the base as text and parses it before resolving the input against it.
  EXPECT_EQ(Url::parse("../d", "http://a/b/c/x")->href(), "http://a/b/d");
  EXPECT_FALSE(Url::parse("x", "not a url")) << "a base that does not parse fails the whole parse";
  EXPECT_FALSE(Url::parse("x", "mailto:me")) << "an opaque base takes only a fragment";
  EXPECT_EQ(Url::parse("#y", "mailto:me")->href(), "mailto:me#y");
}

TEST(UrlParts, default_ports_and_special_schemes) {
  // Default ports exist only for the special schemes other than file. A scheme outside that list,
  // special or not, has none.
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("gopher"), std::nullopt);
  // Special schemes are matched case-sensitively, so upper-case HTTP is not special; the empty
  // scheme is not special either.
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"}) EXPECT_TRUE(is_special_scheme(s)) << s;
  for (const char* s : {"HTTP", "gopher", "blob", "data", ""}) EXPECT_FALSE(is_special_scheme(s)) << s;
}

TEST(UrlParts, origin_of_blob_is_the_inner_http_origin_only) {
  // Only the https inner URL gives a tuple origin here. The ftp inner URL and the file URL both
  // serialise as "null", and an IPv6 host keeps its brackets with its port.
  EXPECT_EQ(Url::parse("blob:https://a.example:8443/id")->origin(), "https://a.example:8443");
  EXPECT_EQ(Url::parse("blob:ftp://a.example/id")->origin(), "null");
  EXPECT_EQ(Url::parse("file:///etc")->origin(), "null");
  EXPECT_EQ(Url::parse("ws://[::1]:81/")->origin(), "ws://[::1]:81");
}

TEST(UrlParts, percent_encode_sets_nest_as_the_standard_defines) {
  // The input holds every ASCII punctuation character, letters, a digit, DEL and a two-byte UTF-8
  // letter, so each expected output shows which bytes a set encodes.
  const std::string all = " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!-._*aZ9\x7F\xC3\xA9";
  // C0Control encodes only DEL and the non-ASCII bytes. Fragment and Query each add their own few
  // characters, and SpecialQuery adds the apostrophe to Query. Path adds ?, ^, backtick and braces
  // to Query, and Userinfo, Component and FormUrlencoded each encode more. The final true turns a
  // space into "+".
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::C0Control), " \"#$%&'()*+,/:;<=>?@[\\]^`{|}~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::Fragment),
            "%20%22#$%&'()*+,/:;%3C=%3E?@[\\]^%60{|}~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::Query), "%20%22%23$%&'()*+,/:;%3C=%3E?@[\\]^`{|}~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::SpecialQuery),
            "%20%22%23$%&%27()*+,/:;%3C=%3E?@[\\]^`{|}~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::Path),
            "%20%22%23$%&'()*+,/:;%3C=%3E%3F@[\\]%5E%60%7B|%7D~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::Userinfo),
            "%20%22%23$%&'()*+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::Component),
            "%20%22%23%24%25%26'()*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!-._*aZ9%7F%C3%A9");
  EXPECT_EQ(percent_encode(all, PercentEncodeSet::FormUrlencoded, true),
            "+%22%23%24%25%26%27%28%29*%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21-._*aZ9%7F%C3%A9");
}

TEST(UrlParts, percent_decode_keeps_malformed_escapes) {
  // A % not followed by two hex digits is copied as is, and decoding resumes right after it, so
  // %%41 gives % then A. Either case of hex digit decodes, and %00 yields a NUL byte.
  EXPECT_EQ(percent_decode("%41%2f%2F"), "A//");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%4g"), "%zz%4g");
  EXPECT_EQ(percent_decode("%%41"), "%A");
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
}

// URL hosts have neither IDNA2008's hyphen rules nor DNS lengths; the expected A-labels come
// from an independent Punycode encoder.
TEST(UrlDomainToAscii, hyphens_and_long_names_that_idna2008_refuses_are_accepted) {
  // The last case's first label is 64 characters, one over DNS's label limit, and it still passes
  // through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"-\u00DF", "xn----qfa"},
      {"\u00DF-", "xn----pfa"},
      {"ab--\u00DF", "xn--ab---yna"},
      {"\u00E4--b", "xn----b-pla"},
      {"-\u00C4-", "xn-----via"},
      {"-\u00DF.-\u00E4", "xn----qfa.xn----0fa"},
      {"\u00DF\u3002-\u00E4", "xn--zca.xn----0fa"},
      {"\u1E9E.com", "xn--zca.com"},
      {"a123456789012345678901234567890123456789012345678901234567890123.\u00DF",
       "a123456789012345678901234567890123456789012345678901234567890123.xn--zca"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(domain_to_ascii(input), expected) << quoted(input);
}

// Code points that UTS #46 allows though IDNA2008 refuses them (symbols, punctuation, the Arabic
// tatweel), and A-labels longer than DNS's 63 octets, which URLs do not check. The expected
// A-labels come from an independent Punycode encoder.
TEST(UrlDomainToAscii, code_points_idna2008_refuses_and_long_a_labels_are_accepted) {
  // The A-label is xn-- (4 characters) plus the 60 a's plus -k8e (4), 68 in all, past the 63-octet
  // DNS limit. The assertion below pins that length before the cases use it.
  const std::string long_label = "\u00E4" + std::string(60, 'a');
  const std::string long_a_label = "xn--" + std::string(60, 'a') + "-k8e";
  const std::pair<std::string, std::string> cases[] = {
      {"\u2615.fr", "xn--53h.fr"},
      {"\u00A1", "xn--7a"},
      {"\u0628\u0640\u0628", "xn--ngba5e"},
      {"\u2603.example", "xn--n3h.example"},
      {long_label + ".example", long_a_label + ".example"},
  };
  ASSERT_EQ(long_a_label.size(), 68u);
  for (const auto& [input, expected] : cases) {
    // Each case is checked twice: through domain_to_ascii directly, and as the host of a parsed
    // URL, whose href must carry the same A-label.
    EXPECT_EQ(domain_to_ascii(input), expected) << quoted(input);
    const auto url = Url::parse("https://" + input + "/x");
    EXPECT_EQ(url ? url->href() : "(no URL)", "https://" + expected + "/x");
  }
}

TEST(UrlDomainToAscii, failures) {
  for (const char* input : {"", "xn--ab--\u00DF", "a\u200D.example\u00DF", "\u0301a\u00DF", "xn--zca\u00DF",
                            "xn--a.\u00DF"}) {
    EXPECT_EQ(domain_to_ascii(input), std::nullopt) << quoted(input);
  }
  // The input is built with an explicit length, because a C string literal would end at the NUL.
  EXPECT_EQ(domain_to_ascii(std::string("a\0\u00DF", 4)), std::nullopt) << "NUL inside a non-ASCII name";
  EXPECT_EQ(domain_to_ascii("xn--xn---yna.\u00DF"), std::nullopt)
      << "an A-label that decodes to \"xn--\u00DF\" starts with the ACE prefix once decoded";
}

// Once any label holds right-to-left text or Arabic digits, every label must keep the Bidi rule.
TEST(UrlDomainToAscii, bidi_rule_binds_every_label_of_a_right_to_left_name) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0a.\u05D0", std::nullopt},                // a label may not start with a digit
      {"\u05D00\u0661", std::nullopt},            // European and Arabic digits in one label
      {"\u05D0a", std::nullopt},                  // a left-to-right letter in a right-to-left label
      {"\u05D0-", std::nullopt},                  // must end in a letter or digit
      {"a\u05D0.com", std::nullopt},              // a right-to-left letter in a left-to-right label
      {"\u05D0\u05D1.com", "xn--4dbc.com"},     // mixed directions across labels are fine
      {"\u05D00.\u0627\u0661", "xn--0-zhc.xn--mgb0j"},
      {"a0.\u05D0\u05B0", "a0.xn--7cb7d"},       // a non-spacing mark may follow the last letter
      {"0a.b", "0a.b"},                           // no right-to-left text: no Bidi rule
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(domain_to_ascii(input), expected) << quoted(input);
}

TEST(UrlDomainToAscii, strict_mode_applies_std3_hyphen_and_length_rules) {
  // Strict mode lower-cases and encodes as lenient mode does. It refuses a leading hyphen, an
  // underscore even when mapped from a fullwidth form, an empty label other than a final root
  // label, and a label over 63 characters. The last two lines show lenient mode accepting what
  // strict mode refuses.
  EXPECT_EQ(domain_to_ascii("Example.COM", true), "example.com");
  EXPECT_EQ(domain_to_ascii("b\u00FCcher.de", true), "xn--bcher-kva.de");
  EXPECT_EQ(domain_to_ascii("-x.com", true), std::nullopt);
  EXPECT_EQ(domain_to_ascii("example.com.", true), "example.com.") << "the root label may be empty";
  EXPECT_EQ(domain_to_ascii("a_b.com", true), std::nullopt);
  EXPECT_EQ(domain_to_ascii("a\uFF3Fb.com", true), std::nullopt) << "fullwidth low line maps to \"_\"";
  EXPECT_EQ(domain_to_ascii("a..com", true), std::nullopt);
  EXPECT_EQ(domain_to_ascii(std::string(64, 'a') + ".com", true), std::nullopt);
  EXPECT_EQ(domain_to_ascii(std::string(63, 'a') + ".com", true), std::string(63, 'a') + ".com");
  EXPECT_EQ(domain_to_ascii("-x.com", false), "-x.com");
  EXPECT_EQ(domain_to_ascii("a_b.com", false), "a_b.com");
}

}  // namespace
}  // namespace tavrin
