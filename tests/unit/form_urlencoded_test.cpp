/*
 * Checks form_parse, form_serialize and form_first for application/x-www-form-urlencoded text.
 * Parsing is run against the conformance data file under TAVRIN_WPT_DIR and serialising against
 * fixed cases. The two are also checked to round-trip.
 */
#include "support/form_urlencoded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin {
namespace {

using nlohmann::json;

TEST(FormUrlencoded, parses_every_row_of_the_conformance_data) {
  const std::string path = std::string(TAVRIN_WPT_DIR) + "/urlencoded-parser-data.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;
  const json data = json::parse(in);
  std::size_t rows = 0;
  for (const json& row : data) {
    // Rows that are not objects are skipped and not counted.
    if (!row.is_object()) continue;
    ++rows;
    FormPairs expected;
    for (const json& pair : row.at("output")) expected.emplace_back(pair.at(0), pair.at(1));
    EXPECT_EQ(form_parse(row.at("input").get<std::string>()), expected) << "input " << row.at("input").dump();
  }
  // More than 30 rows must have run, so a wrong or truncated data file cannot pass with only a few
  // rows.
  EXPECT_GT(rows, 30u);
}

TEST(FormUrlencoded, serialises_space_as_plus_and_escapes_all_but_a_few_marks) {
  // Only * - . _ pass unescaped and a space becomes +. An invalid UTF-8 byte is serialised as the
  // encoded replacement character.
  const std::pair<FormPairs, std::string> cases[] = {
      {{{"a b", "c d"}}, "a+b=c+d"},
      {{{"*-._", "*-._"}}, "*-._=*-._"},
      {{{"~!'()", "+&=%"}}, "%7E%21%27%28%29=%2B%26%3D%25"},
      {{{"\u00E9", "\u2020"}}, "%C3%A9=%E2%80%A0"},
      {{{"", ""}, {"a", ""}}, "=&a="},
      {{{"bad", "\xFF"}}, "bad=%EF%BF%BD"},
      {{}, ""},
  };
  for (const auto& [pairs, expected] : cases) EXPECT_EQ(form_serialize(pairs), expected) << expected;
}

TEST(FormUrlencoded, serialised_pairs_parse_back_to_themselves) {
  const FormPairs pairs = {{"q", "a+b c&d=e"}, {"\u00E9t\u00E9", "100%"}, {"", "="}, {"x", ""}};
  EXPECT_EQ(form_parse(form_serialize(pairs)), pairs);
}

TEST(FormUrlencoded, first_returns_the_first_value_of_a_name) {
  // c, which has no '=', parses with an empty value, and for the repeated name a the first value
  // is the one returned.
  const FormPairs pairs = form_parse("a=1&b=2&a=3&c");
  ASSERT_NE(form_first(pairs, "a"), nullptr);
  EXPECT_EQ(*form_first(pairs, "a"), "1");
  ASSERT_NE(form_first(pairs, "c"), nullptr);
  EXPECT_EQ(*form_first(pairs, "c"), "");
  EXPECT_EQ(form_first(pairs, "A"), nullptr) << "names compare exactly";
  EXPECT_EQ(form_first(pairs, "d"), nullptr);
}

}  // namespace
}  // namespace tavrin
