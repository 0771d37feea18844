#pragma once
// The update manifest that the update host serves, and the choice of the package for this
// system. The manifest is outside input: every field is checked, a repeated field is refused
// and each refusal carries the text the update service reports.
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/semver.h"

namespace tavrin {

// Target keys tried on this system, in order: system, architecture and installer kind, then
// system and architecture.
inline constexpr std::array<std::string_view, 2> kTargetKeys = {"linux-x86_64-app", "linux-x86_64"};

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as written
  // When present it alone is used; the top-level url and signature are then ignored.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  nlohmann::json raw;  // the whole manifest
};

// A body read as JSON, with the first repeated field of the manifest (`name` and `version`
// count as one), which the JSON value itself can no longer show.
struct ManifestJson {
  nlohmann::json value;
  std::optional<std::string> duplicate_field;
  bool too_deep = false;
};

// Fails with the JSON reader's text when the body is not JSON.
Result<ManifestJson> parse_manifest_json(std::string_view body);

// Fails with the text of the first problem: "duplicate field `{}`", "missing field `{}`",
// "invalid value for `pub_date`: {}", "the `url` field was not set on the updater response",
// "the `signature` field was not set on the updater response", a type or a URL or a version
// that does not read.
Result<ReleaseManifest> read_manifest(const ManifestJson& json);

struct ChosenTarget {
  std::string key;
  std::string url;
  std::string signature;
};

// The first target key that yields a URL and a signature, else "None of the fallback
// platforms `[…]` were found in the response `platforms` object".
Result<ChosenTarget> choose_target(const ReleaseManifest& manifest);

// Every leading lower-case "v" removed ("vv1.2.4" → "1.2.4"); an upper-case "V" stays.
std::string_view strip_leading_v(std::string_view version);

// Checks an RFC 3339 date-time ("2026-12-16T14:00:00Z", "…T14:00:00.5+01:00"); the error
// says what is wrong.
Result<void> check_rfc3339(std::string_view text);

}  // namespace tavrin
