/*
 * Checks is_valid_utf8 and to_utf8_lossy against one table. A row counts as valid exactly when its
 * expected lossy text equals its input, and every lossy result must itself pass the validity
 * check.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  const char* name;
  std::string input;
  std::string lossy;  // the expected replacement; equal to input when valid
};

// Takes an explicit length so an embedded NUL byte is kept; building from the pointer alone would
// stop at it.
std::string S(const char* s, std::size_t n) { return std::string(s, n); }

TEST(Utf8, validity_and_lossy_replacement_by_maximal_subpart) {
  // Each bad lead byte, stray continuation or rejected sequence byte gets its own replacement, but
  // a truncated prefix of a well-formed sequence collapses to one: in truncated_then_valid, two
  // leftover bytes become one replacement and the valid pair after them is kept.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii_with_nul", S("a\0b", 3), S("a\0b", 3)},
      {"two_three_four_byte_forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest_scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone_continuation", "a\x80z", "a" + kFffd + "z"},
      {"invalid_lead_bytes", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
      {"overlong_two_bytes", "\xC0\xAF", kFffd + kFffd},
      {"overlong_three_bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above_max", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"truncated_three_byte_at_end", "a\xE2\x82", "a" + kFffd},
      {"truncated_four_byte_then_ascii", "\xF0\x9F\x98z", kFffd + "z"},
      {"truncated_then_valid", "\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
      {"latin1_path", "/home/j\xE9r\xF4me", "/home/j" + kFffd + "r" + kFffd + "me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
    EXPECT_EQ(to_utf8_lossy(c.input), c.lossy);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.input)));
  }
}

}  // namespace
}  // namespace tavrin
