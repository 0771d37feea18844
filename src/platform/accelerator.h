#pragma once
// Accelerators in their text form ("CmdOrCtrl+Shift+H"), read once for every toolkit adapter.
// The Command key of other systems is Ctrl here.
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin::platform {

struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  // One character ("R", "=", "[") or a key name ("Space", "F11"), as written.
  std::string key;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tavrin::platform
