#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "updater/bundle.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreviousBundlePrefix = ".tavrin-previous-";
constexpr std::string_view kNewBundlePrefix = ".tavrin-new-";
constexpr std::string_view kBackupName = "current_app";

std::string os_error(int err, const std::string& path) {
  return std::generic_category().message(err) + ": " + path;
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removal never follows a link out of the tree it removes.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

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

// A link target stays inside the bundle when, read from the link's own folder, it never climbs
// above the bundle's top.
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

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// ---- default system operations -------------------------------------------------------------

int rename_exchange(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // File systems without the flag: check first, then a plain rename.
  if (exists_no_follow(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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

// ---- the install's steps -------------------------------------------------------------------

std::string kept_name(const std::string& bundle) {
  fs::path p(bundle);
  std::string name = p.stem().string() + " (previous version)";
  if (p.has_extension()) name += p.extension().string();
  return name;
}

struct Work {
  std::string bundle;
  std::string previous;
  std::string next;
  std::string backup() const { return previous + "/" + std::string(kBackupName); }
};

// After the replacement failed: the old bundle back in place, or kept somewhere the user finds it.
Failure recover(const Work& work, const InstallEnv& env, std::string error) {
  if (exists_no_follow(work.bundle) || !exists_no_follow(work.backup())) {
    remove_tree(work.next);
    ::rmdir(work.previous.c_str());  // empty unless something we did not expect is inside
    return Failure(std::move(error));
  }
  remove_tree(work.next);
  const std::string name = kept_name(work.bundle);
  for (const auto& dir : {fs::path(work.bundle).parent_path().string(), env.home_dir}) {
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

}  // namespace

InstallEnv system_install_env() {
  InstallEnv env;
  env.temp_dir = fs::temp_directory_path().string();
  if (const char* home = std::getenv("HOME"); home && *home) {
    env.home_dir = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    env.home_dir = pw->pw_dir;
  }
  env.device_of = [](const std::string& dir) -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), R_OK | X_OK) != 0)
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

Result<void> unpack_bundle(std::span<const std::uint8_t> package, const std::string& dir) {
  ArchiveReader reader;
  DiskWriter writer;
  if (!reader.a || !writer.a) return Failure("out of memory");
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  // No owner and no special bits from the archive: files are the user's, modes pass the umask.
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.a, package.data(), package.size()) != ARCHIVE_OK)
    return Failure(archive_text(reader.a, "unreadable update package"));

  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Failure(archive_text(reader.a, "unreadable update package"));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = safe_components(name);
    if (!parts) return Failure("refusing archive entry with an absolute or climbing path: " + name);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      // A second name for an entry unpacked before: its kind is that entry's.
      auto target = safe_components(hardlink);
      if (!target || target->size() < 2) return Failure("refusing archive entry linked out of the bundle: " + name);
      archive_entry_set_hardlink(entry, join_below(dir, std::span(target->begin() + 1, target->end())).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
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
    if (!hardlink && archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(target, inner.size() - 1))
        return Failure("refusing archive entry linked out of the bundle: " + name);
    }
    archive_entry_set_pathname(entry, join_below(dir, inner).c_str());

    if (archive_write_header(writer.a, entry) < ARCHIVE_WARN)
      return Failure(archive_text(writer.a, "cannot unpack " + name));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.a, block, size, offset) < ARCHIVE_WARN)
          return Failure(archive_text(writer.a, "cannot unpack " + name));
      }
      if (r != ARCHIVE_EOF) return Failure(archive_text(reader.a, "unreadable update package"));
    }
    if (archive_write_finish_entry(writer.a) < ARCHIVE_WARN)
      return Failure(archive_text(writer.a, "cannot unpack " + name));
  }
  if (archive_write_close(writer.a) < ARCHIVE_WARN) return Failure(archive_text(writer.a, "cannot unpack update"));
  return {};
}

Result<void> install_bundle(const std::string& bundle_path, std::span<const std::uint8_t> package,
                            const InstallEnv& env) {
  std::string bundle = fs::absolute(bundle_path).lexically_normal().string();
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  // 1. The bundle itself, not what a link at its place points to.
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return Failure(os_error(errno, bundle));
  if (!is_marked_bundle(bundle))
    return Failure("this copy of Tavrin is not installed as a Tavrin bundle (no " + std::string(kBundleMarker) +
                   " in " + bundle + "); update it the way it was installed");
  const auto device = static_cast<std::uint64_t>(st.st_dev);

  // 2. A work directory on the bundle's device, so every move is a rename.
  std::string work_dir;
  for (const auto& candidate : {env.temp_dir, fs::path(bundle).parent_path().string()}) {
    if (candidate.empty()) continue;
    if (env.device_of(candidate) == device) {
      // Unpacking refuses to write through any link on the way, the work directory's own included.
      work_dir = canonical_or_same(candidate);
      break;
    }
  }
  if (work_dir.empty()) return Failure(std::string(kNoWorkDirText));

  // 3. The two temporary directories.
  Work work{bundle, {}, {}};
  auto make_dir = [&](std::string_view prefix) -> Result<std::string> {
    auto suffix = env.random_suffix();
    if (!suffix) return Failure(suffix.error());
    std::string path = work_dir + "/" + std::string(prefix) + *suffix;
    if (::mkdir(path.c_str(), 0700) != 0) return Failure(os_error(errno, path));
    return path;
  };
  auto previous = make_dir(kPreviousBundlePrefix);
  if (!previous) return Failure(previous.error());
  work.previous = *previous;
  auto next = make_dir(kNewBundlePrefix);
  if (!next) {
    ::rmdir(work.previous.c_str());
    return Failure(next.error());
  }
  work.next = *next;

  // 4, 5. The new bundle, readable by everyone like any installed program.
  auto unpacked = unpack_bundle(package, work.next);
  if (unpacked && ::chmod(work.next.c_str(), 0755) != 0) unpacked = Failure(os_error(errno, work.next));
  if (!unpacked) {
    remove_tree(work.next);
    ::rmdir(work.previous.c_str());
    return Failure(unpacked.error());
  }

  // 6-8. The swap, else the moves, else the same with administrator rights.
  int err = env.exchange(work.next, bundle);
  if (err != 0 && !is_permission_error(err)) err = move_through_backup(work, env);
  if (err != 0) {
    if (!is_permission_error(err)) return recover(work, env, os_error(err, bundle));
    if (!env.admin_swap({work.next, bundle, work.backup()})) return recover(work, env, std::string(kMoveFailedText));
  }

  // 10. A new modification time tells the desktop the application changed.
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  remove_tree(work.next);
  remove_tree(work.previous);
  return {};
}

Result<void> swap_step(const SwapPaths& paths) {
  for (const auto* path : {&paths.new_bundle, &paths.bundle, &paths.backup}) {
    auto parts = safe_components(std::string_view(*path).substr(std::min<std::size_t>(1, path->size())));
    if (path->empty() || path->front() != '/' || !parts || parts->empty())
      return Failure("not an absolute path without \"..\": " + *path);
  }
  if (!is_marked_bundle(paths.bundle)) return Failure("not a Tavrin bundle: " + paths.bundle);
  struct stat st {};
  if (::lstat(paths.new_bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Failure("not a directory: " + paths.new_bundle);
  if (exists_no_follow(paths.backup)) return Failure("already exists: " + paths.backup);

  if (rename_exchange(paths.new_bundle, paths.bundle) == 0) {
    remove_tree(paths.new_bundle);  // now the old bundle
    return {};
  }
  if (int err = rename_no_replace(paths.bundle, paths.backup); err != 0) return Failure(os_error(err, paths.bundle));
  if (int err = rename_no_replace(paths.new_bundle, paths.bundle); err != 0) {
    rename_no_replace(paths.backup, paths.bundle);
    return Failure(os_error(err, paths.bundle));
  }
  remove_tree(paths.backup);
  return {};
}

}  // namespace tavrin
