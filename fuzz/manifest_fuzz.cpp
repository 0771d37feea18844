// Reads arbitrary bytes as an update manifest and chooses its target. Beyond never crashing:
// a manifest that reads must name a version that reads back as itself, and a chosen target
// must be one of this system's keys.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto json = tavrin::parse_manifest_json(body);
  if (!json) return 0;
  const auto manifest = tavrin::read_manifest(*json);
  if (!manifest) return 0;
  const std::string version = manifest->version.to_string();
  const auto again = tavrin::SemVer::parse(version);
  if (!again || again->to_string() != version || tavrin::compare_with_build(*again, manifest->version) != 0) {
    std::fprintf(stderr, "version %s does not read back as itself\n", version.c_str());
    std::abort();
  }
  if (const auto target = tavrin::choose_target(*manifest)) {
    if (target->key != tavrin::kTargetKeys[0] && target->key != tavrin::kTargetKeys[1]) std::abort();
  }
  return 0;
}
