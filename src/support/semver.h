#pragma once
// Semantic Versioning 2.0.0: strict parsing, serialisation and precedence. Versions come from
// the network (update manifests), so every malformed form is refused with a reason rather
// than guessed at.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavrin {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, empty for a release
  std::string build;             // build metadata without "+", empty when absent

  // "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and nothing else: no "v" prefix, no whitespace.
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence. Build metadata takes no part, so two versions that differ only in it are
  // equivalent without being identical (hence a weak ordering).
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Precedence, then build metadata: unlike precedence alone, two versions that differ only in
// build metadata are ordered and unequal, so "1.2.4+2" is a different release from
// "1.2.4+1". No build metadata comes first; identifiers then compare as pre-release ones do
// (numeric ones by value, before alphanumeric ones), and equal only when written the same.
// Zero means the two versions are identical.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

}  // namespace tavrin
