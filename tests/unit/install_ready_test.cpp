// The page command that installs the ready update, driven through the dispatcher as the pill
// page calls it, over a real bundle folder with packages signed by the minisign tool.
#include "updater/install_ready.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/commands.h"
#include "support/base64.h"
#include "support/fake_app.h"
#include "support/minisign_tool.h"
#include "support/tar_archive.h"
#include "updater/bundle.h"
#include "updater/install.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Entry;
using testing::FakeApp;
using testing::MinisignTool;

// The page-facing error texts are compared exactly with what the command answers.
constexpr char kPillOnly[] = "Commande réservée à la pastille locale de mise à jour.";
constexpr char kNothingReady[] = "Aucune mise à jour prête.";

// Signatures and keys are stored base64 encoded in AvailableUpdate, so they are encoded here the
// same way.
std::string b64(const std::string& text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One reply the page received: whether it succeeded, and its JSON value.
struct Answer {
  bool ok;
  json value;
};

class InstallReady : public ::testing::Test {
 public:  // the rows of the tables arrange the fixture
  // The signing is done once for the suite: a 1.2.4 bundle with its marker and an executable
  // program, packed as tar.gz and signed with the suite's key.
  static void SetUpTestSuite() {
    tool = new MinisignTool();
    key = tool->make_key();
    const auto archive = testing::tar_gz({
        {"tavrin/", "", AE_IFDIR},
        {"tavrin/" + std::string(kBundleMarker), "bundle 1.2.4\n"},
        {"tavrin/bin/tavrin-desktop", "program 1.2.4", AE_IFREG, false, 0755},
    });
    package = std::string(archive.begin(), archive.end());
    signature = tool->sign(key, package, "version:1.2.4");
  }
  // The suite owns tool and deletes it here.
  static void TearDownTestSuite() { delete tool; }

  void SetUp() override {
    char name[] = "/tmp/tavrin-install-ready-XXXXXX";
    // mkdtemp replaces XXXXXX and creates the folder, so each test gets a root of its own.
    ASSERT_NE(::mkdtemp(name), nullptr);
    root = name;
    bundle = root / "apps" / "tavrin";
    tmp = root / "tmp";
    fs::create_directories(tmp);
    // The bundle must be in place first. state and kept_env are registered with the app so that
    // the dispatched command can find them.
    reset();
    app.manage(state);
    app.manage(kept_env);
  }
  void TearDown() override {
    // Draining first means no task of a call still touches root when it is removed.
    app.runtime().drain();
    fs::remove_all(root);
  }

  // The installed 1.2.3 bundle, and the real system but for the temporary folder.
  void reset() {
    fs::remove_all(bundle);
    fs::create_directories(bundle / "bin");
    std::ofstream(bundle / std::string(kBundleMarker)) << "bundle 1.2.3\n";
    std::ofstream(bundle / "bin" / "tavrin-desktop") << "program 1.2.3";
    // Starts from the real system environment and points temp and home into root, so the install
    // stays inside the test folder.
    env = system_install_env();
    env.temp_dir = tmp.string();
    env.home_dir = (root / "home").string();
    env.admin_swap = nullptr;  // the application's prompt
  }

  // An update as a check keeps it: verified package in memory, dismissed by the user.
  ReadyUpdate ready(const std::string& version = "1.2.4", const std::string& bytes = package) {
    // Only the fields the install reads are set: the signature and public key base64 encoded, and
    // bundle_path naming the test bundle.
    AvailableUpdate update;
    update.version = version;
    update.current_version = "1.2.3";
    update.signature = b64(signature);
    update.settings.pubkey = b64(key.public_file);
    update.bundle_path = bundle.string();
    // The final true marks the update as dismissed, which a failed install is expected to clear.
    return ReadyUpdate{version, "Corrections", std::move(update),
                       std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()), true};
  }
  void keep(std::optional<ReadyUpdate> update) {
    // Replaces the kept update through with_pending, and pending() below returns a copy of it.
    state->with_pending([&](std::optional<ReadyUpdate>& pending) { pending = std::move(update); });
  }
  std::optional<ReadyUpdate> pending() {
    return state->with_pending([](const std::optional<ReadyUpdate>& p) { return p; });
  }

  // The answers the page received, once every task of the call has ended; `held` stands for what
  // the shell holds for the call, let go with the call's reply.
  std::vector<Answer> install(const std::string& from = "update-pill", std::shared_ptr<void> held = nullptr) {
    *kept_env = env;
    // answers and its mutex are shared with the reply, which may be called from the call's tasks
    // after this frame.
    auto answers = std::make_shared<std::vector<Answer>>();
    auto answers_mutex = std::make_shared<std::mutex>();
    platform::PageCall call;
    call.command = "install_pending_update";
    call.window = app.window(from);
    // A window with the caller's label is created if it is missing, so calls from main, page-0 and
    // other labels reach the command.
    if (!call.window) call.window = app.create_window(platform::WindowSpec{.label = from}).value();
    call.webview_label = from;
    call.reply = std::make_shared<platform::CallReply>(
        [answers, answers_mutex, held = std::move(held)](bool ok, const json& value) {
          std::lock_guard lock(*answers_mutex);
          answers->push_back({ok, value});
        });
    EXPECT_TRUE(dispatch_command(app, call));
    call.reply.reset();  // the page's side holds nothing of the call
    // Drain waits for every task of the call, so answers is complete once it returns.
    app.runtime().drain();
    return *answers;
  }

  void expect_error(const std::vector<Answer>& answers, const std::string& text) {
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].value, json(text));
  }
  void expect_old_bundle_in_place() {
    EXPECT_EQ(read_file(bundle / "bin" / "tavrin-desktop"), "program 1.2.3");
    // tmp must be empty, because any unpack or work folder left there means that path skipped its
    // cleanup.
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary directories left behind";
    EXPECT_FALSE(app.restarted);
  }
  // The failed update is ready again, no longer dismissed, with the same package.
  void expect_put_back(const PackageBytes& bytes) {
    const auto again = pending();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->version, "1.2.4");
    EXPECT_EQ(again->notes, "Corrections");
    EXPECT_FALSE(again->dismissed);
    EXPECT_EQ(again->bytes, bytes);
    ASSERT_TRUE(again->update.has_value());
    EXPECT_EQ(again->update->bundle_path, bundle.string());
  }

  static inline MinisignTool* tool = nullptr;
  static inline MinisignTool::Key key;
  static inline std::string package;
  static inline std::string signature;

  FakeApp app;
  std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>();
  std::shared_ptr<InstallEnv> kept_env = std::make_shared<InstallEnv>();
  fs::path root, bundle, tmp;
  InstallEnv env;
};

TEST_F(InstallReady, success_replaces_the_bundle_and_restarts_without_answering) {
  keep(ready());
  // The shell's hold on the unanswered call is let go on the main thread once the restart has
  // been asked for, while the loop still runs: off it, WebKit's request could not be released.
  struct Hold {
    // The destructor records where and when it ran: 1 off the main thread, 2 on it before the
    // restart, 3 on it after the restart was asked for.
    FakeApp& app;
    std::atomic<int>& outcome;
    ~Hold() { outcome = !app.on_main_thread() ? 1 : !app.restarted ? 2 : 3; }
  };
  std::atomic<int> let_go{0};
  const auto answers = install("update-pill", std::make_shared<Hold>(app, let_go));
  // A successful install restarts instead of replying.
  EXPECT_TRUE(answers.empty()) << answers.front().value.dump();
  // After the drain the hold is still alive, because it is released by a job queued for the main
  // thread.
  EXPECT_EQ(let_go, 0) << "let go off the main thread";
  app.run_pending_main_jobs();
  EXPECT_EQ(let_go, 3) << "1: off the main thread, 2: before the restart";
  EXPECT_TRUE(app.restarted);
  EXPECT_EQ(read_file(bundle / "bin" / "tavrin-desktop"), "program 1.2.4");
  EXPECT_EQ(read_file(bundle / std::string(kBundleMarker)), "bundle 1.2.4\n");
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(pending().has_value());
  // No administrator prompt was needed, since the test user can write the bundle folder.
  EXPECT_TRUE(app.admin_prompt_.asked.empty());
}

TEST_F(InstallReady, nothing_installable_answers_without_touching_the_bundle) {
  // The pill window is kept so that its actions show whether it was hidden.
  auto& pill = *std::static_pointer_cast<testing::FakeWindow>(
      app.create_window(platform::WindowSpec{.label = "update-pill"}).value());
  struct Case {
    const char* name;
    std::function<std::optional<ReadyUpdate>(InstallReady&)> kept;
    std::optional<std::string> error;  // nullopt: answered null, and the pill hidden
  };
  // With nothing kept the page gets kNothingReady. A kept update lacking its update record or its
  // package is dropped, answered with null, and the pill is hidden.
  const Case cases[] = {
      {"nothing_ready", [](InstallReady&) { return std::nullopt; }, kNothingReady},
      {"without_its_update",
       [](InstallReady& t) {
         auto r = t.ready();
         r.update.reset();
         return std::optional(std::move(r));
       },
       std::nullopt},
      {"without_its_package",
       [](InstallReady& t) {
         auto r = t.ready();
         r.bytes.reset();
         return std::optional(std::move(r));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pill.actions.clear();
    keep(c.kept(*this));
    const auto answers = install();
    if (c.error) {
      expect_error(answers, *c.error);
      EXPECT_TRUE(pill.actions.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_TRUE(answers[0].ok);
      EXPECT_TRUE(answers[0].value.is_null());
      EXPECT_EQ(pill.actions, std::vector<std::string>{"hide"});
    }
    // In every case the kept update is taken out, whatever the answer.
    EXPECT_FALSE(pending().has_value());
    expect_old_bundle_in_place();
  }
}

TEST_F(InstallReady, a_call_from_another_window_takes_nothing_out) {
  keep(ready());
  // Only the window labelled exactly update-pill may install, and a label that merely starts with
  // it is refused too.
  for (const char* from : {"main", "page-0", "update-pill-2"}) {
    SCOPED_TRACE(from);
    expect_error(install(from), kPillOnly);
    // The refusal leaves the kept update in place and still dismissed.
    ASSERT_TRUE(pending().has_value());
    EXPECT_TRUE(pending()->dismissed);
  }
  expect_old_bundle_in_place();
}

TEST_F(InstallReady, a_failed_install_puts_the_update_back_undismissed) {
  struct Case {
    const char* name;
    std::function<void(InstallReady&)> arrange;
    std::string error;
  };
  std::string other_bytes = package;
  // Flipping one bit in the middle of the package makes the signature check fail while the version
  // stays 1.2.4.
  other_bytes[other_bytes.size() / 2] ^= 1;
  const Case cases[] = {
      {"package_changed_since_verified",
       [&](InstallReady& t) { t.keep(t.ready("1.2.4", other_bytes)); },
       "the signature does not match the data"},
      {"bundle_without_marker", [](InstallReady& t) { fs::remove(t.bundle / std::string(kBundleMarker)); },
       "this copy of Tavrin is not installed as a Tavrin bundle (no .tavrin-bundle in " + bundle.string() +
           "); update it the way it was installed"},
      {"no_folder_the_user_may_write",
       [](InstallReady& t) { t.env.device_of = [](const std::string&) { return std::optional<std::uint64_t>(); }; },
       std::string(kNoWorkDirText)},
      {"moves_refused_and_the_prompt_cancelled",
       [](InstallReady& t) {
         // Both exchange and move fail with EACCES, so the install asks for an administrator, and
         // the fake's prompt is cancelled.
         t.env.exchange = [](const std::string&, const std::string&) { return EACCES; };
         t.env.move = [](const std::string&, const std::string&) { return EACCES; };
       },
       std::string(kMoveFailedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    keep(ready());
    c.arrange(*this);
    // The shared package pointer is copied before installing, to check that the same bytes are put
    // back.
    const auto bytes = pending()->bytes;
    expect_error(install(), c.error);
    expect_put_back(bytes);
    expect_old_bundle_in_place();
  }
  // Only the refused exchange asked for an administrator, with the arguments the step takes:
  // the update unpacked in the temporary folder, outside the bundle's, said so.
  ASSERT_EQ(app.admin_prompt_.asked.size(), 1u);
  const auto& asked = app.admin_prompt_.asked[0];
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], kFromElsewhereFlag);
  // The unpacked update lies directly in the temporary folder.
  EXPECT_EQ(fs::path(asked[1]).parent_path(), tmp);
  EXPECT_EQ(asked[2], bundle.string());
}

TEST_F(InstallReady, while_installing_nothing_is_ready_and_a_failure_wins_over_a_newer_check) {
  keep(ready());
  // entered tells the test that the install has reached the exchange, and go_on holds it there
  // until the test lets it fail with EIO.
  std::promise<void> entered, go_on;
  auto resumed = go_on.get_future().share();
  env.exchange = [&](const std::string&, const std::string&) {
    entered.set_value();
    resumed.wait();
    return EIO;
  };
  // move fails too, so the reported error stays EIO.
  env.move = [](const std::string&, const std::string&) { return EIO; };
  *kept_env = env;

  auto first = std::make_shared<std::vector<Answer>>();
  platform::PageCall call;
  call.command = "install_pending_update";
  call.window = app.create_window(platform::WindowSpec{.label = "update-pill"}).value();
  call.webview_label = "update-pill";
  call.reply = std::make_shared<platform::CallReply>(
      [first](bool ok, const json& value) { first->push_back({ok, value}); });
  ASSERT_TRUE(dispatch_command(app, call));
  // From here the install is in progress and the kept update has been taken out.
  entered.get_future().wait();

  // A second click, from a reloaded pill, finds nothing; then a check stores another update.
  std::promise<Answer> second;
  // The second call uses the same window and label as the first, with only a new reply.
  platform::PageCall again = call;
  again.reply = std::make_shared<platform::CallReply>(
      [&second](bool ok, const json& value) { second.set_value({ok, value}); });
  ASSERT_TRUE(dispatch_command(app, again));
  expect_error({second.get_future().get()}, kNothingReady);
  EXPECT_FALSE(pending().has_value());
  // A newer update is kept while the first install is still running.
  keep(ready("1.2.5"));

  go_on.set_value();
  app.runtime().drain();
  // The error text is the system message for EIO followed by the bundle path.
  expect_error(*first, std::generic_category().message(EIO) + ": " + bundle.string());
  ASSERT_TRUE(pending().has_value());
  // The failed 1.2.4 replaces the newer 1.2.5 and comes back undismissed.
  EXPECT_EQ(pending()->version, "1.2.4");
  EXPECT_FALSE(pending()->dismissed);
  expect_old_bundle_in_place();
}

TEST_F(InstallReady, a_job_that_does_not_complete_loses_the_update) {
  keep(ready());
  // A throw inside the job is reported after the prefix "the install job failed:". Unlike an
  // ordinary failure, the update is not put back.
  env.random_suffix = []() -> Result<std::string> { throw std::runtime_error("worker gone"); };
  expect_error(install(), "the install job failed: worker gone");
  EXPECT_FALSE(pending().has_value());
  expect_old_bundle_in_place();
}

}  // namespace
}  // namespace tavrin
