#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    {"Tavrin.app/bin/tavrin-desktop", "new program"},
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
  env.exchange = [](const std::string&, const std::string&) { return EXDEV; };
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
    EXPECT_EQ(fs::path(asked[0].backup).filename(), "current_app");
    expect_no_leftovers();
  }
  // A move of the fallback refused for permission also asks; an accepted prompt installs.
  env.exchange = [](const std::string&, const std::string&) { return EINVAL; };
  env.move = [](const std::string&, const std::string&) { return EACCES; };
  env.admin_swap = [](const SwapPaths& paths) { return swap_step(paths); };
  ASSERT_TRUE(install(kGoodBundle));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  expect_no_leftovers();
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

TEST_F(InstallTest, administrator_swap_step_swaps_only_a_marked_bundle) {
  const auto fresh = [&](const fs::path& dir) {
    write_file(dir / std::string(kBundleMarker), "bundle\n");
    write_file(dir / "bin/tavrin-desktop", "new program");
  };
  fresh(tmp / "new");
  ASSERT_TRUE(swap_step({(tmp / "new").string(), bundle.string(), (tmp / "backup").string()}));
  EXPECT_EQ(read_file(bundle / "bin/tavrin-desktop"), "new program");
  EXPECT_FALSE(fs::exists(tmp / "new")) << "the old bundle is removed";

  fresh(tmp / "new");
  fs::create_directories(root / "usr/bin");
  const std::vector<SwapPaths> refused = {
      {(tmp / "new").string(), (root / "usr").string(), (tmp / "backup").string()},
      {"new", bundle.string(), (tmp / "backup").string()},
      {(tmp / "new").string(), (apps / "x/../tavrin").string(), (tmp / "backup").string()},
      {(tmp / "absent").string(), bundle.string(), (tmp / "backup").string()},
      {(tmp / "new").string(), bundle.string(), (tmp / "new").string()},
  };
  const auto before = snapshot(root);
  for (const auto& paths : refused) {
    SCOPED_TRACE(paths.new_bundle + " " + paths.bundle + " " + paths.backup);
    EXPECT_FALSE(swap_step(paths));
    EXPECT_EQ(snapshot(root), before);
  }
}

}  // namespace
}  // namespace tavrin
