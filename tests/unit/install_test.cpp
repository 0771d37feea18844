#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tar_archive.h"
#include "updater/bundle.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::tar_gz;

const std::vector<Entry> kGoodBundle = {
    {"Tavrin.app/", "", AE_IFDIR},
    {"Tavrin.app/" + std::string(kBundleMarker), "bundle\n"},
    {"Tavrin.app/bin/tavrin-desktop", "new program", AE_IFREG, false, 0755},
    {"Tavrin.app/share/pages/index.html", "<p>new</p>"},
    {"Tavrin.app/lib/libx.so", "libx.so.1", AE_IFLNK},
    {"Tavrin.app/lib/libx.so.1", "library"},
    {"Tavrin.app/bin/tavrin", "Tavrin.app/bin/tavrin-desktop", AE_IFREG, true},
};

std::vector<Entry> good_plus(std::vector<Entry> extra) {
  auto all = kGoodBundle;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything under a folder: relative path → kind and content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) tree[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) tree[rel] = "dir";
    else tree[rel] = "file:" + read_file(it->path());
  }
  return tree;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tavrin-install-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    apps = root / "apps";
    bundle = apps / "tavrin";
    tmp = root / "tmp";
    home = root / "home";
    outside = root / "outside";
    for (const auto& dir : {apps, tmp, home, outside}) fs::create_directories(dir);
    reset_bundle();
    old_tree = snapshot(bundle);

    env = system_install_env();
    env.temp_dir = tmp.string();
    env.home_dir = home.string();
    auto real_exchange = env.exchange;
    env.exchange = [this, real_exchange](const std::string& from, const std::string& to) {
      exchanges.push_back(from);
      return real_exchange(from, to);
    };
  }
  void TearDown() override { fs::remove_all(root); }

  void reset_bundle() {
    fs::remove_all(bundle);
    write_file(bundle / std::string(kBundleMarker), "bundle\n");
    write_file(bundle / "bin/tavrin-desktop", "old program");
    write_file(bundle / "share/pages/index.html", "<p>old</p>");
  }

  Result<void> install(const std::vector<Entry>& entries) { return install_bundle(bundle.string(), tar_gz(entries), env); }

  // Nothing of the install is left anywhere but at the bundle path.
  void expect_no_leftovers() {
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary directories left behind";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(outside));
  }

  // Every move fails with `err` when it goes from `from_prefix` to `to`.
  void fail_moves(std::vector<std::pair<std::string, std::string>> rules, int err) {
    auto real_move = env.move;
    env.move = [=, this](const std::string& from, const std::string& to) {
      moves.push_back(from + " -> " + to);
      for (const auto& [from_part, to_path] : rules)
        if (from.find(from_part) != std::string::npos && to == to_path) return err;
      return real_move(from, to);
    };
  }

  fs::path root, apps, bundle, tmp, home, outside;
  std::map<std::string, std::string> old_tree;
  InstallEnv env;
  std::vector<std::string> exchanges;
  std::vector<std::string> moves;
};

TEST_F(InstallTest, good_archive_is_swapped_in_atomically_and_the_old_bundle_is_gone) {
  ASSERT_TRUE(install(kGoodBundle));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  EXPECT_EQ(read_file(bundle / "lib/libx.so"), "library");
  EXPECT_TRUE(fs::equivalent(bundle / "bin/tavrin", bundle / "bin/tavrin-desktop"));
  EXPECT_EQ(read_file(bundle / "share/pages/index.html"), "<p>new</p>");
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(fs::path(exchanges[0]).parent_path(), tmp) << "work directory is the temporary directory";
  expect_no_leftovers();
  for (const auto& [path, what] : snapshot(root)) EXPECT_NE(what, "file:old program") << path;
}

TEST_F(InstallTest, hostile_or_broken_archives_change_nothing) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"climbing path", good_plus({{"Tavrin.app/../x", "evil"}})},
      {"climbing path at the top", good_plus({{"../outside/x", "evil"}})},
      {"absolute path", good_plus({{(outside / "x").string(), "evil"}})},
      {"link escaping the bundle", good_plus({{"Tavrin.app/bin/out", "../../outside", AE_IFLNK}})},
      {"absolute link", good_plus({{"Tavrin.app/out", outside.string(), AE_IFLNK}})},
      {"write through a link", good_plus({{"Tavrin.app/share/alias", "pages", AE_IFLNK},
                                          {"Tavrin.app/share/alias/x", "through"}})},
      {"hard link out of the bundle", good_plus({{"Tavrin.app/bin/h", "../outside/x", AE_IFREG, true}})},
      // Read as text, "up/.." stays in share/; followed through the link "up" it leaves the bundle.
      {"link out of the bundle through another link", good_plus({{"Tavrin.app/share/up", "..", AE_IFLNK},
                                                                  {"Tavrin.app/share/esc", "up/..", AE_IFLNK}})},
      {"link looping on itself", good_plus({{"Tavrin.app/share/loop", "loop", AE_IFLNK}})},
      {"character device", good_plus({{"Tavrin.app/dev", "", AE_IFCHR}})},
      {"fifo", good_plus({{"Tavrin.app/pipe", "", AE_IFIFO}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install(c.entries);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(snapshot(bundle), old_tree);
    EXPECT_TRUE(exchanges.empty());
    expect_no_leftovers();
  }
  for (std::vector<std::uint8_t> junk : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}}) {
    EXPECT_FALSE(install_bundle(bundle.string(), junk, env));
    EXPECT_EQ(snapshot(bundle), old_tree);
    expect_no_leftovers();
  }
}

TEST_F(InstallTest, where_the_user_may_write_nothing_on_the_bundles_device_the_step_brings_the_update_over) {
  // Neither the temporary folder nor the bundle's parent may be written there: the update is
  // unpacked in a folder the user may write (the temporary folder, on another device) and the
  // administrator step copies it beside the bundle.
  const auto bundle_device = *env.device_of(bundle.string());
  auto real_device = env.device_of;
  env.device_of = [&](const std::string& dir) -> std::optional<std::uint64_t> {
    if (dir == tmp.string()) return bundle_device + 1;
    if (dir == apps.string()) return std::nullopt;
    return real_device(dir);
  };
  env.exchange = [](const std::string&, const std::string&) { return EACCES; };
  std::vector<SwapPaths> asked;
  env.admin_swap = [&](const SwapPaths& paths) {
    asked.push_back(paths);
    return swap_step(paths);
  };
  ASSERT_TRUE(install(kGoodBundle));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].from_elsewhere);
  EXPECT_EQ(fs::path(asked[0].new_bundle).parent_path(), tmp);
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  expect_no_leftovers();
}

TEST_F(InstallTest, work_directory_follows_the_bundles_device) {
  const auto bundle_device = *env.device_of(bundle.string());
  auto real_device = env.device_of;
  // The temporary directory on another device: the bundle's parent is used.
  env.device_of = [&](const std::string& dir) -> std::optional<std::uint64_t> {
    if (dir == tmp.string()) return bundle_device + 1;
    return real_device(dir);
  };
  ASSERT_TRUE(install(kGoodBundle));
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(fs::path(exchanges[0]).parent_path(), apps);
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  expect_no_leftovers();

  // Neither on the bundle's device (or unreadable): refused before anything is written.
  reset_bundle();
  env.device_of = [](const std::string&) -> std::optional<std::uint64_t> { return std::nullopt; };
  auto result = install(kGoodBundle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoWorkDirText);
  EXPECT_EQ(snapshot(bundle), old_tree);
  expect_no_leftovers();
}

TEST_F(InstallTest, without_exchange_the_moves_through_the_backup_replace_the_bundle) {
  env.exchange = [](const std::string&, const std::string&) { return EINVAL; };
  fail_moves({}, 0);
  ASSERT_TRUE(install(kGoodBundle));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_NE(moves[0].find("current_app"), std::string::npos);
  expect_no_leftovers();
}

TEST_F(InstallTest, failing_second_move_puts_the_old_bundle_back) {
  env.exchange = [](const std::string&, const std::string&) { return EINVAL; };
  fail_moves({{".tavrin-new-", bundle.string()}}, EIO);
  auto result = install(kGoodBundle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::generic_category().message(EIO) + ": " + bundle.string());
  EXPECT_EQ(snapshot(bundle), old_tree);
  expect_no_leftovers();
}

TEST_F(InstallTest, previous_app_that_cannot_be_restored_is_kept_where_the_error_says) {
  struct Case {
    const char* name;
    bool name_taken_in_parent;
    bool home_fails;
    std::string kept_at;  // relative to the test root; empty: the backup inside the kept work dir
  };
  const std::vector<Case> cases = {
      {"beside the bundle", false, false, "apps/tavrin (previous version)"},
      {"name taken: in the home folder", true, false, "home/tavrin (previous version)"},
      {"nowhere else: the backup stays", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps);
    fs::remove_all(home);
    for (const auto& dir : {tmp, home}) fs::remove_all(dir), fs::create_directories(dir);
    reset_bundle();
    if (c.name_taken_in_parent) write_file(apps / "tavrin (previous version)", "someone else's");
    env.exchange = [](const std::string&, const std::string&) { return EINVAL; };
    moves.clear();
    std::vector<std::pair<std::string, std::string>> rules = {{".tavrin-new-", bundle.string()},
                                                              {"current_app", bundle.string()}};
    if (c.home_fails) rules.push_back({"current_app", (home / "tavrin (previous version)").string()});
    fail_moves(rules, EIO);

    auto result = install(kGoodBundle);
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(bundle));
    const std::string prefix = "failed to install the update and to restore the previous app, which was left at ";
    ASSERT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    const fs::path kept = result.error().substr(prefix.size());
    if (!c.kept_at.empty()) {
      EXPECT_EQ(kept, root / c.kept_at);
      EXPECT_TRUE(fs::is_empty(tmp)) << "work directories are removed once the app is kept";
    } else {
      EXPECT_EQ(kept.filename(), "current_app");
      EXPECT_EQ(kept.parent_path().parent_path(), tmp);
    }
    EXPECT_EQ(snapshot(kept), old_tree);
    // The unpacked update is not kept: only the previous application is.
    for (const auto& e : fs::directory_iterator(tmp))
      EXPECT_EQ(e.path().filename().string().rfind(".tavrin-previous-", 0), 0u) << e.path();
  }
}

TEST_F(InstallTest, missing_permission_asks_for_the_administrator_step) {
  for (int err : {EACCES, EPERM}) {
    SCOPED_TRACE(err);
    // The prompt refused or cancelled: the old bundle stays and the same text tells it.
    std::vector<SwapPaths> asked;
    env.exchange = [err](const std::string&, const std::string&) { return err; };
    env.admin_swap = [&](const SwapPaths& paths) -> Result<void> {
      asked.push_back(paths);
      return Failure("dismissed");
    };
    auto result = install(kGoodBundle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kMoveFailedText);
    EXPECT_EQ(snapshot(bundle), old_tree);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].bundle, bundle.string());
    EXPECT_EQ(fs::path(asked[0].new_bundle).parent_path(), tmp);
    EXPECT_TRUE(asked[0].from_elsewhere);
    expect_no_leftovers();
  }
  // A move of the fallback refused for permission also asks; an accepted prompt installs, the
  // step taking its arguments as the prompt hands them over.
  env.exchange = [](const std::string&, const std::string&) { return EINVAL; };
  env.move = [](const std::string&, const std::string&) { return EACCES; };
  env.admin_swap = [](const SwapPaths& paths) -> Result<void> {
    auto read = read_swap_arguments(swap_step_arguments(paths));
    if (!read) return Failure(read.error());
    return swap_step(*read);
  };
  ASSERT_TRUE(install(kGoodBundle));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  expect_no_leftovers();
}

TEST_F(InstallTest, only_a_file_system_that_cannot_exchange_takes_the_two_renames) {
  // Any other failure of the exchange leaves the old bundle where it is: two renames would
  // leave no bundle at all for a moment.
  fail_moves({}, 0);
  for (int err : {EXDEV, EIO, EBUSY, ENOSPC}) {
    SCOPED_TRACE(err);
    env.exchange = [err](const std::string&, const std::string&) { return err; };
    moves.clear();
    auto result = install(kGoodBundle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::generic_category().message(err) + ": " + bundle.string());
    EXPECT_TRUE(moves.empty());
    EXPECT_EQ(snapshot(bundle), old_tree);
    expect_no_leftovers();
  }
  for (int err : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    reset_bundle();
    env.exchange = [err](const std::string&, const std::string&) { return err; };
    moves.clear();
    ASSERT_TRUE(install(kGoodBundle));
    EXPECT_EQ(moves.size(), 2u);
    EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
    expect_no_leftovers();
  }
}

TEST_F(InstallTest, what_a_killed_install_left_is_removed_by_the_next) {
  // Killed while unpacking, and killed between the two renames: no bundle, the old one in its
  // backup. A folder of the same name that is not a folder, and other names, stay.
  write_file(tmp / ".tavrin-new-AAAAAA/bin/tavrin-desktop", "half");
  write_file(tmp / ".tavrin-previous-BBBBBB/current_app" / std::string(kBundleMarker), "bundle\n");
  write_file(tmp / ".tavrin-previous-BBBBBB/current_app/bin/tavrin-desktop", "old program");
  write_file(tmp / ".tavrin-previous-BBBBBB/current_app/share/pages/index.html", "<p>old</p>");
  write_file(tmp / ".tavrin-new-file", "not ours");
  write_file(tmp / "other", "kept");
  fs::remove_all(bundle);
  ASSERT_TRUE(install(kGoodBundle));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tavrin-new-file", "other"}));
}

TEST_F(InstallTest, a_full_disk_fails_the_install_and_keeps_the_old_bundle) {
  // A file system of 256 KiB, in a mount namespace of a child process of its own, holding the
  // bundle: unpacking a 1 MiB file there fills it. libarchive reports that write as a warning.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", outside.c_str(), "tmpfs", 0, "size=256k") != 0) {
      report = "unprivileged";
    } else {
      const fs::path small_bundle = outside / "tavrin";
      write_file(small_bundle / std::string(kBundleMarker), "bundle\n");
      write_file(small_bundle / "bin/tavrin-desktop", "old program");
      write_file(small_bundle / "share/pages/index.html", "<p>old</p>");
      env.temp_dir = outside.string();
      auto result = install_bundle(small_bundle.string(), tar_gz(good_plus({{"Tavrin.app/share/big.bin",
                                                                               std::string(1 << 20, 'x')}})), env);
      report = (result ? std::string("installed") : "failed:" + result.error()) + "\n" +
               read_file(small_bundle / "bin/tavrin-desktop") + "\n" + std::to_string(snapshot(outside).size());
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (report == "unprivileged") GTEST_SKIP() << "mounting a small file system needs root";
  EXPECT_EQ(report.rfind("failed:cannot unpack Tavrin.app/share/big.bin", 0), 0u) << report;
  EXPECT_NE(report.find(std::generic_category().message(ENOSPC)), std::string::npos) << report;
  // The old bundle in place, alone: its three entries, its folders and nothing else.
  EXPECT_NE(report.find("\nold program\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("\n7")) << report;
}

TEST_F(InstallTest, an_update_past_the_size_or_entry_limit_is_refused) {
  env.limits.max_bytes = 4096;
  env.limits.max_entries = 20;
  std::vector<Entry> many;
  for (int i = 0; i < 30; ++i) many.push_back({"Tavrin.app/share/f" + std::to_string(i), "x"});
  for (const auto& entries : {good_plus({{"Tavrin.app/share/big.bin", std::string(8192, 'x')}}), good_plus(many)}) {
    auto result = install(entries);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("than an update may"), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(bundle), old_tree);
    EXPECT_TRUE(exchanges.empty());
    expect_no_leftovers();
  }
  EXPECT_TRUE(install(kGoodBundle));
}

TEST_F(InstallTest, an_update_that_is_not_a_bundle_like_the_installed_one_is_refused) {
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"empty archive", {}},
      {"only the top folder", {{"Tavrin.app/", "", AE_IFDIR}}},
      {"no marker", {{"Tavrin.app/bin/tavrin-desktop", "new", AE_IFREG, false, 0755}, {"Tavrin.app/share/x", "x"}}},
      {"marker is a link", {{"Tavrin.app/real", "bundle\n"},
                            {"Tavrin.app/" + std::string(kBundleMarker), "real", AE_IFLNK},
                            {"Tavrin.app/bin/tavrin-desktop", "new", AE_IFREG, false, 0755},
                            {"Tavrin.app/share/x", "x"}}},
      {"program not executable", {{"Tavrin.app/" + std::string(kBundleMarker), "bundle\n"},
                                  {"Tavrin.app/bin/tavrin-desktop", "new"},
                                  {"Tavrin.app/share/x", "x"}}},
      {"program elsewhere", {{"Tavrin.app/" + std::string(kBundleMarker), "bundle\n"},
                             {"Tavrin.app/tavrin-desktop", "new", AE_IFREG, false, 0755},
                             {"Tavrin.app/bin/other", "x"},
                             {"Tavrin.app/share/x", "x"}}},
      {"a folder of the installed bundle missing", {{"Tavrin.app/" + std::string(kBundleMarker), "bundle\n"},
                                                    {"Tavrin.app/bin/tavrin-desktop", "new", AE_IFREG, false, 0755}}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    auto result = install(entries);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(snapshot(bundle), old_tree);
    EXPECT_TRUE(exchanges.empty());
    expect_no_leftovers();
  }
}

TEST_F(InstallTest, a_tmpdir_that_names_nothing_or_a_file_is_passed_over) {
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  write_file(root / "a-file", "x");
  for (const auto& value : {(root / "absent").string(), (root / "a-file").string()}) {
    SCOPED_TRACE(value);
    ::setenv("TMPDIR", value.c_str(), 1);
    InstallEnv system;
    EXPECT_NO_THROW(system = system_install_env());
    EXPECT_EQ(system.temp_dir, "/tmp");
  }
  ::setenv("TMPDIR", tmp.c_str(), 1);
  EXPECT_EQ(system_install_env().temp_dir, tmp.string());
  if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(InstallTest, a_program_outside_a_marked_bundle_never_installs) {
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // returns the path given as the bundle
  };
  const std::vector<Case> cases = {
      {"no marker", [&] {
         fs::remove(bundle / std::string(kBundleMarker));
         return bundle;
       }},
      {"marker is a folder", [&] {
         fs::remove(bundle / std::string(kBundleMarker));
         fs::create_directory(bundle / std::string(kBundleMarker));
         return bundle;
       }},
      {"link to a bundle", [&] {
         fs::create_directory_symlink(bundle, outside / "link");
         return outside / "link";
       }},
      {"missing", [&] { return apps / "absent"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    fs::create_directories(outside);
    reset_bundle();
    const auto target = c.prepare();
    const auto before = snapshot(apps);
    auto result = install_bundle(target.string(), tar_gz(kGoodBundle), env);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(snapshot(apps), before);
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(exchanges.empty());
  }
}

TEST_F(InstallTest, administrator_swap_step_installs_its_own_copy_that_nobody_else_may_write) {
  // The update as the user left it: modes open to everyone, and a descriptor still open for
  // writing on the program.
  const fs::path update = apps / ".tavrin-new-XXXXXX";
  write_file(update / std::string(kBundleMarker), "bundle\n");
  write_file(update / "bin/tavrin-desktop", "new program");
  write_file(update / "share/pages/index.html", "<p>new</p>");
  fs::create_symlink("tavrin-desktop", update / "bin/tavrin");
  for (const auto& p : {update, update / "bin", update / "share", update / "share/pages"})
    fs::permissions(p, fs::perms(0777));
  fs::permissions(update / "bin/tavrin-desktop", fs::perms(06777));
  fs::permissions(update / "share/pages/index.html", fs::perms(0666));
  std::ofstream held(update / "bin/tavrin-desktop", std::ios::app);

  ASSERT_TRUE(swap_step({update.string(), bundle.string()}));
  held << " changed later";
  held.close();
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  EXPECT_EQ(fs::read_symlink(bundle / "bin/tavrin"), "tavrin-desktop");
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << it->path();
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID), 0u) << it->path();
    }
  }
  struct stat top {};
  ASSERT_EQ(::stat(bundle.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 07777, 0755u);
  // The old bundle is gone, the user's folder is the user's to remove, nothing else is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tavrin-new-XXXXXX", "tavrin"}));
  for (const auto& [path, what] : snapshot(root)) EXPECT_NE(what, "file:old program") << path;
}

TEST_F(InstallTest, administrator_swap_step_refuses_anything_but_a_bundle_and_an_update_side_by_side) {
  const auto bundle_like = [&](const fs::path& dir) {
    write_file(dir / std::string(kBundleMarker), "bundle\n");
    write_file(dir / "bin/tavrin-desktop", "new program");
    fs::permissions(dir / "bin/tavrin-desktop", fs::perms(0755));
    write_file(dir / "share/pages/index.html", "<p>new</p>");
  };
  const fs::path update = apps / "update";
  bundle_like(update);
  bundle_like(tmp / "update");
  write_file(apps / "not-marked/bin/tavrin-desktop", "x");
  write_file(apps / "unmarked-update/bin/tavrin-desktop", "x");
  write_file(apps / "a-file", "x");
  fs::create_directory_symlink(bundle, apps / "link-to-bundle");
  fs::create_directory_symlink(apps, root / "apps-link");
  write_file(apps / "escaping" / std::string(kBundleMarker), "bundle\n");
  write_file(apps / "escaping/bin/tavrin-desktop", "x");
  fs::permissions(apps / "escaping/bin/tavrin-desktop", fs::perms(0755));
  fs::create_directories(apps / "escaping/share");
  fs::create_symlink("../../outside", apps / "escaping/share/out");
  const std::string b = bundle.string(), u = update.string();
  const std::vector<std::pair<const char*, std::vector<std::string>>> refused = {
      {"nothing", {}},
      {"one path", {u}},
      {"three paths", {u, b, b}},
      {"unknown flag", {"--force", u, b}},
      {"the same path twice", {b, b}},
      {"relative", {"update", b}},
      {"climbing", {(apps / "x/../update").string(), b}},
      {"trailing slash", {u + "/", b}},
      {"dot", {(apps / "./update").string(), b}},
      {"double slash", {apps.string() + "//update", b}},
      {"the root", {u, "/"}},
      {"update in another folder, not said", {(tmp / "update").string(), b}},
      {"bundle not marked", {u, (apps / "not-marked").string()}},
      {"bundle is a link to a bundle", {u, (apps / "link-to-bundle").string()}},
      {"a link on the way", {(root / "apps-link/update").string(), (root / "apps-link/tavrin").string()}},
      {"update is the bundle through a link", {(apps / "link-to-bundle").string(), b}},
      {"update not a bundle", {(apps / "unmarked-update").string(), b}},
      {"update a file", {(apps / "a-file").string(), b}},
      {"update missing", {(apps / "absent").string(), b}},
      {"update with a link out", {(apps / "escaping").string(), b}},
      {"the same path twice, said elsewhere", {std::string(kFromElsewhereFlag), b, b}},
  };
  const auto before = snapshot(root);
  for (const auto& [name, args] : refused) {
    SCOPED_TRACE(name);
    auto paths = read_swap_arguments(args);
    if (paths) {
      EXPECT_FALSE(swap_step(*paths));
    }
    EXPECT_EQ(snapshot(root), before);
  }
  // A file of another user (a second name for it) is not copied where everyone may read it.
  if (::geteuid() == 0) {
    write_file(tmp / "update/share/theirs", "secret");
    ASSERT_EQ(::chown((tmp / "update/share/theirs").c_str(), 65534, 65534), 0);
    const auto with_theirs = snapshot(root);
    EXPECT_FALSE(swap_step({(tmp / "update").string(), b, true}));
    EXPECT_EQ(snapshot(root), with_theirs);
    fs::remove(tmp / "update/share/theirs");
  }
  // Said so, an update outside the bundle's folder is copied in.
  ASSERT_TRUE(swap_step({(tmp / "update").string(), b, true}));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
}

TEST_F(InstallTest, administrator_swap_step_works_in_the_folder_it_opened_when_it_is_swapped_for_another) {
  const fs::path update = apps / "update";
  write_file(update / std::string(kBundleMarker), "bundle\n");
  write_file(update / "bin/tavrin-desktop", "new program");
  fs::permissions(update / "bin/tavrin-desktop", fs::perms(0755));
  write_file(update / "share/pages/index.html", "<p>new</p>");
  // Between the checks and the exchange the bundle's folder is moved away and another put at
  // its path, holding a marked folder of the bundle's name.
  const fs::path moved = root / "apps-moved";
  const auto swap_parent = [&] {
    fs::rename(apps, moved);
    write_file(apps / "tavrin" / std::string(kBundleMarker), "someone else's\n");
    write_file(apps / "tavrin/bin/tavrin-desktop", "someone else's program");
  };
  const auto outside_before = snapshot(outside);
  ASSERT_TRUE(swap_step({update.string(), bundle.string()}, {}, swap_parent));
  EXPECT_EQ(read_file(apps / "tavrin/bin/tavrin-desktop"), "someone else's program");
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(moved / "tavrin/bin/tavrin-desktop"), "new program");
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(snapshot(tmp), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace tavrin
