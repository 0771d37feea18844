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
#include <vector>

#include "support/result.h"
#include "updater/bundle.h"

namespace tavrin {

inline constexpr std::string_view kMoveFailedText = "Failed to move the new app into place";
inline constexpr std::string_view kNoWorkDirText = "temp directory is not on the same mount point as the app";

// What the administrator step works on. It copies the unpacked update into a folder of its own
// beside the bundle (so that no descriptor the user holds reaches the files it installs) and
// exchanges that folder with the bundle.
struct SwapPaths {
  std::string new_bundle;  // the unpacked update
  std::string bundle;      // the installed bundle
  // The update lies outside the bundle's folder (in the temporary folder, or on another device
  // where the user may write nowhere on the bundle's): only then may it.
  bool from_elsewhere = false;
};

inline constexpr std::string_view kFromElsewhereFlag = "--from-elsewhere";

// The administrator step's arguments, each a string of its own (no shell text), and back.
std::vector<std::string> swap_step_arguments(const SwapPaths& paths);
Result<SwapPaths> read_swap_arguments(const std::vector<std::string>& args);

// What the install asks of the system; `system_install_env` gives the real one, tests replace
// single members to reach every path.
struct InstallEnv {
  std::string temp_dir;
  std::string home_dir;
  // The device of a directory the install may work in (one it may search and write); nullopt
  // for anything else.
  std::function<std::optional<std::uint64_t>(const std::string& dir)> device_of;
  // Six letters and digits from a secure source.
  std::function<Result<std::string>()> random_suffix;
  // Atomic exchange of two directories; 0 or the errno value.
  std::function<int(const std::string& from, const std::string& to)> exchange;
  // Moves `from` to `to`, never over an existing entry; 0 or the errno value.
  std::function<int(const std::string& from, const std::string& to)> move;
  // The swap done again with administrator rights; waits for the user's answer.
  std::function<Result<void>(const SwapPaths& paths)> admin_swap;
  TreeLimits limits;
};

InstallEnv system_install_env();

// Whether `dir` is a bundle: a real directory (not a link) with the marker file at its top.
bool is_marked_bundle(const std::string& dir);

// Unpacks `package` into the existing empty directory `dir`, each entry losing its first path
// component. Refuses absolute names, "..", links pointing out of the bundle, writes through a
// link, device files, fifos and sockets, and more bytes or entries than `limits` allow. Any
// warning while writing (a full disk is one) is a failure.
Result<void> unpack_bundle(std::span<const std::uint8_t> package, const std::string& dir,
                           const TreeLimits& limits = {});

// Replaces the bundle at `bundle` with the package's contents (already verified), once the
// unpacked tree has been checked to be a bundle like the installed one. On failure the
// installed bundle is back in place, or kept at the path the error names. Folders left by an
// install that was killed are removed first.
Result<void> install_bundle(const std::string& bundle, std::span<const std::uint8_t> package, const InstallEnv& env);

// Removes what a killed install left in `dirs` (its own work folders, the user's only), after
// putting a bundle that was moved aside back at `bundle` when nothing is there.
void remove_install_leftovers(const std::string& bundle, const std::vector<std::string>& dirs);

// The administrator step's own work, run by the small privileged helper. Opens the bundle's
// folder once (no link followed on the way), refuses anything but two distinct plain absolute
// paths in that folder (or, said so, the update elsewhere) with the bundle marked, copies the
// update into a new folder beside the bundle, checks the copy is a bundle like the installed
// one, exchanges the two and removes the old bundle through its descriptors. `before_exchange`
// lets tests act between the opening and the exchange.
Result<void> swap_step(const SwapPaths& paths, const TreeLimits& limits = {},
                       const std::function<void()>& before_exchange = {});

}  // namespace tavrin
