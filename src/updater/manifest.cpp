/*
 * Reads the update manifest in two passes and picks the package for this system.
 * parse_manifest_json reads the body into a JSON value and keeps a stack of frames that notes what
 * that value cannot show: the first repeated known field, and whether nesting went past kMaxDepth.
 * read_manifest refuses those two cases first, then checks each field in turn and stops at the
 * first problem. choose_target then walks kTargetKeys in order. check_rfc3339 and strip_leading_v
 * are also used by the update service on the version that the signature carries.
 */
#include "updater/manifest.h"

#include <algorithm>
#include <set>
#include <vector>

#include "support/json_describe.h"
#include "support/url.h"

namespace tavrin {
namespace {

// Deeper nesting has no use in a manifest; refusing it keeps the values small to walk.
constexpr std::size_t kMaxDepth = 64;

// The kind of an open object or array. Top is the root object, Platforms the object given as the
// root's "platforms" value, and Entry each object directly inside that. Every array and every
// other object is Other, so its keys are never counted as repeats.
enum class Frame { Top, Platforms, Entry, Other };

// One open object or array on the parser's stack. last_key is how the next object_start knows it
// is the value of "platforms". seen holds field names after known_field maps them, so "name" and
// "version" fill one slot.
struct FrameState {
  Frame kind;
  std::string last_key;
  std::set<std::string> seen;
};

// The fields that the reader takes, by frame; a repeat of any other key changes nothing.
std::optional<std::string> known_field(Frame frame, const std::string& key) {
  if (frame == Frame::Top) {
    // Both spellings return "version", so a body with both "name" and "version" is reported as a
    // repeat of `version`.
    if (key == "version" || key == "name") return std::string("version");
    if (key == "notes" || key == "pub_date" || key == "platforms" || key == "url" || key == "signature") return key;
  } else if (frame == Frame::Entry) {
    if (key == "url" || key == "signature") return key;
  }
  return std::nullopt;
}

// A JSON null counts as absent, the same as a missing key.
bool is_absent(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Three outcomes: an error for a non-string value, an empty optional when the key is absent, or
// the text.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, const char* key) {
  if (is_absent(object, key)) return std::optional<std::string>();
  const auto& value = object.at(key);
  if (!value.is_string()) return fail(invalid_type(value, "a string") + " for `" + key + "`");
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::string> checked_url(const std::string& text) {
  if (!Url::parse(text)) return fail("invalid URL `" + text + "`");
  return text;
}

// Presence is checked before URL syntax. An entry with a bad URL and no signature therefore
// reports the missing signature. The error names the target key only when the entry is not an
// object.
Result<PlatformEntry> read_entry(const std::string& target, const nlohmann::json& entry) {
  if (!entry.is_object()) return fail(invalid_type(entry, "a platform entry") + " for `" + target + "`");
  auto url = optional_string(entry, "url");
  if (!url) return fail(url.error());
  if (!*url) return fail(missing_field("url"));
  auto signature = optional_string(entry, "signature");
  if (!signature) return fail(signature.error());
  if (!*signature) return fail(missing_field("signature"));
  auto valid_url = checked_url(**url);
  if (!valid_url) return fail(valid_url.error());
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

// An empty view is not digits, so fixed() fails when the text is too short for a field.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass only views that is_digits has accepted, of at most four digits, so n stays far
// below the int range.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::string_view strip_leading_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

Result<void> check_rfc3339(std::string_view t) {
  // date-time = YYYY-MM-DD ("T" / "t") hh:mm:ss [.fraction] ("Z" / "z" / ("+" / "-") hh:mm)
  const auto fixed = [&](std::size_t at, std::size_t length) {
    // Checks the bound before substr, so a short text fails here instead of reading past its end.
    return at + length <= t.size() && is_digits(t.substr(at, length));
  };
  if (!(fixed(0, 4) && t.size() > 4 && t[4] == '-' && fixed(5, 2) && t.size() > 7 && t[7] == '-' && fixed(8, 2))) {
    return fail("expected a date written YYYY-MM-DD");
  }
  const int year = number(t.substr(0, 4));
  const int month = number(t.substr(5, 2));
  const int day = number(t.substr(8, 2));
  if (month < 1 || month > 12) return fail("the month is out of range");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule. 2024 and 2000 are leap years and 1900 is not, so "1900-02-29" fails with the
  // day out of range.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return fail("the day is out of range");
  if (t.size() < 11 || (t[10] != 'T' && t[10] != 't')) return fail("expected \"T\" between the date and the time");
  if (!(fixed(11, 2) && t.size() > 13 && t[13] == ':' && fixed(14, 2) && t.size() > 16 && t[16] == ':' &&
        fixed(17, 2))) {
    return fail("expected a time written hh:mm:ss");
  }
  if (number(t.substr(11, 2)) > 23) return fail("the hour is out of range");
  if (number(t.substr(14, 2)) > 59) return fail("the minute is out of range");
  if (number(t.substr(17, 2)) > 60) return fail("the second is out of range");  // 60: a leap second
  std::size_t at = 19;
  // Any number of fraction digits is accepted, but at least one must follow the dot. In
  // "…T14:00:00.5+01:00" the offset is then looked for at index 21.
  if (at < t.size() && t[at] == '.') {
    std::size_t end = at + 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    if (end == at + 1) return fail("expected digits after the decimal point");
    at = end;
  }
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return {};
  // at + 6 == size means the offset is exactly "+hh:mm" and ends the text. This also keeps t[at +
  // 3] within bounds.
  if (at < t.size() && (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && fixed(at + 1, 2) &&
      t[at + 3] == ':' && fixed(at + 4, 2)) {
    if (number(t.substr(at + 1, 2)) > 23 || number(t.substr(at + 4, 2)) > 59) return fail("the offset is out of range");
    return {};
  }
  return fail("expected the offset \"Z\" or \"+hh:mm\" at the end");
}

Result<ManifestJson> parse_manifest_json(std::string_view body) {
  ManifestJson out;
  std::vector<FrameState> stack;
  // nlohmann calls this for each token while it parses. Its depth argument is ignored because the
  // stack tracks the depth. Returning false drops the value just finished.
  const auto on_event = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame kind = Frame::Other;
        if (event == E::object_start) {
          if (stack.empty()) {
            kind = Frame::Top;
          } else if (stack.back().kind == Frame::Top && stack.back().last_key == "platforms") {
            kind = Frame::Platforms;
          } else if (stack.back().kind == Frame::Platforms) {
            kind = Frame::Entry;
          }
        }
        stack.push_back({kind, {}, {}});
        // Arrays count too. Parsing goes on so the body's syntax is still checked, and
        // read_manifest reports the flag.
        if (stack.size() > kMaxDepth) out.too_deep = true;
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        // Values nested too deep are dropped at once rather than kept for the reader.
        return !(out.too_deep && stack.size() >= kMaxDepth);
      case E::key: {
        if (stack.empty()) break;
        auto& frame = stack.back();
        frame.last_key = parsed.get<std::string>();
        if (auto field = known_field(frame.kind, frame.last_key)) {
          // Only the first repeat is kept, so the error names the earliest one in the body.
          if (!frame.seen.insert(*field).second && !out.duplicate_field) out.duplicate_field = *field;
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  // Syntax errors, and nlohmann's own limits, come back as its exception text.
  try {
    out.value = nlohmann::json::parse(body.begin(), body.end(), on_event);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

Result<ReleaseManifest> read_manifest(const ManifestJson& json) {
  if (json.too_deep) return fail("the update manifest nests deeper than " + std::to_string(kMaxDepth) + " levels");
  if (json.duplicate_field) return fail("duplicate field `" + *json.duplicate_field + "`");
  const nlohmann::json& root = json.value;
  if (!root.is_object()) return fail(invalid_type(root, "an update manifest object"));

  ReleaseManifest manifest;
  // "version" wins when present. Since a body with both keys is already refused as a repeat, this
  // just picks whichever one is there.
  const char* version_key = root.contains("version") ? "version" : "name";
  if (is_absent(root, version_key)) {
    // A key that is present with null gets the type error. A key that is absent gets the
    // missing-field error.
    if (root.contains(version_key)) return fail(invalid_type(root.at(version_key), "a string") + " for `version`");
    return fail(missing_field("version"));
  }
  const auto& version = root.at(version_key);
  if (!version.is_string()) return fail(invalid_type(version, "a string") + " for `version`");
  auto parsed = SemVer::parse(strip_leading_v(version.get_ref<const std::string&>()));
  if (!parsed) return fail(parsed.error());
  manifest.version = std::move(*parsed);

  auto notes = optional_string(root, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(root, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date) {
    if (auto valid = check_rfc3339(**pub_date); !valid) return fail("invalid value for `pub_date`: " + valid.error());
    manifest.pub_date = std::move(*pub_date);
  }

  // When "platforms" is present, its entries are the only source. Each must be valid, one bad
  // entry fails the whole manifest, and the top-level url and signature are not even read.
  if (!is_absent(root, "platforms")) {
    const auto& platforms = root.at("platforms");
    if (!platforms.is_object()) return fail(invalid_type(platforms, "a map") + " for `platforms`");
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [target, entry] : platforms.items()) {
      auto read = read_entry(target, entry);
      if (!read) return fail(read.error());
      entries.emplace(target, std::move(*read));
    }
    manifest.platforms = std::move(entries);
  } else {
    // Without "platforms", both top-level fields are required. The url is checked for syntax only
    // after both are found.
    auto url = optional_string(root, "url");
    if (!url) return fail(url.error());
    if (!*url) return fail("the `url` field was not set on the updater response");
    auto signature = optional_string(root, "signature");
    if (!signature) return fail(signature.error());
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    if (auto valid = checked_url(**url); !valid) return fail(valid.error());
    manifest.url = std::move(*url);
    manifest.signature = std::move(*signature);
  }
  // A copy of the checked root, which check() passes on as the update's raw JSON.
  manifest.raw = root;
  return manifest;
}

Result<ChosenTarget> choose_target(const ReleaseManifest& manifest) {
  // With a platforms map, the first key in kTargetKeys that the map contains wins. Without one,
  // read_manifest has already required the url and signature, so the first key always matches and
  // carries them.
  for (const auto key : kTargetKeys) {
    if (manifest.platforms) {
      const auto it = manifest.platforms->find(std::string(key));
      if (it != manifest.platforms->end()) return ChosenTarget{std::string(key), it->second.url, it->second.signature};
    } else if (manifest.url && manifest.signature) {
      return ChosenTarget{std::string(key), *manifest.url, *manifest.signature};
    }
  }
  // Builds `["linux-x86_64-app", "linux-x86_64"]` from kTargetKeys for the error text.
  std::string tried = "[";
  for (std::size_t i = 0; i < kTargetKeys.size(); ++i) {
    if (i > 0) tried += ", ";
    tried += '"';
    tried += kTargetKeys[i];
    tried += '"';
  }
  tried += ']';
  return fail("None of the fallback platforms `" + tried + "` were found in the response `platforms` object");
}

}  // namespace tavrin
