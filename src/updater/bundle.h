#pragma once
// The application bundle on Linux: one self-contained directory holding the executable under
// bin/, its data beside it, and a marker file at its top. Only a directory carrying the marker
// is ever replaced by an update; a program installed anywhere else (a system prefix, a build
// tree) has no bundle and never swaps or removes a directory.
#include <string_view>

namespace tavrin {

// Name of the marker file at the top of a bundle directory.
inline constexpr std::string_view kBundleMarker = ".tavrin-bundle";
// Folder of the bundle that holds the executable.
inline constexpr std::string_view kBundleBinDir = "bin";

}  // namespace tavrin
