#pragma once
// The application bundle on Linux: one self-contained directory holding the executable under
// bin/, its data beside it, and a marker file at its top. Only a directory carrying the marker
// is ever replaced by an update; a program installed anywhere else (a system prefix, a build
// tree) has no bundle and never swaps or removes a directory.
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin {

// Name of the marker file at the top of a bundle directory.
inline constexpr std::string_view kBundleMarker = ".tavrin-bundle";
// Folder of the bundle that holds the executable.
inline constexpr std::string_view kBundleBinDir = "bin";

// The bundle path that an update would replace, from the absolute path of the running
// executable: the folder that holds it, or, when that folder is "bin", the folder above.
// Whether a marker is there is the install's question. Fails with "Failed to determine
// updater package extract path." when no such folder can be named (a relative path, or a
// bundle that would be the root itself).
Result<std::string> bundle_path_for_executable(std::string_view executable);

// The absolute path of the running executable (/proc/self/exe).
Result<std::string> running_executable_path();

}  // namespace tavrin
