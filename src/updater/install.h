#pragma once
// Replacing the installed bundle with a verified update package (a gzip-compressed tar archive
// with one top-level directory), on the bundle's own file system so the swap is one rename.
//
// Runs on a worker for blocking work: it reads and writes the disk and may wait for the
// administrator step, which the desktop shows on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "support/result.h"

namespace tavrin {

inline constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
inline constexpr std::string_view kNoWorkDirText = "temp directory is not on the same mount point as the app";

// The three paths the administrator step works on, each passed to it as an argument of its own.
struct SwapPaths {
  std::string new_bundle;  // the unpacked update, becomes the bundle
  std::string bundle;      // the installed bundle
  std::string backup;      // where the bundle goes when the two cannot be exchanged
};

// What the install asks of the system; `system_install_env` gives the real one, tests replace
// single members to reach every path.
struct InstallEnv {
  std::string temp_dir;
  std::string home_dir;
  // The device a directory lies on; nullopt when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::string& dir)> device_of;
  // Six letters and digits from a secure source.
  std::function<Result<std::string>()> random_suffix;
  // Atomic exchange of two directories; 0 or the errno value.
  std::function<int(const std::string& from, const std::string& to)> exchange;
  // Moves `from` to `to`, never over an existing entry; 0 or the errno value.
  std::function<int(const std::string& from, const std::string& to)> move;
  // The swap done again with administrator rights; waits for the user's answer.
  std::function<Result<void>(const SwapPaths& paths)> admin_swap;
};

InstallEnv system_install_env();

// Whether `dir` is a bundle: a real directory (not a link) with the marker file at its top.
bool is_marked_bundle(const std::string& dir);

// Unpacks `package` into the existing empty directory `dir`, each entry losing its first path
// component. Refuses absolute names, "..", links pointing out of the bundle, writes through a
// link, and device files, fifos and sockets.
Result<void> unpack_bundle(std::span<const std::uint8_t> package, const std::string& dir);

// Replaces the bundle at `bundle` with the package's contents (already verified). On failure
// the installed bundle is back in place, or kept at the path the error names.
Result<void> install_bundle(const std::string& bundle, std::span<const std::uint8_t> package, const InstallEnv& env);

// The administrator step's own work, run by the small privileged helper: exchange the two
// directories and remove the old bundle, or move through the backup path. Refuses to touch a
// directory that is not a marked bundle.
Result<void> swap_step(const SwapPaths& paths);

}  // namespace tavrin
