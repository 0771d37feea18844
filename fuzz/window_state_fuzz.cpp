// Reads arbitrary bytes as the window-state file, which any process of the user may have
// written. Beyond never crashing: a table that reads is written back as text that reads as
// the same table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = tavrin::parse_window_state(text);
  if (!table) return 0;
  const std::string written = tavrin::serialize_window_state(*table);
  const auto again = tavrin::parse_window_state(written);
  if (!again || *again != *table) {
    std::fprintf(stderr, "the table does not read back from its own text:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}
