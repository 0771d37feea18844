// Start-up: the order of what `run` does, every way start-up can fail, and the setup step.
#include "lib/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <algorithm>

#include "lib/services.h"
#include "lib/setup.h"
#include "lib/sign_in.h"
#include "support/fake_app.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands in for the platform: every call appends to events, build records the service names and
// whether a handler, a setup step and an asset server were passed, build_error fails build and
// setup_error fails run, and status is what run returns.
class RecordingPlatform : public platform::Platform {
 public:
  void set_user_default(const std::string& key, bool value) override {
    events.push_back("default " + key + "=" + (value ? "true" : "false"));
  }
  std::shared_ptr<void> begin_activity(std::uint64_t options, const std::string& reason) override {
    activity_options = options;
    activity_reason = reason;
    events.push_back("activity");
    return std::make_shared<int>(0);
  }
  Result<void> build(platform::ShellContext context, platform::ShellConfig config) override {
    events.push_back("build");
    for (auto& s : config.services) services.emplace_back(s->name());
    had_handler = bool(config.command_handler);
    had_setup = bool(config.setup);
    csp_origin_in_context = bool(context.serve_asset);
    // Everything is recorded before the failure is returned, so tests can inspect what build
    // received even when it fails.
    if (build_error) return fail(*build_error);
    return {};
  }
  Result<int> run() override {
    events.push_back("run");
    // The setup failure surfaces from run, where the setup step runs.
    if (setup_error) return fail(*setup_error);
    return status;
  }

  std::vector<std::string> events;
  std::vector<std::string> services;
  std::uint64_t activity_options = 0;
  std::string activity_reason;
  bool had_handler = false, had_setup = false, csp_origin_in_context = false;
  std::optional<std::string> build_error, setup_error;
  int status = 0;
};

struct Outcome {
  int status;
  std::string stderr_text;
};

Outcome run_with(RecordingPlatform& platform, std::function<Result<AppContext>(AssetRegistry)> build = nullptr) {
  ::testing::internal::CaptureStderr();
  // stderr is captured around the whole run, with a one-element argument list; build is passed
  // through unchanged.
  const int status = run({platform, {"tavrin-desktop"}, std::move(build)});
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST(Startup, runs_its_steps_in_order_and_registers_the_services_single_instance_first) {
  RecordingPlatform platform;
  auto outcome = run_with(platform);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stderr_text, "");
  // Exact order: the default is set, the activity begun, the shell built, then the event loop run.
  EXPECT_THAT(platform.events,
              ElementsAre("default WebAutomaticTextReplacementEnabled=false", "activity", "build", "run"));
  EXPECT_EQ(platform.activity_options, 0xEFFFFFu);
  EXPECT_EQ(platform.activity_reason, "Keep Tavrin desktop webview responsive and realtime alerts active");
  // The program's services in their set-up order, then the shell's own.
  ASSERT_GE(platform.services.size(), 7u);
  EXPECT_THAT(std::vector(platform.services.begin(), platform.services.begin() + 7),
              ElementsAre("single-instance", "deep-link", "notification", "updater", "window-state", "opener",
                          "global-shortcut"));
  EXPECT_TRUE(platform.had_handler);
  EXPECT_TRUE(platform.had_setup);
}

TEST(Startup, the_status_of_the_event_loop_is_the_status_of_the_process) {
  RecordingPlatform platform;
  platform.status = 7;
  EXPECT_EQ(run_with(platform).status, 7);
}

TEST(Startup, a_failed_context_build_writes_two_reports_and_ends_with_101_before_the_shell_exists) {
  RecordingPlatform platform;
  // The context build fails before any shell exists: status 101, the report names the
  // 'app-context' thread, and the events stop after the activity.
  auto outcome = run_with(platform, [](AssetRegistry) -> Result<AppContext> { return fail("bad glob"); });
  EXPECT_EQ(outcome.status, 101);
  EXPECT_THAT(outcome.stderr_text, HasSubstr("bad glob"));
  EXPECT_THAT(outcome.stderr_text, HasSubstr("'app-context'"));
  // The failure message stands on a line of its own, after the thread's report.
  EXPECT_THAT(outcome.stderr_text, ::testing::EndsWith("\nbuilding the application context failed\n"));
  EXPECT_THAT(platform.events, ElementsAre("default WebAutomaticTextReplacementEnabled=false", "activity"));
}

TEST(Startup, a_shell_that_cannot_be_built_ends_with_101_and_the_start_up_message) {
  RecordingPlatform platform;
  platform.build_error = "GTK could not be initialised (no display)";
  auto outcome = run_with(platform);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_THAT(outcome.stderr_text,
              HasSubstr("démarrage de l'application Tavrin: GTK could not be initialised (no display)"));
  // run is never reached after a failed build.
  EXPECT_THAT(platform.events.back(), "build");
}

TEST(Startup, a_failed_setup_step_ends_with_101_and_the_setup_message) {
  RecordingPlatform platform;
  platform.setup_error = "window labelled `main` could not be created";
  auto outcome = run_with(platform);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_THAT(outcome.stderr_text, HasSubstr("Failed to setup app: error encountered during setup hook: window "
                                             "labelled `main` could not be created"));
}

TEST(Startup, the_context_is_built_on_a_thread_with_at_least_eight_mebibytes_of_stack) {
  std::size_t stack = 0;
  // The lambda reads the stack size of the thread it runs on, then fails so nothing further is
  // built; the outer value shows the thread ran and carries the lambda's result.
  auto outcome = run_on_context_thread(
      [&]() -> Result<AppContext> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return fail("stop here");
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "stop here");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

// ---------------------------------------------------------------------------------------------
// The process itself. Each case runs in a child process: they change process-wide settings or
// end the process.

class ProcessDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, so threads already started
  // do not disturb the forked child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string process_name() {
  // PR_GET_NAME writes up to 16 bytes including the terminator; the zeroed 17-byte buffer stays
  // terminated.
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST_F(ProcessDeathTest, preparing_the_process_keeps_its_name) {
  // ps, top and `pgrep -x tavrin-desktop` read the main thread's name.
  EXPECT_EXIT(
      {
        const std::string before = process_name();
        prepare_process();
        std::fprintf(stderr, "name %s -> %s\n", before.c_str(), process_name().c_str());
        std::_Exit(process_name() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessDeathTest, fatal_exit_reports_the_failing_thread_and_ends_with_101) {
  // The anchored pattern requires exactly one line on stderr with the thread's name.
  EXPECT_EXIT(fatal_exit("the window could not be made"), ::testing::ExitedWithCode(101),
              "^fatal error in thread 'main': the window could not be made\n$");
  EXPECT_EXIT(
      {
        std::thread worker([] {
          // The report takes the name set here, which is not main.
          pthread_setname_np(pthread_self(), "io-worker");
          fatal_exit("lost");
        });
        worker.join();
      },
      ::testing::ExitedWithCode(101), "^fatal error in thread 'io-worker': lost\n$");
}

// As a C library's callback: no exception may leave it.
void call_without_unwinding(void (*callback)()) noexcept { callback(); }

TEST_F(ProcessDeathTest, an_escaping_exception_or_terminate_ends_with_101_and_a_report) {
  const struct {
    const char* name;
    void (*fail)();
    const char* report;
  } cases[] = {
      {"exception_on_a_thread",
       [] {
         // An exception leaving a std::thread's function ends in terminate; the thread's name is
         // not fixed, hence '.*' in the pattern.
         std::thread([] { throw std::runtime_error("bad state in a job"); }).join();
       },
       "fatal error in thread '.*': uncaught exception: bad state in a job"},
      {"exception_through_noexcept",
       [] { call_without_unwinding([] { throw std::logic_error("from a C callback"); }); },
       "fatal error in thread 'main': uncaught exception: from a C callback"},
      {"terminate_without_exception", [] { std::terminate(); }, "fatal error in thread 'main': terminate called"},
  };
  // prepare_process runs in each child before failing, so the report and status 101 come from what
  // it installs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          prepare_process();
          c.fail();
        },
        ::testing::ExitedWithCode(101), c.report);
  }
}

TEST(Setup, makes_the_sign_in_state_and_window_main_on_the_start_page) {
  testing::FakeApp app;
  // Setup succeeds, creates the sign-in state not yet started, and creates window main with the
  // sizes and flags below.
  ASSERT_TRUE(setup_app(app).has_value());
  ASSERT_NE(app.state<PendingSignIn>(), nullptr);
  EXPECT_FALSE(app.state<PendingSignIn>()->started().has_value());
  auto* main = app.fake_window("main");
  ASSERT_NE(main, nullptr);
  const auto& spec = main->spec;
  EXPECT_EQ(spec.url.kind, platform::WebviewUrl::Kind::AppLocal);
  EXPECT_EQ(spec.url.value, "index.html");
  EXPECT_EQ(spec.title, "Tavrin");
  EXPECT_EQ(spec.inner_size, (platform::Size{1360, 880}));
  EXPECT_EQ(spec.min_inner_size, (platform::Size{960, 640}));
  EXPECT_TRUE(spec.center);
  EXPECT_TRUE(spec.accept_first_mouse);
  EXPECT_TRUE(spec.visible);
  EXPECT_TRUE(spec.focused);
  EXPECT_TRUE(bool(spec.on_navigation));  // equipped with the web view policy
  EXPECT_EQ(spec.top_frame_init_scripts.size(), 1u);
}

TEST(Setup, closing_window_main_only_hides_it_any_number_of_times) {
  testing::FakeApp app;
  ASSERT_TRUE(setup_app(app).has_value());
  auto* main = app.fake_window("main");
  // Two rounds show closing only hides the window each time and never destroys it.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(main->close().has_value());
    EXPECT_FALSE(main->closed);
    EXPECT_FALSE(main->visible);
    ASSERT_TRUE(main->show().has_value());
  }
  EXPECT_NE(app.window("main"), nullptr);
}

TEST(Setup, a_window_that_cannot_be_created_fails_the_setup_step_with_its_text) {
  testing::FakeApp app;
  app.fail_create_window = "no display";
  auto outcome = setup_app(app);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "no display");
}

TEST(Setup, completion_links_reach_the_sign_in_handler_through_the_deep_link_event) {
  testing::FakeApp app;
  ASSERT_TRUE(setup_app(app).has_value());
  app.state<PendingSignIn>()->mark_started();
  // After sign-in has started, a completion link delivered as a deep-link event leads to one
  // navigation of main to the redeem address carrying the same code.
  app.emit("deep-link://new-url", R"(["tavrin://auth?code=abcdefghijklmnopqrstuvwxyz012345"])");
  auto* main = app.fake_window("main");
  ASSERT_EQ(main->view.navigations.size(), 1u);
  EXPECT_THAT(main->view.navigations[0],
              HasSubstr("/api/auth/app-handoff/redeem?code=abcdefghijklmnopqrstuvwxyz012345&source=desktop"));
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(Setup, builds_menu_bar_then_tray_then_shortcut_and_stops_at_the_first_control_that_fails) {
  struct Row {
    const char* name;
    std::function<void(testing::FakeApp&)> arm;
    std::vector<std::string> built;
  };
  // Each row fails one control; the journal lists every control built, up to and including the one
  // that failed, and later controls are never tried.
  const Row rows[] = {
      {"nothing fails", [](testing::FakeApp&) {}, {"menu bar", "tray menu", "tray icon", "shortcut"}},
      {"menu bar", [](testing::FakeApp& a) { a.menus_.fail_install = "boom"; }, {"menu bar"}},
      {"tray menu", [](testing::FakeApp& a) { a.tray_.fail_menu = "boom"; }, {"menu bar", "tray menu"}},
      {"tray icon", [](testing::FakeApp& a) { a.tray_.fail_icon = "boom"; }, {"menu bar", "tray menu", "tray icon"}},
  };
  for (const auto& row : rows) {
    testing::FakeApp app;
    std::vector<std::string> journal;
    // One journal shared by the three fakes records the order across them.
    app.menus_.journal = app.tray_.journal = app.shortcuts_.journal = &journal;
    row.arm(app);
    auto outcome = setup_app(app);
    EXPECT_EQ(journal, row.built) << row.name;
    // Setup succeeds only when all four controls were built; otherwise its error is the failing
    // control's text.
    EXPECT_EQ(outcome.has_value(), row.built.size() == 4) << row.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error(), "boom") << row.name;
    }
    // Window main exists in every row, so it is created before any control.
    EXPECT_NE(app.window("main"), nullptr) << "window main comes first: " << row.name;
  }
}

TEST(Startup, the_global_shortcut_service_follows_the_url_opener) {
  auto services = make_services({"tavrin-desktop"});
  std::vector<std::string> names;
  for (const auto& s : services) names.emplace_back(s->name());
  // The shortcut service must come right after the opener in the list make_services returns.
  auto opener = std::find(names.begin(), names.end(), "opener");
  ASSERT_NE(opener, names.end());
  ASSERT_NE(opener + 1, names.end());
  EXPECT_EQ(opener[1], "global-shortcut");
}

}  // namespace
}  // namespace tavrin
