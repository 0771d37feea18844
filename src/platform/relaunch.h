#pragma once
// Starting the program again after an update: the same executable path (where the new bundle
// now lies) with the arguments this process was started with, less the first.
#include <string>
#include <vector>

#include "support/result.h"

namespace tavrin::platform {

struct Launch {
  std::string executable;
  std::vector<std::string> args;  // without the program name
};

// This process's executable and arguments, read at start, before an update moves the files.
Result<Launch> current_launch();

// Starts the program in a session of its own, so it outlives this process; does not wait.
Result<void> start_detached(const Launch& launch);

}  // namespace tavrin::platform
