// Feeds arbitrary bytes to the hand-over decoder, as any process of the user may send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/single_instance.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = tavrin::is_valid_utf8(input);
  // The sending side's conversion always yields text the receiver accepts, and leaves valid
  // text as it is.
  const std::string lossy = tavrin::to_utf8_lossy(input);
  if (!tavrin::is_valid_utf8(lossy) || (valid && lossy != input)) std::abort();

  const auto decoded = tavrin::decode_handover(input);
  if (decoded.has_value() != valid) std::abort();
  if (!decoded) return 0;
  if (decoded->args.empty()) std::abort();
  if (input.find(std::string_view("\0\0", 2)) != std::string_view::npos) {
    // A message with the pair is exactly what its sender encoded.
    if (tavrin::encode_handover(decoded->cwd, decoded->args) != input) std::abort();
  } else if (!decoded->cwd.empty() || decoded->args.size() != 1 || !decoded->args[0].empty()) {
    std::abort();
  }
  return 0;
}
