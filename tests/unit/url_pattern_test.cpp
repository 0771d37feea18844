/*
 * Checks the URL pattern compiler and matcher against the shared web-platform test rows and
 * against the patterns this program depends on. The rows are parsed once from a JSON file and
 * split by whether the pattern is a constructor string or a dictionary. Rows this API cannot
 * express are set aside with a reason. Each remaining row goes through run_row, which compiles the
 * pattern, compares every component pattern with what expected_component_pattern derives, then
 * compares test() and exec() on the row's input. The hand-written tests after them pin matching,
 * group capture, refusal messages, constructor-string splitting, ignore-case scope and the
 * handling of pathological regular expressions.
 */
#include "support/url_pattern.h"

#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tavrin {
namespace {

using nlohmann::json;

// ---- The WHATWG test rows --------------------------------------------------------------------

// A few rows hold lone UTF-16 surrogates, which a JSON parser refuses; JavaScript turns them into
// U+FFFD when the text reaches URLPattern, so that is what the rows get here too.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex_at = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const long unit = hex_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = hex_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out += text.substr(i, 2);
      i += 2;
    }
  }
  return out;
}

// The function-local static parses the file on first use and shares the result between both TEST
// cases that walk the rows. TAVRIN_WPT_DIR is a preprocessor macro giving the directory of the
// data files.
const json& wpt_rows() {
  static const json rows = [] {
    std::ifstream file(std::string(TAVRIN_WPT_DIR) + "/urlpatterntestdata.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(replace_lone_surrogates(text.str()));
  }();
  return rows;
}

// These are the eight pattern components, in the order the loops below compare and report them.
constexpr const char* kComponents[] = {"protocol", "username", "password", "hostname",
                                       "port",     "pathname", "search",   "hash"};

// Each key the row gives is copied into the matching optional field; a key the row omits stays
// std::nullopt, which is distinct from an empty string. get<std::string> throws if a given value
// is not a string.
UrlPatternInit init_from(const json& object) {
  UrlPatternInit init;
  auto take = [&](const char* key, std::optional<std::string>& field) {
    if (object.contains(key)) field = object.at(key).get<std::string>();
  };
  take("protocol", init.protocol);
  take("username", init.username);
  take("password", init.password);
  take("hostname", init.hostname);
  take("port", init.port);
  take("pathname", init.pathname);
  take("search", init.search);
  take("hash", init.hash);
  take("baseURL", init.base_url);
  return init;
}

// Maps a component name to its compiled pattern text. A name not listed falls through to the hash,
// so callers pass only names from kComponents.
const std::string& pattern_of(const UrlPattern& pattern, std::string_view component) {
  if (component == "protocol") return pattern.protocol();
  if (component == "username") return pattern.username();
  if (component == "password") return pattern.password();
  if (component == "hostname") return pattern.hostname();
  if (component == "port") return pattern.port();
  if (component == "pathname") return pattern.pathname();
  if (component == "search") return pattern.search();
  return pattern.hash();
}

// Mirrors pattern_of for the per-component match result, with the same fall-through to hash for
// any other name.
const UrlPatternComponentResult& result_of(const UrlPatternResult& result, std::string_view component) {
  if (component == "protocol") return result.protocol;
  if (component == "username") return result.username;
  if (component == "password") return result.password;
  if (component == "hostname") return result.hostname;
  if (component == "port") return result.port;
  if (component == "pathname") return result.pathname;
  if (component == "search") return result.search;
  return result.hash;
}

// The URL parser's host handling is its own business; one row needs an emoji host (which UTS #46
// allows) and runs once the URL parser accepts one.
bool url_parser_accepts_emoji_hosts() {
  // The URL parser is probed once and the answer cached; the probe uses the same emoji host that
  // left_out_reason searches rows for.
  static const bool accepted = Url::parse("http://\U0001F6B2.com/").has_value();
  return accepted;
}

// Rows left out: calls with no counterpart in this API (JavaScript overloads that throw a
// TypeError before any URL pattern code runs), and the emoji host above while it is refused.
std::optional<std::string> left_out_reason(const json& row) {
  // Recognises, from the shape of the row's pattern array, the JavaScript call forms with no
  // counterpart here: an object followed by a string, or three elements with an object in the
  // middle.
  const json& pattern = row.at("pattern");
  if (pattern.size() >= 2 && pattern[0].is_object() && pattern[1].is_string())
    return "dictionary pattern with a separate base URL (a JavaScript overload error)";
  if (pattern.size() == 3 && pattern[1].is_object())
    return "options before the base URL (a JavaScript overload error)";
  // A row whose expected_match is the string "error" has an exec() input that cannot be expressed
  // here, so the row is set aside rather than run.
  if (row.contains("expected_match") && row.at("expected_match") == "error")
    return "dictionary input with a separate base URL (a JavaScript overload error)";
  // Searches the whole serialised row, so the emoji host is found whether it is in the pattern or
  // in an input. dump() writes non-ASCII as raw UTF-8 by default, which lets the UTF-8 literal
  // match.
  if (!url_parser_accepts_emoji_hosts() && row.dump().find("://\U0001F6B2") != std::string::npos)
    return "the URL parser refuses the emoji host";
  return std::nullopt;
}

// Decides which of the two TEST cases a row belongs to. A string first element is the
// constructor-string form; anything else, including an empty pattern array, counts as a dictionary
// row.
bool row_has_constructor_string(const json& row) {
  const json& pattern = row.at("pattern");
  return !pattern.empty() && pattern[0].is_string();
}

// The reference harness fills in what a row leaves out: a component pattern the row does not give
// is the dictionary's own value, "*" after an earlier given component, the base URL's value, or "*".
std::string expected_component_pattern(const json& row, const std::string& component) {
  // Precedence runs from top to bottom. For example, a dictionary {pathname: "/a"} with no base
  // gives "*" for search and hash, since pathname comes earlier for both. Protocol has no earlier
  // component and no base, so it falls to the final "*".
  const json& expected_obj = row.value("expected_obj", json::object());
  if (expected_obj.contains(component)) return expected_obj.at(component).get<std::string>();
  const json empty_list = json::array();
  const json& exactly_empty = row.contains("exactly_empty_components") ? row.at("exactly_empty_components") : empty_list;
  // Membership in exactly_empty_components is checked before the dictionary's own value, so a
  // listed component always expects "".
  if (std::find(exactly_empty.begin(), exactly_empty.end(), component) != exactly_empty.end()) return "";
  const json& pattern = row.at("pattern");
  const bool dictionary = !pattern.empty() && pattern[0].is_object();
  // An empty string given by the dictionary does not count here and falls through to the later
  // rules.
  if (dictionary && pattern[0].contains(component) && !pattern[0].at(component).get<std::string>().empty())
    return pattern[0].at(component).get<std::string>();
  // For each component, this lists the components that come before it. Username and password have
  // none, so they never take "*" from this rule.
  static const std::map<std::string, std::vector<std::string>> earlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
  if (dictionary) {
    for (const std::string& before : earlier.at(component))
      if (pattern[0].contains(before)) return "*";
  }
  // The base comes from the dictionary's baseURL, or else from a string second element of the
  // pattern array. An options object in that position is not taken as a base.
  std::optional<std::string> base;
  if (dictionary && pattern[0].contains("baseURL")) base = pattern[0].at("baseURL").get<std::string>();
  else if (pattern.size() > 1 && pattern[1].is_string()) base = pattern[1].get<std::string>();
  // Username and password are never inherited from the base. A base that does not parse also falls
  // through to "*".
  if (base && component != "username" && component != "password") {
    const auto url = Url::parse(*base);
    if (url) {
      if (component == "protocol") return url->scheme;
      if (component == "hostname") return url->hostname();
      if (component == "port") return url->port_text();
      if (component == "pathname") return url->pathname();
      // A base with no query or fragment gives an empty pattern for search or hash, not "*".
      if (component == "search") return url->query.value_or("");
      return url->fragment.value_or("");
    }
  }
  return "*";
}

// Identifies a row in failure and set-aside messages by its pattern and inputs as compact JSON.
std::string describe(const json& row) {
  std::string text = "pattern " + row.at("pattern").dump();
  if (row.contains("inputs")) text += " inputs " + row.at("inputs").dump();
  return text;
}

// Runs one row; returns what went wrong (empty when it passed).
std::vector<std::string> run_row(const json& row) {
  std::vector<std::string> problems;
  const json& pattern = row.at("pattern");
  UrlPatternOptions options;
  std::optional<std::string> base;
  // Each element after the first is either an options object or a base URL string. For options,
  // only ignoreCase is read, defaulting to false. A later element of either kind overrides an
  // earlier one.
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (pattern[i].is_object()) options.ignore_case = pattern[i].value("ignoreCase", false);
    else base = pattern[i].get<std::string>();
  }
  // An empty pattern array compiles an empty dictionary, and a string goes through the
  // constructor-string overload with the base. An object goes through the dictionary overload,
  // which takes its base from baseURL inside the object.
  Result<UrlPattern> compiled = pattern.empty() ? UrlPattern::compile(UrlPatternInit{}, options)
                                : pattern[0].is_string()
                                    ? UrlPattern::compile(pattern[0].get<std::string>(), base, options)
                                    : UrlPattern::compile(init_from(pattern[0]), options);
  // A row that expects a refused pattern ends here whether or not it compiled; its components and
  // inputs are not checked.
  const bool expect_error = row.contains("expected_obj") && row.at("expected_obj") == "error";
  if (expect_error) {
    if (compiled) problems.push_back("compiled, but the pattern should be refused");
    return problems;
  }
  if (!compiled) {
    problems.push_back("does not compile: " + compiled.error());
    return problems;
  }
  // Every component is compared, and all mismatches are collected rather than stopping at the
  // first.
  for (const char* component : kComponents) {
    const std::string expected = expected_component_pattern(row, component);
    if (pattern_of(*compiled, component) != expected)
      problems.push_back(std::string(component) + " pattern is \"" + pattern_of(*compiled, component) +
                         "\", expected \"" + expected + "\"");
  }
  // Rows that give only a pattern stop after the component check.
  if (!row.contains("inputs") && !row.contains("expected_match")) return problems;

  json inputs = row.value("inputs", json::array());
  if (inputs.empty()) inputs.push_back(json::object());  // test() without arguments matches {}
  std::optional<UrlPatternResult> result;
  bool tested = false;
  // For a string input, a second element, when present, is the base URL for both exec() and
  // test(). Without one, test() is called through its single-argument overload.
  if (inputs[0].is_string()) {
    const std::string url = inputs[0].get<std::string>();
    std::optional<std::string> input_base;
    if (inputs.size() > 1) input_base = inputs[1].get<std::string>();
    result = compiled->exec(url, input_base);
    tested = input_base ? compiled->test(url, *input_base) : compiled->test(url);
  } else {
    const UrlPatternInit input = init_from(inputs[0]);
    result = compiled->exec(input);
    tested = compiled->test(input);
  }
  const json& expected_match = row.at("expected_match");
  // A null expected_match means no match; any other value means test() must return true.
  if (tested != !expected_match.is_null())
    problems.push_back(std::string("test() gives ") + (tested ? "true" : "false"));
  // When exec() disagrees with the expected outcome there is nothing to compare component by
  // component, so the row stops here.
  if (result.has_value() != !expected_match.is_null()) {
    problems.push_back(std::string("exec() ") + (result ? "matches" : "does not match"));
    return problems;
  }
  // Reaching here without a result means the row expected no match and got none.
  if (!result) return problems;

  const json& exactly_empty = row.value("exactly_empty_components", json::array());
  for (const char* component : kComponents) {
    json expected;
    // A component that expected_match leaves out is expected to match empty input with a single
    // group "0" holding "". If the component is in exactly_empty_components, its expected groups
    // are {} instead.
    if (expected_match.contains(component)) {
      expected = expected_match.at(component);
    } else {
      expected = {{"input", ""}, {"groups", json::object()}};
      if (std::find(exactly_empty.begin(), exactly_empty.end(), component) == exactly_empty.end())
        expected["groups"]["0"] = "";
    }
    const UrlPatternComponentResult& actual = result_of(*result, component);
    if (actual.input != expected.at("input").get<std::string>())
      problems.push_back(std::string(component) + " input is \"" + actual.input + "\"");
    json groups = json::object();
    // Groups become a JSON object, so an unmatched optional group (std::nullopt) compares as JSON
    // null. Because JSON objects compare by key, the order of the groups does not matter here.
    for (const auto& [name, value] : actual.groups) groups[name] = value ? json(*value) : json(nullptr);
    if (groups != expected.at("groups"))
      problems.push_back(std::string(component) + " groups are " + groups.dump() + ", expected " +
                         expected.at("groups").dump());
  }
  return problems;
}

// Holds the tally for one TEST case: the number of rows actually run, and a description of each
// row set aside.
struct RowTally {
  int run = 0;
  std::vector<std::string> left_out;
};

// Failures are reported through ADD_FAILURE rather than an assertion, so every failing row is
// listed and the loop goes on. The printed index is the row's position in the whole file, not
// among the filtered rows.
RowTally run_rows(bool constructor_strings) {
  RowTally tally;
  const json& rows = wpt_rows();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const json& row = rows[index];
    if (row_has_constructor_string(row) != constructor_strings) continue;
    if (const auto reason = left_out_reason(row)) {
      tally.left_out.push_back("row " + std::to_string(index) + " (" + *reason + "): " + describe(row));
      continue;
    }
    ++tally.run;
    for (const std::string& problem : run_row(row))
      ADD_FAILURE() << "row " << index << ": " << describe(row) << "\n  " << problem;
  }
  // Set-aside rows are printed, so each run shows what was not checked.
  for (const std::string& line : tally.left_out) std::cout << "[ left out ] " << line << "\n";
  return tally;
}

TEST(UrlPatternWpt, constructor_string_rows_pass) {
  const RowTally tally = run_rows(true);
  std::cout << "[ rows     ] " << tally.run << " constructor-string rows run, " << tally.left_out.size()
            << " left out\n";
  // The floor catches rows wrongly filtered or set aside. The exact set-aside count catches any
  // change in which rows need excusing: one constructor-string row always, plus the emoji-host row
  // while the URL parser refuses it.
  EXPECT_GE(tally.run, 60);
  EXPECT_EQ(tally.left_out.size(), url_parser_accepts_emoji_hosts() ? 1u : 2u);
}

TEST(UrlPatternWpt, dictionary_rows_pass) {
  const RowTally tally = run_rows(false);
  std::cout << "[ rows     ] " << tally.run << " dictionary rows run, " << tally.left_out.size() << " left out\n";
  EXPECT_GE(tally.run, 280);
  // Both set-aside dictionary rows come from the JavaScript overload checks, so this count does
  // not depend on the emoji probe.
  EXPECT_EQ(tally.left_out.size(), 2u);
}

// ---- The patterns this program relies on -----------------------------------------------------

struct MatchCase {
  // name becomes the test's suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* pattern;
  const char* url;
  bool matches;
};

class UrlPatternMatch : public ::testing::TestWithParam<MatchCase> {};

// Both test() and exec() are checked, so the two match paths cannot disagree on any case in the
// table.
TEST_P(UrlPatternMatch, test_agrees_with_the_table) {
  const MatchCase& c = GetParam();
  const auto pattern = UrlPattern::compile(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->test(c.url), c.matches) << c.pattern << " against " << c.url;
  EXPECT_EQ(pattern->exec(c.url).has_value(), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlPatternMatch,
    ::testing::Values(
        MatchCase{"origin_root", "https://tavrin.fr/*", "https://tavrin.fr/", true},
        MatchCase{"deep_path_query_and_fragment", "https://tavrin.fr/*", "https://tavrin.fr/a/b?x=1#y", true},
        MatchCase{"origin_without_slash", "https://tavrin.fr/*", "https://tavrin.fr", true},
        MatchCase{"default_port_written_out", "https://tavrin.fr/*", "https://tavrin.fr:443/x", true},
        MatchCase{"host_in_capitals", "https://tavrin.fr/*", "https://TAVRIN.FR/x", true},
        MatchCase{"credentials_are_not_constrained", "https://tavrin.fr/*", "https://u:p@tavrin.fr/", true},
        MatchCase{"plain_http", "https://tavrin.fr/*", "http://tavrin.fr/", false},
        MatchCase{"subdomain", "https://tavrin.fr/*", "https://app.tavrin.fr/", false},
        MatchCase{"other_port", "https://tavrin.fr:443/*", "https://tavrin.fr:444/", false},
        MatchCase{"other_port_no_port_in_pattern", "https://tavrin.fr/*", "https://tavrin.fr:444/", false},
        MatchCase{"lookalike_suffix_host", "https://tavrin.fr/*", "https://tavrin.fr.example.com/", false},
        MatchCase{"host_with_trailing_dot", "https://tavrin.fr/*", "https://tavrin.fr./", false},
        MatchCase{"host_in_userinfo", "https://tavrin.fr/*", "https://tavrin.fr@example.com/", false},
        MatchCase{"not_a_url", "https://tavrin.fr/*", "tavrin.fr/", false},
        MatchCase{"empty_text", "https://tavrin.fr/*", "", false},
        MatchCase{"loopback_root", "https://127.0.0.1:47443/*", "https://127.0.0.1:47443/", true},
        MatchCase{"loopback_page", "https://127.0.0.1:47443/*", "https://127.0.0.1:47443/app?x#y", true},
        MatchCase{"loopback_ipv4_spelled_in_hex", "https://127.0.0.1:47443/*", "https://0x7f.0.0.1:47443/", true},
        MatchCase{"loopback_without_port", "https://127.0.0.1:47443/*", "https://127.0.0.1/", false},
        MatchCase{"loopback_other_port", "https://127.0.0.1:47443/*", "https://127.0.0.1:47444/", false},
        MatchCase{"loopback_over_http", "https://127.0.0.1:47443/*", "http://127.0.0.1:47443/", false},
        MatchCase{"loopback_by_name", "https://127.0.0.1:47443/*", "https://localhost:47443/", false},
        MatchCase{"exact_path_only", "https://tavrin.fr/index.html", "https://tavrin.fr/index.html?q", true},
        MatchCase{"exact_path_other_page", "https://tavrin.fr/index.html", "https://tavrin.fr/index.htm", false},
        MatchCase{"named_segment_stops_at_slash", "https://tavrin.fr/:page", "https://tavrin.fr/a/b", false},
        MatchCase{"wildcard_subdomains", "https://*.tavrin.fr/*", "https://app.tavrin.fr/x", true},
        MatchCase{"wildcard_subdomains_not_apex", "https://*.tavrin.fr/*", "https://tavrin.fr/x", false},
        MatchCase{"digits_group", "https://tavrin.fr/item/(\\d+)", "https://tavrin.fr/item/42", true},
        MatchCase{"digits_group_letters", "https://tavrin.fr/item/(\\d+)", "https://tavrin.fr/item/4a", false}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST(UrlPattern, groups_report_the_matched_text) {
  // The pattern has a named group in the hostname, a named group in the pathname and a trailing
  // wildcard.
  const auto pattern = UrlPattern::compile("https://:sub.tavrin.fr/:section/*");
  ASSERT_TRUE(pattern) << pattern.error();
  const auto result = pattern->exec("https://app.tavrin.fr/docs/a/b?q=1");
  ASSERT_TRUE(result);
  using Groups = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(result->hostname.groups, (Groups{{"sub", "app"}}));
  // Groups come in pattern order, and the wildcard is reported as group "0". Its text takes
  // everything after the section, slash included. The query stays out of pathname and appears as
  // search input without its question mark.
  EXPECT_EQ(result->pathname.groups, (Groups{{"section", "docs"}, {"0", "a/b"}}));
  EXPECT_EQ(result->search.input, "q=1");
}

TEST(UrlPattern, refused_patterns_say_why) {
  struct Case {
    const char* pattern;
    const char* reason;
  };
  // Each reason is a substring of the compiler's error message, so a message may be reworded
  // around it without failing the test.
  const Case cases[] = {
      {"/relative/*", "needs a base URL"},
      {"https://tavrin.fr/:a/:a", "\"a\" is used twice"},
      {"https://tavrin.fr/(\\d+", "not closed"},
      {"https://tavrin.fr/{a", "expected \"}\""},
      {"https://tavrin.fr/((a))", "capturing group"},
      {"https://tavrin.fr/(\\p{L})", "property escapes are not supported"},
      {"https://tavrin.fr/([a&&&b])", "set operation"},
      {"https://tavrin.fr/(a{2,1})", "out of order"},
      {"https://tavrin.fr:99999/", "not a valid port"},
      {"https://ta vrin.fr/", "not a valid hostname"},
      {"https://tavrin.fr/\xff", "not valid UTF-8"},
  };
  // ASSERT_FALSE ends the whole test at the first pattern that unexpectedly compiles.
  for (const Case& c : cases) {
    const auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_FALSE(pattern) << c.pattern << " compiled";
    EXPECT_NE(pattern.error().find(c.reason), std::string::npos) << c.pattern << ": " << pattern.error();
  }
}

TEST(UrlPattern, constructor_string_splits_into_components_without_compiling) {
  // The constructor string is split into the dictionary form without being compiled, so each field
  // shows what the splitter alone produced.
  const auto init = UrlPattern::parse_constructor_string("https://tavrin.fr");
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->protocol, "https");
  EXPECT_EQ(init->hostname, "tavrin.fr");
  EXPECT_EQ(init->port, "");          // a given host without a port means "no port"
  EXPECT_FALSE(init->pathname);       // left out, so "*" once compiled
  EXPECT_FALSE(init->search);

  // Search and hash come out without their leading delimiter, while the pathname keeps its slash.
  const auto with_path = UrlPattern::parse_constructor_string("https://tavrin.fr/?q#h");
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->pathname, "/");
  EXPECT_EQ(with_path->search, "q");
  EXPECT_EQ(with_path->hash, "h");
}

TEST(UrlPattern, exponential_alternatives_still_get_an_exact_answer) {
  // Every "a" can be taken two ways: plain backtracking would try 2^60 paths in the first
  // alternative before reaching the second, which matches.
  const auto pattern = UrlPattern::compile("https://tavrin.fr/((?:a|a)*c|a*b)");
  ASSERT_TRUE(pattern) << pattern.error();
  // Sixty a's ending in b must match through the second alternative, and ending in d must not
  // match at all. An engine that gave up early would fail the first expectation.
  EXPECT_TRUE(pattern->test("https://tavrin.fr/" + std::string(60, 'a') + "b"));
  EXPECT_FALSE(pattern->test("https://tavrin.fr/" + std::string(60, 'a') + "d"));
}

TEST(UrlPattern, runaway_backtracking_gives_up_as_no_match) {
  // A lookahead rules out remembering states, so only the step budget stops this one.
  const auto pattern = UrlPattern::compile("https://tavrin.fr/((?:a|a)*(?=b)b)");
  ASSERT_TRUE(pattern) << pattern.error();
  // A budget exhausted on this input is reported as no match. The short input afterwards shows the
  // same pattern still matches when backtracking stays small.
  EXPECT_FALSE(pattern->test("https://tavrin.fr/" + std::string(60, 'a') + "c"));
  EXPECT_TRUE(pattern->test("https://tavrin.fr/aaab"));
}

TEST(UrlPattern, ignore_case_covers_path_search_and_hash_only) {
  // With ignore_case, the pathname, search and hash of the pattern match the URL even though its
  // letters differ in case.
  const auto pattern = UrlPattern::compile("https://tavrin.fr/Docs/:page\\?Q#H", std::nullopt, {.ignore_case = true});
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_TRUE(pattern->test("https://tavrin.fr/dOCS/x?q#h"));
  const auto strict = UrlPattern::compile("https://tavrin.fr/Docs/:page\\?Q#H");
  ASSERT_TRUE(strict);
  // Without the option, the same pattern refuses the same URL, showing that case folding comes
  // only from ignore_case.
  EXPECT_FALSE(strict->test("https://tavrin.fr/dOCS/x?q#h"));
  const auto scheme = UrlPattern::compile("(HTTPS)://tavrin.fr/*", std::nullopt, {.ignore_case = true});
  ASSERT_TRUE(scheme) << scheme.error();
  // Case folding is not applied to the protocol, so the capital pattern fails against a lower-case
  // scheme even with ignore_case set.
  EXPECT_FALSE(scheme->test("https://tavrin.fr/"));
}

}  // namespace
}  // namespace tavrin
