/*
 * Checks how an update manifest is read, in two stages: raw text is parsed into JSON, then
 * read_manifest validates version, notes, publication date, URL, signature and platform entries.
 * choose_target then picks one download entry by trying fallback keys in order. The local read
 * helper chains both stages, so each case needs only a body string. Tests cover every refusal
 * text, the defaults of optional fields, key order and the precedence of platforms, the split
 * between non-JSON bodies and invalid manifests, and the date format check.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Parse failures get a "not JSON" prefix, so a case expecting a manifest refusal cannot pass on a
// body that never parsed.
Result<ReleaseManifest> read(const std::string& body) {
  auto json = parse_manifest_json(body);
  if (!json) return fail("not JSON: " + json.error());
  return read_manifest(*json);
}

// A valid platform entry, reused in the bodies built below.
constexpr const char* kEntry = R"({"url": "https://h/p.tar.gz", "signature": "c2ln"})";

// The version is fixed and the entries go inside "platforms". extra is inserted after that object
// closes, so it must start with a comma to add top-level keys.
std::string with_platforms(const std::string& entries, const std::string& extra = "") {
  return R"({"version": "1.2.4", "platforms": {)" + entries + "}" + extra + "}";
}

// Only the start of each error is compared, so any text after it is not checked. Repeated known
// keys are refused even inside a platform entry, and name and version count as one field. A
// missing top-level url or signature has its own message, unlike a missing member in an entry. The
// entry for darwin is checked even though it is never chosen.
TEST(Manifest, every_refusal_carries_its_text) {
  const std::string entry = kEntry;
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no_version", R"({"url": "https://h/p", "signature": "s"})", "missing field `version`"},
      {"version_twice", R"({"version": "1.2.4", "version": "1.2.5", "url": "https://h/p", "signature": "s"})",
       "duplicate field `version`"},
      {"name_and_version", R"({"name": "1.2.4", "version": "1.2.4", "url": "https://h/p", "signature": "s"})",
       "duplicate field `version`"},
      {"notes_twice", R"({"version": "1.2.4", "notes": "a", "notes": "b", "url": "https://h/p", "signature": "s"})",
       "duplicate field `notes`"},
      {"signature_twice_in_entry",
       with_platforms(R"("linux-x86_64": {"url": "https://h/p", "signature": "a", "signature": "b"})"),
       "duplicate field `signature`"},
      {"no_url", R"({"version": "1.2.4", "signature": "s"})", "the `url` field was not set on the updater response"},
      {"null_url", R"({"version": "1.2.4", "url": null})", "the `url` field was not set on the updater response"},
      {"no_signature", R"({"version": "1.2.4", "url": "https://h/p"})",
       "the `signature` field was not set on the updater response"},
      {"bad_pub_date", R"({"version": "1.2.4", "pub_date": "2026-02-30T10:00:00Z", "url": "https://h/p", "signature": "s"})",
       "invalid value for `pub_date`: the day is out of range"},
      {"pub_date_without_offset", R"({"version": "1.2.4", "pub_date": "2026-01-01T10:00:00", "url": "https://h/p", "signature": "s"})",
       "invalid value for `pub_date`: expected the offset \"Z\" or \"+hh:mm\" at the end"},
      {"other_system_lacks_signature",
       with_platforms(R"("darwin-x86_64": {"url": "https://h/p"}, "linux-x86_64": )" + entry),
       "missing field `signature`"},
      {"entry_lacks_url", with_platforms(R"("linux-x86_64": {"signature": "s"})"), "missing field `url`"},
      {"upper_case_v", R"({"version": "V1.2.4", "url": "https://h/p", "signature": "s"})",
       "invalid semantic version `V1.2.4`"},
      {"version_number", R"({"version": 124, "url": "https://h/p", "signature": "s"})",
       "invalid type: integer `124`, expected a string for `version`"},
      {"not_an_object", R"(["1.2.4"])", "invalid type: sequence, expected an update manifest object"},
      {"bad_url", R"({"version": "1.2.4", "url": "not a url", "signature": "s"})", "invalid URL `not a url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = read(c.body);
    ASSERT_FALSE(m.has_value());
    // The streamed error is shown only when the prefix does not match.
    EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
  }
}

// The first body traces the defaults. name stands in for version, and every leading "v" is removed
// ("vv1.2.4-rc.1+7" becomes 1.2.4-rc.1+7). The date keeps its original text, fraction and offset
// included. The unknown repeated key keeps its last value in raw.
TEST(Manifest, fields_are_read_with_their_defaults) {
  const auto m = read(R"({"name": "vv1.2.4-rc.1+7", "notes": "Corrections", "pub_date": "2026-12-16T14:00:00.25+01:00",
                         "url": "https://h/p.tar.gz", "signature": "c2ln", "other": {"deep": [1, 2]}, "other": 2})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version.to_string(), "1.2.4-rc.1+7");  // every leading "v" removed, `name` for `version`
  EXPECT_EQ(m->notes, "Corrections");
  EXPECT_EQ(m->pub_date, "2026-12-16T14:00:00.25+01:00");
  EXPECT_EQ(m->raw["other"], 2);  // unknown keys are ignored, repeated or not

  // A null notes reads as absent, the same as a missing one.
  const auto bare = read(R"({"version": "1.2.4", "notes": null, "url": "https://h/p", "signature": "s"})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->pub_date.has_value());
}

// Keys are tried in the order "linux-x86_64-app", then "linux-x86_64", and compared
// case-sensitively. When a platforms object is present, only its entries count, even beside a
// top-level url and signature. Without it, the top-level url serves the first key. The refusal
// lists the keys tried.
TEST(Manifest, targets_are_tried_in_order_and_platforms_alone_count_when_present) {
  const std::string entry = kEntry;
  struct Case {
    const char* name;
    std::string body;
    std::string key;  // empty: no target found
    std::string url;
  };
  const std::vector<Case> cases = {
      {"app_key_first", with_platforms(R"("linux-x86_64": {"url": "https://h/plain", "signature": "s"}, "linux-x86_64-app": )" + entry),
       "linux-x86_64-app", "https://h/p.tar.gz"},
      {"second_key_only", with_platforms(R"("linux-x86_64": )" + entry), "linux-x86_64", "https://h/p.tar.gz"},
      {"top_level_url_ignored_beside_platforms",
       with_platforms(R"("linux-x86_64": )" + entry, R"(, "url": "https://h/top", "signature": "t")"), "linux-x86_64",
       "https://h/p.tar.gz"},
      {"top_level_serves_every_key", R"({"version": "1.2.4", "url": "https://h/top", "signature": "t"})",
       "linux-x86_64-app", "https://h/top"},
      {"keys_compare_exactly", with_platforms(R"("Linux-x86_64": )" + entry), "", ""},
      {"other_systems_only",
       with_platforms(R"("darwin-x86_64": )" + entry + R"(, "windows-x86_64": )" + entry,
                      R"(, "url": "https://h/top", "signature": "t")"),
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = read(c.body);
    ASSERT_TRUE(m.has_value()) << m.error();
    const auto target = choose_target(*m);
    // An empty key marks a case where no target may be found.
    if (c.key.empty()) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error(),
                "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
                "`platforms` object");
    } else {
      ASSERT_TRUE(target.has_value()) << target.error();
      EXPECT_EQ(target->key, c.key);
      EXPECT_EQ(target->url, c.url);
    }
  }
}

// The empty text, markup, a trailing comma and trailing content all fail at the JSON stage.
TEST(Manifest, bodies_that_are_not_json_are_told_apart_from_invalid_manifests) {
  for (const char* body : {"", "<html>", "{\"version\": \"1.2.4\",}", "{} trailing"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_manifest_json(body).has_value());
  }
  // 200 levels of nested arrays parse, but read_manifest then refuses anything deeper than 64
  // levels. So this limit is enforced after parsing, as a manifest error.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const auto json = parse_manifest_json("{\"version\": \"1.2.4\", \"x\": " + deep + "}");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(read_manifest(*json).error(), "the update manifest nests deeper than 64 levels");
}

// Accepted: a leap day in a leap year, lower-case t and z, second 60, a nine-digit fraction and a
// negative offset. Refused: a non-leap February 29, month 13, a space separator, a date alone,
// hour 24, an empty fraction, an offset without a colon, a trailing space, a one-digit month and
// an offset of 24 hours.
TEST(Rfc3339, accepts_the_date_time_form_only) {
  for (const char* good : {"2024-02-29T00:00:00Z", "2026-12-16t23:59:60z", "2026-12-16T14:00:00.123456789-05:30"}) {
    EXPECT_TRUE(check_rfc3339(good).has_value()) << good;
  }
  for (const char* bad : {"2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-16 14:00:00Z", "2026-12-16",
                          "2026-12-16T24:00:00Z", "2026-12-16T14:00:00.Z", "2026-12-16T14:00:00+0100",
                          "2026-12-16T14:00:00Z ", "2026-1-16T14:00:00Z", "2026-12-16T14:00:00+24:00"}) {
    EXPECT_FALSE(check_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavrin
