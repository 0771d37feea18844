/*
 * Checks the helpers that name a parsed JSON value by kind and value, the error messages built
 * from those names, and the typed readers that return a value or one of those messages. The table
 * cases also pin down how parsing classifies numbers. Whole numbers inside the unsigned or signed
 * 64-bit range stay integers. Anything written with a fraction or exponent, or lying outside those
 * ranges, becomes a floating point value, always printed without an exponent and with at least one
 * fractional digit.
 */
#include "support/json_describe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavrin {
namespace {

using nlohmann::json;

TEST(JsonDescribe, found_values_are_named_by_kind_and_value) {
  struct Case {
    const char* name;
    const char* json_text;
    std::string described;
  };
  const Case cases[] = {
      {"null", "null", "null"},
      {"true", "true", "boolean `true`"},
      {"false", "false", "boolean `false`"},
      {"zero", "0", "integer `0`"},
      {"negative_integer", "-1", "integer `-1`"},
      {"largest_u64", "18446744073709551615", "integer `18446744073709551615`"},
      {"smallest_i64", "-9223372036854775808", "integer `-9223372036854775808`"},
      {"beyond_u64_is_float", "18446744073709551616", "floating point `18446744073709552000.0`"},
      {"beyond_i64_is_float", "-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"fraction", "2.5", "floating point `2.5`"},
      {"integral_written_with_fraction", "5.0", "floating point `5.0`"},
      {"integral_written_with_exponent", "5e0", "floating point `5.0`"},
      {"negative_zero", "-0.0", "floating point `-0.0`"},
      {"small_exponent", "1e-7", "floating point `0.0000001`"},
      {"large_exponent", "1e300", "floating point `1" + std::string(300, '0') + ".0`"},
      {"shortest_digits", "0.1", "floating point `0.1`"},
      {"shortest_digits_with_integer_part", "123.456", "floating point `123.456`"},
      {"string", R"("3")", R"(string "3")"},
      {"string_escapes", R"("a\"b\\c\n\u0001")", R"(string "a\"b\\c\n\u0001")"},
      {"string_non_ascii_kept", R"("été")", R"(string "été")"},
      {"array", "[1]", "sequence"},
      {"object", "{}", "map"},
  };
  for (const auto& c : cases) {
    // The trace tags any failure with the case name, so a failing row can be found in the table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_json_value(json::parse(c.json_text)), c.described);
  }
}

// Infinity and NaN never come out of parsing, but float_text still gives them fixed spellings. The
// smallest subnormal and the largest double show that no exponent is ever used: their texts are
// 326 and 311 characters long.
TEST(JsonDescribe, float_text_of_values_no_parser_produces) {
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(float_text(1.7976931348623157e308), "17976931348623157" + std::string(292, '0') + ".0");
}

// Each form puts a fixed phrase around the expectation text given. Value descriptions follow
// describe_json_value, so null appears bare while an integer is back-quoted.
TEST(JsonDescribe, message_forms) {
  EXPECT_EQ(invalid_type(json(nullptr), "u32"), "invalid type: null, expected u32");
  EXPECT_EQ(invalid_value(json(-1), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(5, "fewer elements in array"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(missing_field("title"), "missing field `title`");
}

// read_u32 has two kinds of refusal. An integer outside 0..4294967295 is an invalid value. Every
// other kind is an invalid type, including 5.0 and the digit string "3".
TEST(JsonDescribe, u32_reader_takes_integers_in_range_only) {
  struct Case {
    const char* name;
    const char* json_text;
    std::optional<std::uint32_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"zero", "0", 0u, ""},
      {"largest", "4294967295", 4294967295u, ""},
      {"one_past_largest", "4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"negative", "-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"fraction", "2.5", std::nullopt, "invalid type: floating point `2.5`, expected u32"},
      {"integral_float", "5.0", std::nullopt, "invalid type: floating point `5.0`, expected u32"},
      {"string_digit", R"("3")", std::nullopt, R"(invalid type: string "3", expected u32)"},
      {"boolean", "true", std::nullopt, "invalid type: boolean `true`, expected u32"},
      {"null", "null", std::nullopt, "invalid type: null, expected u32"},
      {"array", "[3]", std::nullopt, "invalid type: sequence, expected u32"},
      {"object", R"({"count":3})", std::nullopt, "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_u32(json::parse(c.json_text));
    // The ASSERTs stop a case before it dereferences a missing value or reads a missing error.
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A value built in code rather than parsed may hold a small number as a signed integer.
  EXPECT_EQ(read_u32(json(std::int64_t{7})).value_or(0), 7u);
  // A signed integer built in code is range-checked the same way as a parsed one, with the same
  // invalid-value text.
  EXPECT_EQ(read_u32(json(std::int64_t{-7})).error(), "invalid value: integer `-7`, expected u32");
}

// Both readers use the invalid-type form and name what they wanted as "a string" or "a boolean".
TEST(JsonDescribe, string_and_boolean_readers_name_what_they_wanted) {
  EXPECT_EQ(read_string(json("x")).value_or(""), "x");
  EXPECT_EQ(read_string(json(1)).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_bool(json(false)).value_or(true), false);
  EXPECT_EQ(read_bool(json("yes")).error(), R"(invalid type: string "yes", expected a boolean)");
}

}  // namespace
}  // namespace tavrin
