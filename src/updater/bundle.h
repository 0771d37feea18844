#pragma once
// The application bundle on Linux: one self-contained directory holding the executable under
// bin/, its data beside it, and a marker file at its top. Only a directory carrying the marker
// is ever replaced by an update; a program installed anywhere else (a system prefix, a build
// tree) has no bundle and never swaps or removes a directory.
//
// The tree operations below work through descriptors opened once, never following a link, so
// that a folder renamed or replaced while they run cannot send them outside the tree they
// were given.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace tavrin {

// Name of the marker file at the top of a bundle directory.
inline constexpr std::string_view kBundleMarker = ".tavrin-bundle";
// Folder of the bundle that holds the executable.
inline constexpr std::string_view kBundleBinDir = "bin";
// The program inside that folder, which a relaunch starts.
inline constexpr std::string_view kBundleProgram = "tavrin-desktop";

// The bundle path that an update would replace, from the absolute path of the running
// executable: the folder that holds it, or, when that folder is "bin", the folder above.
// Whether a marker is there is the install's question. Fails with "Failed to determine
// updater package extract path." when no such folder can be named (a relative path, or a
// bundle that would be the root itself).
Result<std::string> bundle_path_for_executable(std::string_view executable);

// The absolute path of the running executable (/proc/self/exe).
Result<std::string> running_executable_path();

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// How much an update may unpack or copy: far above a real bundle, far below a full disk.
struct TreeLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 200000;
};

// An absolute path of the form /a/b/c: no empty, "." or ".." component, not the root itself.
bool is_plain_absolute_path(std::string_view path);

// Opens the directory at a plain absolute path (O_PATH) walking from "/" one component at a
// time, refusing a link anywhere on the way.
Result<UniqueFd> open_dir_without_links(const std::string& path);

// Opens the directory `name` inside `parent_fd` for reading, refusing a link.
Result<UniqueFd> open_subdir(int parent_fd, const std::string& name);

// Whether the tree at `dir_fd` can run as a bundle: the marker is a file, bin/tavrin-desktop an
// executable file, every folder at the top of the bundle `reference_fd` (-1: none) is there
// too, and every link resolves, followed through the tree's own links, inside the tree.
Result<void> check_bundle_tree(int dir_fd, int reference_fd);

// Removes the directory `name` of `parent_fd` and all it holds, through descriptors: no link
// is followed and no other file system entered. With `same_as`, only when `name` is still
// that directory (device, inode).
Result<void> remove_tree_at(int parent_fd, const std::string& name,
                            const std::pair<dev_t, ino_t>* same_as = nullptr);

// Copies the tree at `from_fd` into the empty directory `to_fd`: folders, regular files and
// links only, each created afresh (owned by the caller) with mode 0755 for folders and
// executables, 0644 for other files, so nobody else may write and no special bit survives.
// Refuses a file whose owner is not the owner of the tree's top.
Result<void> copy_tree(int from_fd, int to_fd, const TreeLimits& limits);

}  // namespace tavrin
