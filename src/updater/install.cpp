#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/crypto.h"
#include "support/shared_library.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreviousBundlePrefix = ".tavrin-previous-";
constexpr std::string_view kNewBundlePrefix = ".tavrin-new-";
// The administrator step's own folders beside the bundle: its copy of the update, and the old
// bundle where the file system cannot exchange.
constexpr std::string_view kSwapCopyPrefix = ".tavrin-swap-";
constexpr std::string_view kSwapOldPrefix = ".tavrin-swapped-";
constexpr std::string_view kBackupName = "current_app";

std::string os_error(int err, const std::string& path) {
  return std::generic_category().message(err) + ": " + path;
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Removal through descriptors: never follows a link out of the tree it removes.
void remove_tree(const std::string& path) {
  UniqueFd parent(::open(parent_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent) (void)remove_tree_at(parent.get(), name_of(path));
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }
// Only a file system that cannot exchange takes the two renames, which leave no bundle for a
// moment: any other failure of the exchange is reported with the old bundle in place.
bool cannot_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// ---- archive entries ------------------------------------------------------------------------

// The path's components without empty and "." ones; nullopt for an absolute path or one that
// climbs with "..".
std::optional<std::vector<std::string_view>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

std::string join_below(const std::string& dir, std::span<const std::string_view> parts) {
  std::string out = dir;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// A first look at a link's text: one that climbs above the bundle's top is refused before it
// is written. Where a link really leads, through the other links, is judged on the whole tree.
bool link_stays_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(link_depth);
  while (!target.empty()) {
    auto slash = target.find('/');
    auto part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// libarchive is loaded by the first install: linked in, it would be loaded and relocated at
// every start, before the first window, for a step most runs never take.
#define TAVRIN_ARCHIVE_FUNCTIONS(X)                                                                                 \
  X(read_new) X(read_free) X(read_support_filter_gzip) X(read_support_format_tar) X(read_open_memory)                \
  X(read_next_header) X(read_data_block) X(write_disk_new) X(write_disk_set_options) X(write_header)                \
  X(write_data_block) X(write_finish_entry) X(write_close) X(write_free) X(error_string) X(entry_pathname)       \
  X(entry_size) X(entry_hardlink) X(entry_set_hardlink) X(entry_filetype) X(entry_symlink) X(entry_set_pathname)

struct Archive {
#define TAVRIN_ARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  TAVRIN_ARCHIVE_FUNCTIONS(TAVRIN_ARCHIVE_MEMBER)
#undef TAVRIN_ARCHIVE_MEMBER
  decltype(&::archive_errno) error_number = nullptr;  // errno is a macro
};

Result<Archive> load_archive() {
  auto library = open_shared_library("libarchive.so.13", "libarchive");
  if (!library) return Failure(library.error());
  Archive lib;
#define TAVRIN_ARCHIVE_RESOLVE(name) TAVRIN_RESOLVE_SYMBOL(*library, lib, name, "archive_" #name, "libarchive");
  TAVRIN_ARCHIVE_FUNCTIONS(TAVRIN_ARCHIVE_RESOLVE)
#undef TAVRIN_ARCHIVE_RESOLVE
  TAVRIN_RESOLVE_SYMBOL(*library, lib, error_number, "archive_errno", "libarchive");
  return lib;
}

const Result<Archive>& archive_library() {
  static const Result<Archive> loaded = load_archive();
  return loaded;
}

struct ArchiveReader {
  const Archive& lib;
  archive* a = lib.read_new();
  ~ArchiveReader() {
    if (a) lib.read_free(a);
  }
};
struct DiskWriter {
  const Archive& lib;
  archive* a = lib.write_disk_new();
  ~DiskWriter() {
    if (a) lib.write_free(a);
  }
};

std::string archive_text(const Archive& lib, archive* a, std::string_view fallback) {
  const char* text = lib.error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// What went wrong writing an entry, with the system's reason ("Write failed" alone does not say
// that the disk is full).
std::string write_failure(const Archive& lib, archive* a, const std::string& name) {
  std::string text = "cannot unpack " + name + ": " + archive_text(lib, a, "write failed");
  if (const int err = lib.error_number(a); err > 0) text += " (" + std::generic_category().message(err) + ")";
  return text;
}

// ---- default system operations -------------------------------------------------------------

int rename_exchange(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // File systems without the flag: check first, then a plain rename.
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<std::string> secure_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto ok = random_bytes(bytes); !ok) return Failure(ok.error());
    // 248 = 4 * 62: values above would favour the first letters.
    for (auto b : bytes)
      if (b < 248 && out.size() < 6) out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}

std::string canonical_or_same(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool is_directory(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- the install's steps -------------------------------------------------------------------

std::string kept_name(const std::string& bundle) {
  fs::path p(bundle);
  std::string name = p.stem().string() + " (previous version)";
  if (p.has_extension()) name += p.extension().string();
  return name;
}

struct Work {
  std::string bundle;
  std::string previous;  // empty when the update is unpacked on another device
  std::string next;
  std::string backup() const { return previous + "/" + std::string(kBackupName); }
};

void remove_work(const Work& work) {
  remove_tree(work.next);
  if (!work.previous.empty()) ::rmdir(work.previous.c_str());  // empty unless something we did not expect is inside
}

// After the replacement failed: the old bundle back in place, or kept somewhere the user finds it.
Failure recover(const Work& work, const InstallEnv& env, std::string error) {
  if (work.previous.empty() || exists_no_follow(work.bundle) || !exists_no_follow(work.backup())) {
    remove_work(work);
    return Failure(std::move(error));
  }
  remove_tree(work.next);
  const std::string name = kept_name(work.bundle);
  for (const auto& dir : {parent_of(work.bundle), env.home_dir}) {
    if (dir.empty()) continue;
    const std::string kept = dir + "/" + name;
    if (exists_no_follow(kept) || env.move(work.backup(), kept) != 0) continue;
    ::rmdir(work.previous.c_str());
    return Failure("failed to install the update and to restore the previous app, which was left at " + kept);
  }
  return Failure("failed to install the update and to restore the previous app, which was left at " + work.backup());
}

// Moves the bundle aside and the new one in; the error number of the move that failed.
int move_through_backup(const Work& work, const InstallEnv& env) {
  if (int err = env.move(work.bundle, work.backup()); err != 0) return err;
  if (int err = env.move(work.next, work.bundle); err != 0) {
    env.move(work.backup(), work.bundle);
    return err;
  }
  return 0;
}

// The folder to unpack in: on the bundle's device when the user may write somewhere there, so
// that every move is a rename; else anywhere the user may write, for the administrator step to
// copy from.
struct WorkDir {
  std::string path;
  bool same_device = true;
};

std::optional<WorkDir> choose_work_dir(const std::string& bundle, std::uint64_t device, const InstallEnv& env) {
  for (const auto& candidate : {env.temp_dir, parent_of(bundle)}) {
    // Unpacking refuses to write through any link on the way, the work directory's own included.
    if (!candidate.empty() && env.device_of(candidate) == device) return WorkDir{canonical_or_same(candidate), true};
  }
  for (const auto& candidate : {env.temp_dir, env.home_dir}) {
    if (!candidate.empty() && env.device_of(candidate)) return WorkDir{canonical_or_same(candidate), false};
  }
  return std::nullopt;
}

bool has_prefix(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

}  // namespace

InstallEnv system_install_env() {
  InstallEnv env;
  // A TMPDIR that names nothing, or not a folder, is passed over as every other program does.
  const char* tmpdir = std::getenv("TMPDIR");
  env.temp_dir = is_directory(tmpdir) ? std::string(tmpdir) : std::string("/tmp");
  if (const char* home = std::getenv("HOME"); home && *home) {
    env.home_dir = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    env.home_dir = pw->pw_dir;
  }
  env.device_of = [](const std::string& dir) -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  };
  env.random_suffix = secure_suffix;
  env.exchange = rename_exchange;
  env.move = rename_no_replace;
  env.admin_swap = [](const SwapPaths&) -> Result<void> { return Failure("no administrator prompt available"); };
  return env;
}

bool is_marked_bundle(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string marker = dir + "/" + std::string(kBundleMarker);
  return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> swap_step_arguments(const SwapPaths& paths) {
  std::vector<std::string> args;
  if (paths.from_elsewhere) args.emplace_back(kFromElsewhereFlag);
  args.push_back(paths.new_bundle);
  args.push_back(paths.bundle);
  return args;
}

Result<SwapPaths> read_swap_arguments(const std::vector<std::string>& args) {
  SwapPaths paths;
  std::size_t first = 0;
  if (args.size() == 3 && args[0] == kFromElsewhereFlag) {
    paths.from_elsewhere = true;
    first = 1;
  } else if (args.size() != 2) {
    return Failure("usage: tavrin-bundle-swap [" + std::string(kFromElsewhereFlag) + "] NEW_BUNDLE BUNDLE");
  }
  paths.new_bundle = args[first];
  paths.bundle = args[first + 1];
  return paths;
}

Result<void> unpack_bundle(std::span<const std::uint8_t> package, const std::string& dir, const TreeLimits& limits) {
  const auto& library = archive_library();
  if (!library) return Failure(library.error());
  const Archive& lib = *library;
  ArchiveReader reader{lib};
  DiskWriter writer{lib};
  if (!reader.a || !writer.a) return Failure("out of memory");
  // No owner and no special bits from the archive: files are the user's, modes pass the umask.
  if (lib.read_support_filter_gzip(reader.a) != ARCHIVE_OK || lib.read_support_format_tar(reader.a) != ARCHIVE_OK ||
      lib.write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT) != ARCHIVE_OK)
    return Failure(archive_text(lib, reader.a, "this libarchive cannot unpack gzip-compressed tar packages"));
  if (lib.read_open_memory(reader.a, package.data(), package.size()) != ARCHIVE_OK)
    return Failure(archive_text(lib, reader.a, "unreadable update package"));

  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = lib.read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Failure(archive_text(lib, reader.a, "unreadable update package"));
    const char* raw_name = lib.entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (++entries > limits.max_entries) return Failure("the update holds more entries than an update may");
    const la_int64_t declared = lib.entry_size(entry);
    if (declared > 0) bytes += static_cast<std::uint64_t>(declared);
    if (bytes > limits.max_bytes) return Failure("the update is larger than an update may be");
    auto parts = safe_components(name);
    if (!parts) return Failure("refusing archive entry with an absolute or climbing path: " + name);
    const char* hardlink = lib.entry_hardlink(entry);
    if (hardlink) {
      // A second name for an entry unpacked before: its kind is that entry's.
      auto target = safe_components(hardlink);
      if (!target || target->size() < 2) return Failure("refusing archive entry linked out of the bundle: " + name);
      lib.entry_set_hardlink(entry, join_below(dir, std::span(target->begin() + 1, target->end())).c_str());
    } else {
      switch (lib.entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
          break;
        default:
          return Failure("refusing archive entry that is not a file, folder or link: " + name);
      }
    }
    if (parts->size() < 2) continue;  // the top-level folder itself
    std::span<const std::string_view> inner(parts->begin() + 1, parts->end());
    if (!hardlink && lib.entry_filetype(entry) == AE_IFLNK) {
      const char* target = lib.entry_symlink(entry);
      if (!target || !link_stays_inside(target, inner.size() - 1))
        return Failure("refusing archive entry linked out of the bundle: " + name);
    }
    lib.entry_set_pathname(entry, join_below(dir, inner).c_str());

    // libarchive reports a failed write (a full disk) as a warning: every warning fails.
    if (lib.write_header(writer.a, entry) != ARCHIVE_OK)
      return Failure(write_failure(lib, writer.a, name));
    if (lib.entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((r = lib.read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK) {
        if (lib.write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
          return Failure(write_failure(lib, writer.a, name));
      }
      if (r != ARCHIVE_EOF) return Failure(archive_text(lib, reader.a, "unreadable update package"));
    }
    if (lib.write_finish_entry(writer.a) != ARCHIVE_OK)
      return Failure(write_failure(lib, writer.a, name));
  }
  if (lib.write_close(writer.a) != ARCHIVE_OK) return Failure(write_failure(lib, writer.a, "the update"));
  return {};
}

void remove_install_leftovers(const std::string& bundle, const std::vector<std::string>& dirs) {
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (dirs[i].empty() || std::find(dirs.begin(), dirs.begin() + long(i), dirs[i]) != dirs.begin() + long(i)) continue;
    UniqueFd dir(::open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) continue;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (has_prefix(name, kNewBundlePrefix) || has_prefix(name, kPreviousBundlePrefix)) names.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid())
        continue;
      // Killed between the two renames: the old bundle waits in its backup.
      if (has_prefix(name, kPreviousBundlePrefix) && !exists_no_follow(bundle)) {
        const std::string backup = name + "/" + std::string(kBackupName);
        if (is_marked_bundle(dirs[i] + "/" + backup))
          (void)rename_no_replace_at(dir.get(), backup.c_str(), AT_FDCWD, bundle.c_str());
      }
      (void)remove_tree_at(dir.get(), name);
    }
  }
}

Result<void> install_bundle(const std::string& bundle_path, std::span<const std::uint8_t> package,
                            const InstallEnv& env) {
  std::string bundle = fs::absolute(bundle_path).lexically_normal().string();
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  remove_install_leftovers(bundle, {env.temp_dir, parent_of(bundle), env.home_dir});
  // 1. The bundle itself, not what a link at its place points to.
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return Failure(os_error(errno, bundle));
  if (!is_marked_bundle(bundle))
    return Failure("this copy of Tavrin is not installed as a Tavrin bundle (no " + std::string(kBundleMarker) +
                   " in " + bundle + "); update it the way it was installed");
  const auto device = static_cast<std::uint64_t>(st.st_dev);

  // 2. A work directory the user may write, on the bundle's device when there is one.
  const auto work_dir = choose_work_dir(bundle, device, env);
  if (!work_dir) return Failure(std::string(kNoWorkDirText));

  // 3. The temporary directories.
  Work work{bundle, {}, {}};
  auto make_dir = [&](std::string_view prefix) -> Result<std::string> {
    auto suffix = env.random_suffix();
    if (!suffix) return Failure(suffix.error());
    std::string path = work_dir->path + "/" + std::string(prefix) + *suffix;
    if (::mkdir(path.c_str(), 0700) != 0) return Failure(os_error(errno, path));
    return path;
  };
  if (work_dir->same_device) {
    auto previous = make_dir(kPreviousBundlePrefix);
    if (!previous) return Failure(previous.error());
    work.previous = *previous;
  }
  auto next = make_dir(kNewBundlePrefix);
  if (!next) {
    remove_work(work);
    return Failure(next.error());
  }
  work.next = *next;

  // 4, 5. The new bundle, readable by everyone like any installed program, and one that can
  // run where the old one did; else nothing is touched.
  auto unpacked = unpack_bundle(package, work.next, env.limits);
  if (unpacked && ::chmod(work.next.c_str(), 0755) != 0) unpacked = Failure(os_error(errno, work.next));
  if (unpacked) {
    UniqueFd next_fd(::open(work.next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd bundle_fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next_fd || !bundle_fd) unpacked = Failure(os_error(errno, bundle));
    else unpacked = check_bundle_tree(next_fd.get(), bundle_fd.get());
  }
  if (!unpacked) {
    remove_work(work);
    return Failure(unpacked.error());
  }

  // 6-8. The swap, else the moves where the file system cannot swap, else the swap with
  // administrator rights.
  int err = 0;
  if (work_dir->same_device) {
    err = env.exchange(work.next, bundle);
    if (cannot_exchange(err)) err = move_through_backup(work, env);
  }
  if (!work_dir->same_device || is_permission_error(err)) {
    // The step refuses links on the way to the bundle: it is named by its real folder.
    const std::string real_parent = canonical_or_same(parent_of(bundle));
    const std::string real_bundle = (real_parent == "/" ? "" : real_parent) + "/" + name_of(bundle);
    if (!env.admin_swap({work.next, real_bundle, parent_of(work.next) != real_parent}))
      return recover(work, env, std::string(kMoveFailedText));
  } else if (err != 0) {
    return recover(work, env, os_error(err, bundle));
  }

  // 10. A new modification time tells the desktop the application changed.
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  remove_tree(work.next);
  if (!work.previous.empty()) remove_tree(work.previous);
  return {};
}

namespace {

// Removes what an administrator step that was killed left beside the bundle: its own folders,
// root's, never the user's.
void remove_swap_leftovers(int parent_fd) {
  auto names = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    DIR* listing = ::fdopendir(::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return out;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (has_prefix(name, kSwapCopyPrefix) || has_prefix(name, kSwapOldPrefix)) out.emplace_back(name);
    }
    ::closedir(listing);
    return out;
  }();
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
      (void)remove_tree_at(parent_fd, name);
  }
}

std::pair<dev_t, ino_t> identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

Result<void> swap_step(const SwapPaths& paths, const TreeLimits& limits, const std::function<void()>& before_exchange) {
  for (const auto* path : {&paths.new_bundle, &paths.bundle})
    if (!is_plain_absolute_path(*path)) return Failure("not a plain absolute path: " + *path);
  if (paths.new_bundle == paths.bundle) return Failure("the same path twice: " + paths.bundle);
  const std::string parent = parent_of(paths.bundle);
  const std::string name = name_of(paths.bundle);
  if (!paths.from_elsewhere && parent_of(paths.new_bundle) != parent)
    return Failure("not in the bundle's folder: " + paths.new_bundle);
  if (has_prefix(name, kSwapCopyPrefix) || has_prefix(name, kSwapOldPrefix))
    return Failure("not a Tavrin bundle: " + paths.bundle);

  // Every path is looked up once: from here on only these descriptors are used.
  auto parent_fd = open_dir_without_links(parent);
  if (!parent_fd) return Failure(parent_fd.error());
  auto bundle_fd = open_subdir(parent_fd->get(), name);
  if (!bundle_fd) return Failure("not a Tavrin bundle: " + paths.bundle + " (" + bundle_fd.error() + ")");
  struct stat bundle_st {};
  struct stat st {};
  if (::fstat(bundle_fd->get(), &bundle_st) != 0 ||
      ::fstatat(bundle_fd->get(), std::string(kBundleMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return Failure("not a Tavrin bundle: " + paths.bundle);

  Result<UniqueFd> source = Failure("");
  if (paths.from_elsewhere) {
    auto source_parent = open_dir_without_links(parent_of(paths.new_bundle));
    if (!source_parent) return Failure(source_parent.error());
    source = open_subdir(source_parent->get(), name_of(paths.new_bundle));
  } else {
    source = open_subdir(parent_fd->get(), name_of(paths.new_bundle));
  }
  if (!source) return Failure("not a folder: " + paths.new_bundle + " (" + source.error() + ")");
  if (::fstat(source->get(), &st) != 0) return Failure(os_error(errno, paths.new_bundle));
  if (identity(st) == identity(bundle_st)) return Failure("the same folder twice: " + paths.new_bundle);

  // A first look, so that a tree that is no bundle is refused before anything is written; the
  // copy, which nobody else can change, is what is checked for good.
  if (auto ok = check_bundle_tree(source->get(), bundle_fd->get()); !ok) return Failure(ok.error());
  remove_swap_leftovers(parent_fd->get());

  // The update copied into a folder of ours: files created afresh, no descriptor of the user's
  // reaches them, nobody else may write them, and the copy is what gets checked.
  auto suffix = secure_suffix();
  if (!suffix) return Failure(suffix.error());
  const std::string copy_name = std::string(kSwapCopyPrefix) + *suffix;
  if (::mkdirat(parent_fd->get(), copy_name.c_str(), 0700) != 0) return Failure(os_error(errno, parent + "/" + copy_name));
  auto copied = [&]() -> Result<void> {
    auto copy_fd = open_subdir(parent_fd->get(), copy_name);
    if (!copy_fd) return Failure(copy_fd.error());
    if (auto ok = copy_tree(source->get(), copy_fd->get(), limits); !ok) return ok;
    if (::fchmod(copy_fd->get(), 0755) != 0) return Failure(os_error(errno, copy_name));
    if (auto ok = check_bundle_tree(copy_fd->get(), bundle_fd->get()); !ok) return ok;
    if (::syncfs(copy_fd->get()) != 0) return Failure(os_error(errno, copy_name));
    return {};
  }();
  if (!copied) {
    (void)remove_tree_at(parent_fd->get(), copy_name);
    return Failure(copied.error());
  }

  if (before_exchange) before_exchange();

  const auto old_bundle = identity(bundle_st);
  if (::renameat2(parent_fd->get(), copy_name.c_str(), parent_fd->get(), name.c_str(), RENAME_EXCHANGE) == 0) {
    // Only the tree opened as the bundle is removed, whatever now lies at the copy's name.
    (void)remove_tree_at(parent_fd->get(), copy_name, &old_bundle);
    return {};
  }
  const int err = errno;
  if (!cannot_exchange(err)) {
    (void)remove_tree_at(parent_fd->get(), copy_name);
    return Failure(os_error(err, paths.bundle));
  }
  const std::string old_name = std::string(kSwapOldPrefix) + *suffix;
  if (int e = rename_no_replace_at(parent_fd->get(), name.c_str(), parent_fd->get(), old_name.c_str()); e != 0) {
    (void)remove_tree_at(parent_fd->get(), copy_name);
    return Failure(os_error(e, paths.bundle));
  }
  if (int e = rename_no_replace_at(parent_fd->get(), copy_name.c_str(), parent_fd->get(), name.c_str()); e != 0) {
    (void)rename_no_replace_at(parent_fd->get(), old_name.c_str(), parent_fd->get(), name.c_str());
    (void)remove_tree_at(parent_fd->get(), copy_name);
    return Failure(os_error(e, paths.bundle));
  }
  (void)remove_tree_at(parent_fd->get(), old_name, &old_bundle);
  return {};
}

}  // namespace tavrin
