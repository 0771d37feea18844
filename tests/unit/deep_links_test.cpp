/*
 * Tests deep-link handling. deep_link_schemes reads schemes from a settings JSON, deep_links_in
 * picks links of those schemes out of a command line, and DeepLinkService emits them under
 * kDeepLinkEvent. Links on the program's own command line wait for setup and then on_ready. Links
 * from a second launch are handed over from another thread and emitted only once the main thread
 * runs its queued jobs. The fixture records each payload and whether it arrived on the main
 * thread. The last tests connect this to the sign-in handoff and to on_second_instance, which
 * brings the main window forward.
 */
#include "lib/deep_links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "build_settings.h"
#include "lib/second_instance.h"
#include "lib/sign_in.h"
#include "support/fake_app.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(DeepLinkSettings, read_the_schemes_of_the_desktop) {
  // Only desktop.schemes is read and non-string entries are skipped. Any other shape yields no
  // schemes rather than an error.
  EXPECT_EQ(deep_link_schemes(nlohmann::json::parse(R"({"desktop":{"schemes":["tavrin"]}})")),
            std::vector<std::string>{"tavrin"});
  EXPECT_EQ(deep_link_schemes(nlohmann::json::parse(R"({"desktop":{"schemes":["tavrin", 3, "other"]}})")),
            (std::vector<std::string>{"tavrin", "other"}));
  for (const char* unusable : {R"({})", R"([])", R"({"desktop":["tavrin"]})", R"({"desktop":{"schemes":"tavrin"}})",
                               R"({"mobile":{"schemes":["tavrin"]}})"})
    EXPECT_TRUE(deep_link_schemes(nlohmann::json::parse(unusable)).empty()) << unusable;
}

TEST(DeepLinksIn, keeps_the_parsed_links_of_the_scheme_and_skips_the_program_path) {
  const std::vector<std::string> args{"tavrin://auth?code=program-path-is-not-a-link",
                                      "tavrin://auth?code=A",
                                      "--flag",
                                      "/home/u/file.txt",
                                      "https://example.test/",
                                      "TAVRIN://Auth/x",
                                      "tavrin://[::",
                                      "other://auth"};
  EXPECT_EQ(deep_links_in(args, {"tavrin"}), (std::vector<std::string>{"tavrin://auth?code=A", "tavrin://Auth/x"}));
  // No schemes, or no arguments, give no links.
  EXPECT_TRUE(deep_links_in(args, {}).empty());
  EXPECT_TRUE(deep_links_in({}, {"tavrin"}).empty());
}

class DeepLinks : public ::testing::Test {
 protected:
  // The listener is registered before any service exists, so an emit during setup would be
  // recorded too.
  DeepLinks() {
    app.listen(std::string(kDeepLinkEvent), [this](const std::string& payload) {
      payloads.push_back(payload);
      on_main.push_back(app.on_main_thread());
    });
  }
  testing::FakeApp app;
  std::vector<std::string> payloads;
  std::vector<bool> on_main;
};

TEST_F(DeepLinks, links_of_the_own_command_line_are_emitted_when_ready) {
  DeepLinkService service({"/opt/tavrin/tavrin-desktop", "tavrin://auth?code=X", "--verbose", "tavrin://open"},
                          {"tavrin"});
  ASSERT_TRUE(service.setup(app));
  // setup alone emits nothing, because emitting waits for on_ready.
  EXPECT_TRUE(payloads.empty());
  // All links of one command line go out as a single JSON array payload in their order, and
  // current() keeps the same list.
  service.on_ready(app);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(payloads[0]), nlohmann::json({"tavrin://auth?code=X", "tavrin://open"}));
  EXPECT_EQ(service.current(), (std::vector<std::string>{"tavrin://auth?code=X", "tavrin://open"}));
}

TEST_F(DeepLinks, a_command_line_without_links_emits_nothing) {
  DeepLinkService service({"/opt/tavrin/tavrin-desktop", "--verbose"}, {"tavrin"});
  ASSERT_TRUE(service.setup(app));
  service.on_ready(app);
  EXPECT_TRUE(payloads.empty());
}

TEST_F(DeepLinks, a_second_launch_is_delivered_on_the_main_thread) {
  DeepLinkService service({"/opt/tavrin/tavrin-desktop"}, {"tavrin"});
  ASSERT_TRUE(service.setup(app));
  service.on_ready(app);
  std::thread launch([&] {
    service.deliver_from_second_launch(app, {"/usr/bin/tavrin-desktop", "tavrin://auth?code=Y"});
    // A second launch without links queues nothing, so exactly one main job runs below.
    service.deliver_from_second_launch(app, {"/usr/bin/tavrin-desktop", "--nothing"});
  });
  launch.join();
  // Delivery from the other thread only queues work, and nothing is emitted until the main-thread
  // jobs run.
  EXPECT_TRUE(payloads.empty());
  EXPECT_EQ(app.run_pending_main_jobs(), 1);
  EXPECT_EQ(payloads, std::vector<std::string>{R"(["tavrin://auth?code=Y"])"});
  EXPECT_EQ(on_main, std::vector<bool>{true});
}

TEST_F(DeepLinks, the_service_answers_no_page_command) {
  // The service serves no page commands, so handle_command reports the call as not handled.
  DeepLinkService service({}, {"tavrin"});
  platform::PageCall call;
  call.command = "get_current";
  EXPECT_FALSE(service.handle_command(app, call));
  EXPECT_EQ(service.name(), "deep-link");
}

TEST_F(DeepLinks, a_completion_link_of_a_second_launch_reaches_the_sign_in) {
  auto pending = std::make_shared<PendingSignIn>();
  app.manage(pending);
  platform::WindowSpec spec;
  spec.label = "main";
  (void)app.create_window(spec);
  // Each deep-link payload goes to handle_auth_deep_link, so the sign-in marked started below can
  // redeem the code.
  app.listen(std::string(kDeepLinkEvent), [this](const std::string& p) { handle_auth_deep_link(app, p); });
  pending->mark_started();

  DeepLinkService service({"/opt/tavrin/tavrin-desktop"}, {"tavrin"});
  ASSERT_TRUE(service.setup(app));
  const std::vector<std::string> args{"/opt/tavrin/tavrin-desktop", "tavrin://auth?code=abcdefghijklmnopqrstuvwxyz123456"};
  service.deliver_from_second_launch(app, args);
  // The same arguments reach both the service and on_second_instance. The single navigation
  // expected below shows that on_second_instance does not redeem the link itself.
  on_second_instance(app, args, "/home/u");

  auto* main = app.fake_window("main");
  // The code from the link is redeemed by navigating main to the handoff URL on the build's
  // origin.
  EXPECT_EQ(main->view.navigations,
            std::vector<std::string>{std::string(build::kOrigin) +
                                     "/api/auth/app-handoff/redeem?code=abcdefghijklmnopqrstuvwxyz123456&source=desktop"});
}

TEST(SecondInstance, brings_main_forward_on_its_page_and_ignores_the_arguments) {
  testing::FakeApp app;
  platform::WindowSpec spec;
  spec.label = "main";
  (void)app.create_window(spec);
  auto* main = app.fake_window("main");
  main->visible = false;
  main->minimized = true;
  // The link and the file argument are both ignored. main is only restored: unminimised, shown,
  // then focused, in that order.
  on_second_instance(app, {"/opt/tavrin/tavrin-desktop", "tavrin://auth?code=abcdefghijklmnopqrstuvwxyz123456", "/tmp/file"},
                     "/home/u");
  EXPECT_TRUE(main->view.navigations.empty());
  EXPECT_EQ(main->actions, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
}

TEST(SecondInstance, without_window_main_returns_quietly) {
  testing::FakeApp app;
  // With no main window nothing is created and nothing is opened.
  on_second_instance(app, {"/opt/tavrin/tavrin-desktop"}, "");
  EXPECT_TRUE(app.created_labels.empty());
  EXPECT_TRUE(app.opener_.opened.empty());
}

}  // namespace
}  // namespace tavrin
