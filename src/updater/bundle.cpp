/*
 * Checks, copies and removes directory trees through file descriptors, opening each entry relative
 * to its parent's descriptor and never following a link. names_in lists a folder, and every walk
 * below stops past kMaxDepth. check_links visits each entry and has resolve_in_tree trace every
 * link, through the tree's own links, to prove it stays inside. remove_contents empties folders
 * depth-first before remove_tree_at unlinks the top one. copy_contents and copy_file rebuild a
 * tree from fresh files with fixed modes, with one CopyCount shared by the whole recursion so that
 * the limits hold for the tree as a whole.
 */
#include "updater/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace tavrin {
namespace {

// Deeper than any real bundle; keeps a hostile tree from exhausting the stack.
constexpr int kMaxDepth = 128;
// Links followed while resolving one link, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// The system's text for err followed by the subject, as every failure of this file is worded.
std::string os_text(int err, std::string_view what) {
  return std::generic_category().message(err) + ": " + std::string(what);
}

// Keeps empty pieces: "/a//b" gives "", "a", "", "b". A trailing slash adds no piece, because the
// loop ends once the rest is empty. Callers skip or refuse the empty ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return parts;
}

Result<std::vector<std::string>> names_in(int dir_fd) {
  // "." is reopened so that fdopendir owns a descriptor of its own, and closedir leaves the
  // caller's dir_fd open.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure(os_text(errno, "cannot read a folder"));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return Failure(os_text(err, "cannot read a folder"));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only a nonzero errno after the loop
  // tells the two apart, so errno is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Failure(os_text(err, "cannot read a folder"));
  return names;
}

// A path relative to the tree's top, as fstatat and readlinkat on top_fd need it: {"a","b"} gives
// "a/b".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Where `target`, read from the folder `from` of the tree, ends up once every link on the way
// is followed; nullopt when it leaves the tree (or loops). A path naming nothing, or going on
// below a file, resolves to nothing and is harmless.
std::optional<std::vector<std::string>> resolve_in_tree(int top_fd, std::vector<std::string> from,
                                                        std::string_view target, int& hops) {
  // An absolute or empty target counts as leaving the tree.
  if (target.empty() || target.front() == '/') return std::nullopt;
  for (auto part : components(target)) {
    if (part.empty() || part == ".") continue;
    // ".." climbs one folder. For a link in a/b (from = {a,b}), "../../x" ends at {x}, while
    // "../../../x" finds from empty at the third ".." and fails.
    if (part == "..") {
      if (from.empty()) return std::nullopt;
      from.pop_back();
      continue;
    }
    from.emplace_back(part);
    // Every component before this one is a real folder of the tree: the kernel follows nothing.
    struct stat st {};
    // Any failed lookup counts as naming nothing, and the path so far is the answer.
    if (::fstatat(top_fd, joined(from).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return from;
    if (S_ISLNK(st.st_mode)) {
      // hops is shared by the whole resolution through the reference, so chained links and loops
      // count together; the 41st link fails.
      if (++hops > kMaxLinkHops) return std::nullopt;
      std::array<char, 4096> text{};
      const ssize_t n = ::readlinkat(top_fd, joined(from).c_str(), text.data(), text.size());
      // An empty text, or one that fills the buffer and may be cut short, is refused.
      if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
      // The link is replaced by where its own text leads, read from the link's folder. The
      // remaining components then go on from that place.
      from.pop_back();
      auto resolved = resolve_in_tree(top_fd, std::move(from), std::string_view(text.data(), std::size_t(n)), hops);
      if (!resolved) return std::nullopt;
      from = std::move(*resolved);
    } else if (!S_ISDIR(st.st_mode)) {
      return from;
    }
  }
  return from;
}

// at is the entry's path from the top. It is pushed before the entry is handled and popped after,
// so on an early return it still names the entry that failed.
Result<void> check_links(int top_fd, int dir_fd, std::vector<std::string>& at, int depth) {
  if (depth > kMaxDepth) return Failure("the update's folders are nested too deeply");
  auto names = names_in(dir_fd);
  if (!names) return Failure(names.error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(os_text(errno, name));
    at.push_back(name);
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> text{};
      const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
      int hops = 0;
      // The folder that holds the link: at without the link's own name.
      std::vector<std::string> folder(at.begin(), at.end() - 1);
      if (n <= 0 || static_cast<std::size_t>(n) >= text.size() ||
          !resolve_in_tree(top_fd, std::move(folder), std::string_view(text.data(), std::size_t(n)), hops))
        return Failure("the update holds a link that leads out of the bundle: " + joined(at));
    } else if (S_ISDIR(st.st_mode)) {
      auto sub = open_subdir(dir_fd, name);
      if (!sub) return Failure(sub.error());
      // A failure deeper down returns at once, with at left as it was for the message.
      if (auto ok = check_links(top_fd, sub->get(), at, depth + 1); !ok) return ok;
    }
    at.pop_back();
  }
  return {};
}

// device is that of the top folder. A folder on any other device is a mount point, and it is
// refused rather than emptied.
Result<void> remove_contents(int dir_fd, dev_t device, int depth) {
  if (depth > kMaxDepth) return Failure("folders nested too deeply to remove");
  auto names = names_in(dir_fd);
  if (!names) return Failure(names.error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry gone between listing and lookup is skipped. The same holds for the unlink of
      // non-folders below.
      if (errno == ENOENT) continue;
      return Failure(os_text(errno, name));
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) return Failure("another file system is mounted at " + name);
      auto sub = open_subdir(dir_fd, name);
      if (!sub) return Failure(sub.error());
      if (auto ok = remove_contents(sub->get(), device, depth + 1); !ok) return ok;
      // The folder is empty by now, so AT_REMOVEDIR can take it.
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return Failure(os_text(errno, name));
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Failure(os_text(errno, name));
    }
  }
  return {};
}

// One instance serves a whole copy_tree call. bytes and entries add up over all folders, and owner
// is set once from the top folder.
struct CopyCount {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  uid_t owner = 0;  // of the tree copied
};

Result<void> copy_file(int from_dir, int to_dir, const std::string& name, const TreeLimits& limits, CopyCount& count) {
  // O_NONBLOCK: a fifo put in the file's place must not hang the copy; it is refused below.
  UniqueFd from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail when a link has taken the name since the listing.
  if (!from) return Failure(os_text(errno, name));
  struct stat st {};
  // The descriptor is judged, not the name, so the checks apply to exactly what will be read.
  if (::fstat(from.get(), &st) != 0) return Failure(os_text(errno, name));
  if (!S_ISREG(st.st_mode)) return Failure("not a file, folder or link: " + name);
  // A second name given to someone else's file would have its content copied by the
  // administrator into a file everyone may read.
  if (st.st_uid != count.owner) return Failure("a file of another user in the update: " + name);
  // O_EXCL with O_NOFOLLOW: the target is always a new file. It stays 0600 while written and only
  // gets its final mode afterwards.
  UniqueFd to(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return Failure(os_text(errno, name));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(os_text(errno, name));
    if (n == 0) break;
    count.bytes += std::uint64_t(n);
    // Bytes are counted before they are written, against the total for the whole tree.
    if (count.bytes > limits.max_bytes) return Failure("the update is larger than an update may be");
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to.get(), buffer.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Failure(os_text(errno, name));
      done += w;
    }
  }
  // Any execute bit of the source gives 0755, none gives 0644: 0700 becomes 0755, 0640 becomes
  // 0644.
  if (::fchmod(to.get(), (st.st_mode & 0111) ? 0755 : 0644) != 0) return Failure(os_text(errno, name));
  // A write the file system only refuses at the end (a full disk on some) shows here.
  if (::close(to.release()) != 0) return Failure(os_text(errno, name));
  return {};
}

Result<void> copy_contents(int from_fd, int to_fd, const TreeLimits& limits, CopyCount& count, int depth) {
  if (depth > kMaxDepth) return Failure("the update's folders are nested too deeply");
  auto names = names_in(from_fd);
  if (!names) return Failure(names.error());
  for (const auto& name : *names) {
    // Every entry counts, folders and links included, before it is looked at.
    if (++count.entries > limits.max_entries) return Failure("the update holds more entries than an update may");
    struct stat st {};
    if (::fstatat(from_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(os_text(errno, name));
    if (S_ISDIR(st.st_mode)) {
      // The folder is created 0700 and only opened up to 0755 once its contents are copied.
      if (::mkdirat(to_fd, name.c_str(), 0700) != 0) return Failure(os_text(errno, name));
      auto from = open_subdir(from_fd, name);
      if (!from) return Failure(from.error());
      auto to = open_subdir(to_fd, name);
      if (!to) return Failure(to.error());
      if (auto ok = copy_contents(from->get(), to->get(), limits, count, depth + 1); !ok) return ok;
      if (::fchmod(to->get(), 0755) != 0) return Failure(os_text(errno, name));
    } else if (S_ISREG(st.st_mode)) {
      if (auto ok = copy_file(from_fd, to_fd, name, limits, count); !ok) return ok;
    } else if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> text{};
      // One byte short of the buffer, which is zeroed beforehand, so the text always ends with a
      // zero and symlinkat can read it as a C string.
      const ssize_t n = ::readlinkat(from_fd, name.c_str(), text.data(), text.size() - 1);
      if (n <= 0 || static_cast<std::size_t>(n) >= text.size() - 1) return Failure("unreadable link: " + name);
      // The text is copied as it stands; where it leads is not judged here.
      if (::symlinkat(text.data(), to_fd, name.c_str()) != 0) return Failure(os_text(errno, name));
    } else {
      return Failure("not a file, folder or link: " + name);
    }
  }
  return {};
}

}  // namespace

// /opt/t/bin/tavrin-desktop gives /opt/t, and /opt/t/tavrin-desktop gives /opt/t too. /bin/x would
// give the root and fails. lexically_normal first folds "." and "..": /a/bin/../x becomes /a/x,
// which gives /a.
Result<std::string> bundle_path_for_executable(std::string_view executable) {
  constexpr const char* kFailure = "Failed to determine updater package extract path.";
  const std::filesystem::path exe = std::filesystem::path(executable).lexically_normal();
  if (!exe.is_absolute() || !exe.has_filename()) return fail(kFailure);
  std::filesystem::path folder = exe.parent_path();
  if (folder.filename() == kBundleBinDir) folder = folder.parent_path();
  if (folder.empty() || folder == folder.root_path()) return fail(kFailure);
  return folder.string();
}

Result<std::string> running_executable_path() {
  std::error_code error;
  // The kernel's link to the file of the running process.
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot read the path of the running executable: " + error.message());
  return path.string();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, a self-move would close the descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_plain_absolute_path(std::string_view path) {
  // "/" alone is refused by the size check, and "/a//b" or "/a/../b" by a component.
  if (path.size() < 2 || path.front() != '/') return false;
  for (auto part : components(path.substr(1)))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

Result<UniqueFd> open_dir_without_links(const std::string& path) {
  // "/" is refused by is_plain_absolute_path, yet it is allowed here.
  if (!is_plain_absolute_path(path) && path != "/") return Failure("not a plain absolute path: " + path);
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Failure(os_text(errno, "/"));
  if (path == "/") return dir;
  for (auto part : components(std::string_view(path).substr(1))) {
    // Each step opens from the previous descriptor with O_NOFOLLOW, so a link anywhere on the path
    // fails the open. A folder renamed behind the walk cannot redirect the steps already taken.
    UniqueFd next(::openat(dir.get(), std::string(part).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Failure(os_text(errno, path) + " (a link or not a folder on the way)");
    dir = std::move(next);
  }
  return dir;
}

Result<UniqueFd> open_subdir(int parent_fd, const std::string& name) {
  // O_RDONLY rather than O_PATH: the descriptor must serve names_in, which reads the folder.
  UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Failure(os_text(errno, name));
  return dir;
}

Result<void> check_bundle_tree(int dir_fd, int reference_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, std::string(kBundleMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return Failure("the update is not a Tavrin bundle: it has no " + std::string(kBundleMarker) + " file");
  const std::string program = std::string(kBundleBinDir) + "/" + std::string(kBundleProgram);
  auto bin = open_subdir(dir_fd, std::string(kBundleBinDir));
  if (!bin || ::fstatat(bin->get(), std::string(kBundleProgram).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return Failure("the update has no executable " + program);
  if (reference_fd >= 0) {
    auto names = names_in(reference_fd);
    if (!names) return Failure(names.error());
    for (const auto& name : *names) {
      // Only folders at the reference's top are required. Its files, and entries that vanish, are
      // passed over.
      if (::fstatat(reference_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return Failure("the update lacks the folder " + name + " of the installed bundle");
    }
  }
  std::vector<std::string> at;
  // The tree is its own top: link targets are resolved from dir_fd.
  return check_links(dir_fd, dir_fd, at, 0);
}

Result<void> remove_tree_at(int parent_fd, const std::string& name, const std::pair<dev_t, ino_t>* same_as) {
  auto dir = open_subdir(parent_fd, name);
  if (!dir) return Failure(dir.error());
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return Failure(os_text(errno, name));
  // The identity is taken from the opened descriptor. A different folder put at name is refused
  // before anything in it is removed.
  if (same_as && (st.st_dev != same_as->first || st.st_ino != same_as->second))
    return Failure("not the folder it was: " + name);
  // The folder's own device bounds the removal.
  if (auto ok = remove_contents(dir->get(), st.st_dev, 0); !ok) return ok;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return Failure(os_text(errno, name));
  return {};
}

Result<void> copy_tree(int from_fd, int to_fd, const TreeLimits& limits) {
  CopyCount count;
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) return Failure(os_text(errno, "the update"));
  // Every file copied must belong to this owner.
  count.owner = st.st_uid;
  return copy_contents(from_fd, to_fd, limits, count, 0);
}

}  // namespace tavrin
