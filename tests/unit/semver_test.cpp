/*
 * Checks SemVer::parse, serialisation, the ordering operators and compare_with_build against
 * table-driven cases. Valid texts must parse into major, minor, patch, pre-release identifiers and
 * build text, and print back unchanged. Malformed texts must fail with an error carrying a fixed
 * phrase. Precedence is tested by comparing every pair in an ordered chain, so one list yields all
 * the less, equal and greater checks. Build metadata is ignored by the operators but ordered by
 * compare_with_build, which must also be antisymmetric.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tavrin {
namespace {

// One accepted text and the parts parse must produce from it. build holds the text after '+'
// verbatim.
struct ValidCase {
  const char* name;
  const char* text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre;
  const char* build;
};

TEST(SemVer, valid_versions_parse_into_their_parts_and_serialise_back_unchanged) {
  // Edge cases covered: the 64-bit maximum as major, numeric pre-release identifiers beyond 64
  // bits kept as text, and leading zeros allowed in alphanumeric identifiers and in build
  // metadata. Hyphens are allowed anywhere in an identifier, even as the whole identifier.
  const std::vector<ValidCase> cases = {
      {"plain", "1.2.3", 1, 2, 3, {}, ""},
      {"zeros", "0.0.0", 0, 0, 0, {}, ""},
      {"largest_uint64", "18446744073709551615.0.1", 18446744073709551615ull, 0, 1, {}, ""},
      {"pre_release_mixed", "1.0.0-alpha.1.x-y", 1, 0, 0, {"alpha", "1", "x-y"}, ""},
      {"pre_release_zero", "1.0.0-0", 1, 0, 0, {"0"}, ""},
      {"alphanumeric_may_start_with_zero", "1.0.0-0a.00b", 1, 0, 0, {"0a", "00b"}, ""},
      {"hyphen_only_identifier", "1.0.0--", 1, 0, 0, {"-"}, ""},
      {"huge_numeric_pre_release", "1.0.0-99999999999999999999999", 1, 0, 0, {"99999999999999999999999"}, ""},
      {"build_only", "1.0.0+20130313144700", 1, 0, 0, {}, "20130313144700"},
      {"build_with_leading_zeros", "1.0.0+001.0", 1, 0, 0, {}, "001.0"},
      {"pre_and_build", "1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, "exp.sha.5114f85"},
      {"hyphen_in_build", "1.0.0+a-b--c", 1, 0, 0, {}, "a-b--c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    // Round-trip check: serialisation must reproduce the input exactly, so parse may not normalise
    // anything.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, malformed_versions_are_refused_with_a_reason) {
  // Each refusal exercises a separate rule. A version needs exactly three core numbers, with no
  // prefix, sign or surrounding whitespace and no leading zero. Values one past the 64-bit maximum
  // are refused. Identifiers may not be empty, and numeric pre-release identifiers may not start
  // with zero. Identifiers may use only ASCII letters, digits and hyphens.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"empty", ""},
      {"two_numbers", "1.2"},
      {"four_numbers", "1.2.3.4"},
      {"v_prefix", "v1.2.3"},
      {"leading_space", " 1.2.3"},
      {"trailing_newline", "1.2.3\n"},
      {"leading_zero_major", "01.2.3"},
      {"leading_zero_patch", "1.2.03"},
      {"empty_minor", "1..3"},
      {"sign", "+1.2.3"},
      {"negative", "1.-2.3"},
      {"major_overflow", "18446744073709551616.0.0"},
      {"patch_overflow", "1.0.99999999999999999999"},
      {"empty_pre_release", "1.2.3-"},
      {"empty_pre_identifier", "1.2.3-alpha..1"},
      {"trailing_dot_in_pre", "1.2.3-alpha."},
      {"leading_zero_numeric_pre", "1.2.3-01"},
      {"leading_zero_numeric_pre_later", "1.2.3-alpha.007"},
      {"bad_char_in_pre", "1.2.3-al_pha"},
      {"non_ascii_in_pre", "1.2.3-b\xC3\xA9ta"},
      {"empty_build", "1.2.3+"},
      {"empty_build_identifier", "1.2.3+a..b"},
      {"plus_in_build", "1.2.3+a+b"},
      {"bad_char_in_build", "1.2.3+a/b"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto v = SemVer::parse(text);
    // The streamed message is evaluated only when the assertion fails, that is, when v holds a
    // value, so dereferencing v here is valid.
    ASSERT_FALSE(v.has_value()) << v->to_string();
    EXPECT_NE(v.error().find("invalid semantic version"), std::string::npos) << v.error();
  }
  // A NUL inside the text is not a terminator.
  EXPECT_FALSE(SemVer::parse(std::string_view("1.2.3\0", 6)).has_value());
}

// Parses a text the test knows to be valid. On failure it records the error but returns a default
// SemVer, so the caller keeps running.
SemVer parsed(const char* text) {
  auto v = SemVer::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(SemVer{});
}

TEST(SemVer, precedence_follows_the_standard_chain) {
  // Listed in strictly increasing precedence, so position i < j must mean a < b.
  const std::vector<const char*> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.2.3", "1.2.4", "1.3.0", "2.0.0", "10.0.0",
  };
  // Compares all 169 ordered pairs of the 13 entries, including each entry with itself. It checks
  // <, == and > against index order.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      const auto a = parsed(chain[i]);
      const auto b = parsed(chain[j]);
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a > b, i > j);
    }
  }
}

TEST(SemVer, precedence_details) {
  // numeric identifiers compare as numbers, even beyond 64 bits
  EXPECT_LT(parsed("1.0.0-2"), parsed("1.0.0-10"));
  // Both values exceed the 64-bit range. The first has 20 digits and the second 21, so the first
  // is smaller by value, although a character-by-character comparison would rank it higher.
  EXPECT_LT(parsed("1.0.0-18446744073709551616"), parsed("1.0.0-100000000000000000000"));
  // numeric identifiers are lower than alphanumeric ones, whatever their characters
  EXPECT_LT(parsed("1.0.0-999"), parsed("1.0.0-0a"));
  // A lone '-' is an alphanumeric identifier, so it ranks above any numeric one.
  EXPECT_LT(parsed("1.0.0-999"), parsed("1.0.0--"));
  // alphanumeric identifiers compare in ASCII order: upper case before lower case
  EXPECT_LT(parsed("1.0.0-Beta"), parsed("1.0.0-alpha"));
  // the core wins over the pre-release
  EXPECT_LT(parsed("1.0.0"), parsed("1.0.1-alpha"));
  // Core numbers compare as integers: 9 < 10, although "1.9" would sort after "1.10" as text.
  EXPECT_LT(parsed("1.9.0"), parsed("1.10.0"));
}

TEST(SemVer, build_metadata_takes_no_part_in_precedence) {
  EXPECT_EQ(parsed("1.0.0+a"), parsed("1.0.0+b"));
  EXPECT_EQ(parsed("1.0.0-rc.1+x"), parsed("1.0.0-rc.1"));
  EXPECT_LT(parsed("1.0.0-rc.1+zzz"), parsed("1.0.0+aaa"));
  // The three-way result is a std::weak_ordering: distinct build texts with the same precedence
  // give equivalent.
  EXPECT_EQ(parsed("1.0.0+a") <=> parsed("1.0.0+b"), std::weak_ordering::equivalent);
}

TEST(SemVer, comparison_with_build_metadata_orders_versions_that_precedence_calls_equal) {
  // Each row: a, b, expected sign of compare_with_build(a, b).
  const std::vector<std::tuple<const char*, const char*, int>> cases = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.3+a.1", "1.2.3+a.1", 0},
      {"1.2.3", "1.2.3+0", -1},            // no build metadata first
      {"1.2.3+1", "1.2.3+2", -1},
      {"1.2.3+2", "1.2.3+10", -1},         // numeric by value
      {"1.2.3+01", "1.2.3+1", -1},         // same value, different text: unequal, ordered by text
      {"1.2.3+9", "1.2.3+a", -1},          // numeric before alphanumeric
      {"1.2.3+a", "1.2.3+a.0", -1},        // fewer identifiers first
      {"1.2.3+B", "1.2.3+a", -1},          // ASCII order
      {"1.2.3-rc.1+zzz", "1.2.3+aaa", -1},  // precedence still decides first
      {"1.2.4+0", "1.2.3+9", 1},
      {"1.2.3-rc.1", "1.2.3-rc.1+x", -1},
  };
  // Each row is checked in both directions. The reversed call must give the reverse of the forward
  // ordering.
  for (const auto& [a, b, sign] : cases) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    const auto forward = compare_with_build(parsed(a), parsed(b));
    const auto backward = compare_with_build(parsed(b), parsed(a));
    EXPECT_EQ(forward < 0, sign < 0);
    EXPECT_EQ(forward == 0, sign == 0);
    EXPECT_EQ(forward > 0, sign > 0);
    EXPECT_EQ(backward, 0 <=> forward);  // antisymmetric
  }
}

}  // namespace
}  // namespace tavrin
