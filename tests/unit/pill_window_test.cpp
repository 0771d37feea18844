/*
 * Tests the pill window helpers: URL building, corner placement, the caller label check and the
 * window spec. Also covered are the delayed blur hide and the event handlers of the pill and of
 * main. World wires a FakeApp with "main" and a shown "update-pill", each routed to its handler.
 * Its BlurHideTimer stores each delay and job, and `fire()` runs them as the delay ending would.
 * The blur check hides the pill 140 ms later unless main or the pill holds the focus. Close
 * requests and destruction of main hide the pill and never close it. The last blur test uses no
 * managed timer, and the check arrives through the app's main thread job queue.
 */
#include "updater/pill_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "lib/main_window_events.h"
#include "support/fake_app.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using platform::LogicalPosition;
using platform::WindowEvent;
using testing::FakeApp;
using testing::FakeWindow;

// Form encoding: spaces become '+' and '*', '-', '.', '_' stay, while '~', '\'', '!', '+' and
// other reserved bytes are percent-escaped. The version is always written, even when empty, but
// empty notes are left out.
TEST(PillUrl, carries_the_version_and_only_non_empty_notes_form_encoded) {
  struct Case {
    const char* name;
    UpdatePillInfo info;
    const char* url;
  };
  const Case cases[] = {
      {"empty_notes_give_version_only", {"1.4.0", ""}, "update-pill.html?version=1.4.0"},
      {"spaces_become_plus", {"1.2.4", "Correctifs et nouveautés"}, "update-pill.html?version=1.2.4&notes=Correctifs+et+nouveaut%C3%A9s"},
      {"reserved_bytes_are_escaped", {"2.0.0-rc.1+build.5", "a&b=c/d?e#f%"},
       "update-pill.html?version=2.0.0-rc.1%2Bbuild.5&notes=a%26b%3Dc%2Fd%3Fe%23f%25"},
      {"form_safe_bytes_stay", {"1.0.0", "*-._~'!"}, "update-pill.html?version=1.0.0&notes=*-._%7E%27%21"},
      {"line_breaks_and_typographic_quotes", {"1.0.0", "l’écran\nsuite…"},
       "update-pill.html?version=1.0.0&notes=l%E2%80%99%C3%A9cran%0Asuite%E2%80%A6"},
      {"empty_version_is_still_written", {"", "x"}, "update-pill.html?version=&notes=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pill_url(c.info), c.url);
  }
}

// Position and size are divided by the scale, and the pill goes 536 x 82 logical units in from the
// far corner, clamped to the frame's own corner. For example, -1920 + 1000 - 536 = -1456, and (3 +
// 1610) / 2 - 536 = 270.5.
TEST(PillPosition, sits_inside_the_bottom_right_corner_of_the_main_frame) {
  struct Case {
    const char* name;
    platform::Position outer;
    platform::Size size;
    double scale;
    LogicalPosition expected;
  };
  const Case cases[] = {
      {"ordinary_window", {100, 50}, {1000, 700}, 1, {564, 668}},
      {"window_smaller_than_the_pill_keeps_its_corner", {100, 50}, {400, 60}, 1, {100, 50}},
      {"double_scale_works_in_logical_units", {200, 100}, {2000, 1400}, 2, {564, 668}},
      {"exactly_pill_plus_margin_wide", {0, 0}, {536, 82}, 1, {0, 0}},
      {"one_unit_wider_and_taller", {0, 0}, {537, 83}, 1, {1, 1}},
      {"negative_position_on_a_left_monitor", {-1920, -40}, {1000, 700}, 1, {-1456, 578}},
      {"odd_physical_pixels_give_half_units", {3, 5}, {1610, 1130}, 2, {270.5, 485.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = pill_position(c.outer, c.size, c.scale);
    EXPECT_DOUBLE_EQ(at.x, c.expected.x);
    EXPECT_DOUBLE_EQ(at.y, c.expected.y);
  }
}

// Only the exact label passes: case, prefixes and suffixes all fail, with one fixed error text.
TEST(EnsurePillCaller, admits_only_the_exact_pill_label) {
  FakeApp app;
  struct Case {
    const char* label;
    bool admitted;
  };
  const Case cases[] = {
      {"update-pill", true}, {"main", false}, {"page-0", false}, {"update-pill-2", false},
      {"Update-pill", false}, {"update-pil", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto window = app.create_window(platform::WindowSpec{.label = c.label}).value();
    const auto outcome = ensure_pill_caller(*window);
    EXPECT_EQ(outcome.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(outcome.error(), "Commande réservée à la pastille locale de mise à jour.");
    }
  }
}

// Window "main" with its event handler, a shown pill, and a blur timer the test fires by hand.
struct World {
  // The pill is shown and then its record is cleared, so each test sees only its own actions.
  World() {
    app.manage(timer);
    main.on_event([this](const WindowEvent& event) { on_main_window_event(app, main, event); });
    pill.on_event([this](const WindowEvent& event) { on_pill_window_event(app, event); });
    (void)pill.show();
    pill.actions.clear();
  }
  // Runs the waiting blur checks, as the timer would once the delay is over.
  void fire() {
    // The list is moved out before running, so any job scheduled while these run waits for the
    // next `fire()`. Clearing leaves the moved-from vector surely empty.
    auto waiting = std::move(jobs);
    jobs.clear();
    for (auto& job : waiting) job();
  }

  FakeApp app;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<std::function<void()>> jobs;
  // Jobs are only stored, never run here.
  std::shared_ptr<BlurHideTimer> timer = std::make_shared<BlurHideTimer>(
      BlurHideTimer{[this](std::chrono::milliseconds delay, std::function<void()> job) {
        delays.push_back(delay);
        jobs.push_back(std::move(job));
      }});
  std::shared_ptr<FakeWindow> main_window =
      std::static_pointer_cast<FakeWindow>(app.create_window({.label = "main"}).value());
  std::shared_ptr<FakeWindow> pill_window =
      std::static_pointer_cast<FakeWindow>(app.create_window(pill_window_spec({"1.2.4", ""})).value());
  FakeWindow& main = *main_window;
  FakeWindow& pill = *pill_window;
};

TEST(PillWindow, is_built_hidden_frameless_transparent_above_off_the_taskbar_and_without_focus) {
  const auto spec = pill_window_spec({"1.2.4", "Notes du jour"});
  EXPECT_EQ(spec.label, "update-pill");
  EXPECT_EQ(spec.url.kind, platform::WebviewUrl::Kind::AppLocal);
  EXPECT_EQ(spec.url.value, "update-pill.html?version=1.2.4&notes=Notes+du+jour");
  EXPECT_EQ(spec.title, "Mise à jour Tavrin");
  EXPECT_EQ(spec.inner_size, (platform::Size{520, 66}));
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.shadow);
  EXPECT_TRUE(spec.transparent);
  EXPECT_EQ(spec.painted_element, ".pill");
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_FALSE(spec.min_inner_size.has_value());
  EXPECT_FALSE(spec.position.has_value());
}

// The decision is taken when the job runs, not when the check is scheduled. A failing focus query
// counts as unfocused, as does a missing main. The pill is only ever hidden.
TEST(PillWindow, blur_hides_after_the_delay_unless_main_or_the_pill_has_the_focus) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;  // what happens during the delay
    bool hidden;
  };
  const Case cases[] = {
      {"focus_went_elsewhere", [](World&) {}, true},
      {"main_focused_again", [](World& w) { w.main.focused = true; }, false},
      {"pill_took_the_focus", [](World& w) { w.pill.focused = true; }, false},
      {"main_focus_query_fails", [](World& w) { w.main.focused = true, w.main.fail_focus_query = "gone"; }, true},
      {"pill_focus_query_fails", [](World& w) { w.pill.focused = true, w.pill.fail_focus_query = "gone"; }, true},
      {"main_gone", [](World& w) { w.app.remove_window("main"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.main.focused = w.pill.focused = false;
    schedule_blur_hide(w.app);
    EXPECT_EQ(w.delays, (std::vector<std::chrono::milliseconds>{140ms}));
    EXPECT_TRUE(w.pill.visible) << "nothing happens before the delay";
    c.arrange(w);
    w.fire();
    EXPECT_EQ(!w.pill.visible, c.hidden);
    EXPECT_FALSE(w.pill.closed) << "hidden, never closed";
  }
}

// Main's blur schedules one check, but the pill holds the focus when it runs. The pill's own blur
// then schedules a second check, which hides it.
TEST(PillWindow, focus_passing_to_the_pill_keeps_it_and_leaving_the_pill_hides_it) {
  World w;
  w.main.focused = false;
  w.main.deliver({WindowEvent::Focused{false}});
  w.pill.focused = true;
  w.pill.deliver({WindowEvent::Focused{true}});
  w.fire();
  EXPECT_TRUE(w.pill.visible);
  w.pill.focused = false;
  w.pill.deliver({WindowEvent::Focused{false}});
  EXPECT_EQ(w.delays.size(), 2u);
  w.fire();
  EXPECT_FALSE(w.pill.visible);
}

// Moves, resizes, close requests, destruction and gaining focus are all ignored; only losing the
// focus schedules a check.
TEST(PillWindow, pill_ignores_every_event_but_losing_the_focus) {
  World w;
  for (const WindowEvent& event : {WindowEvent{WindowEvent::Resized{{1, 1}}}, WindowEvent{WindowEvent::Moved{{1, 1}}},
                                   WindowEvent{WindowEvent::CloseRequested{}}, WindowEvent{WindowEvent::Destroyed{}},
                                   WindowEvent{WindowEvent::Focused{true}}}) {
    on_pill_window_event(w.app, event);
  }
  EXPECT_TRUE(w.delays.empty());
  EXPECT_TRUE(w.pill.actions.empty());
}

// No BlurHideTimer is managed here. The loop polls about every 10 ms, for at most 500 rounds,
// until the posted job has run.
TEST(PillWindow, without_a_test_timer_the_check_runs_from_the_runtime_on_the_main_thread) {
  FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main", .focused = false}).has_value());
  ASSERT_TRUE(app.create_window({.label = "update-pill", .focused = false}).has_value());
  schedule_blur_hide(app);
  EXPECT_TRUE(app.fake_window("update-pill")->visible);
  // The runtime's timer posts the check to the main thread (this test's thread).
  for (int i = 0; i < 500 && app.run_pending_main_jobs() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(app.fake_window("update-pill")->visible);
}

// Each close request is turned into a hide of main and of the pill, and it works again after both
// are re-shown.
TEST(MainWindowEvents, every_close_request_hides_main_and_the_pill_and_keeps_both) {
  World w;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(w.main.close().has_value());
    EXPECT_FALSE(w.main.closed);
    EXPECT_FALSE(w.main.visible);
    EXPECT_FALSE(w.pill.visible);
    EXPECT_FALSE(w.pill.closed);
    (void)w.main.show();
    (void)w.pill.show();
  }
}

// Destruction hides the pill at once, without a delay. After the pill is gone, a scheduled check
// finds nothing and fails quietly.
TEST(MainWindowEvents, destruction_hides_the_pill_and_focus_loss_starts_the_delayed_hide) {
  World w;
  w.main.deliver({WindowEvent::Destroyed{}});
  EXPECT_FALSE(w.pill.visible);
  EXPECT_TRUE(w.delays.empty());
  w.main.deliver({WindowEvent::Focused{false}});
  EXPECT_EQ(w.delays, (std::vector<std::chrono::milliseconds>{140ms}));
  w.app.remove_window("update-pill");
  w.main.deliver({WindowEvent::Focused{false}});
  w.fire();  // no pill: nothing to hide, nothing fails
  EXPECT_EQ(w.delays.size(), 2u);
}

}  // namespace
}  // namespace tavrin
