#pragma once
// The desktop's administrator prompt, for the one step that may need it: swapping the
// application bundle when the user may not write where it lies. Only our own swap step runs
// with those rights, the paths each given as an argument of its own (no shell text).
//
// Threading: call from any thread; the prompt lives on the main thread, so a caller that waits
// for `done` must not be the main thread. `done` runs exactly once, on the main thread.
#include <functional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tavrin::platform {

class AdminPrompt {
 public:
  virtual ~AdminPrompt() = default;
  // Runs the swap step with `paths` as its arguments once the user agrees; a refused or
  // cancelled prompt, a missing prompt tool or a failing step all end in an error.
  virtual void run_swap_step(std::vector<std::string> paths, std::function<void(Result<void>)> done) = 0;
};

}  // namespace tavrin::platform
