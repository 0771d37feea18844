/*
 * Tests `show_pill` and `position_pill`, which build or reload the "update-pill" window, place it
 * at main's bottom right corner and show it. They act only when an undismissed update is pending
 * and "main" is shown and not minimised. PillWorld manages an UpdaterState and a BlurHideTimer
 * that only counts requests. It routes main's events through `on_main_window_event`, so focus
 * offers the pill and moves or resizes re-place it. Each pill records its actions as strings, a
 * move first and then "show". Dismissing through the `dismiss_update_pill` command closes the
 * pill. Only a forced `show_pill(app, true)` clears that dismissal.
 */
#include "updater/pill.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/commands.h"
#include "lib/main_window_events.h"
#include "support/fake_app.h"
#include "updater/pill_window.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

using platform::WindowEvent;
using testing::FakeApp;
using testing::FakeWindow;

// Navigations record the full page URL, while the window spec holds only the relative part. The
// note's apostrophe is escaped as %E2%80%99 and its space as '+'.
constexpr char kPillPage[] = "pages://localhost/update-pill.html?version=1.2.4&notes=Correctifs+d%E2%80%99affichage";
// The pill plus margin spans 536 x 82 logical units, so at scale 1 this is 100 + 1000 - 536 = 564
// and 50 + 700 - 82 = 668.
constexpr char kPlaced[] = "move-logical:564,668";  // 1000 x 700 at (100, 50)

// An update ready, window "main" shown at (100, 50) with a 1000 x 700 frame and its event
// handler, and a blur timer that never fires on its own.
struct PillWorld {
  PillWorld() {
    app.manage(state);
    // The timer only counts requests and never runs the hide job, so the pill stays visible until
    // a test acts on it.
    app.manage(std::make_shared<BlurHideTimer>(BlurHideTimer{[this](std::chrono::milliseconds, std::function<void()>) {
      ++blur_checks;
    }}));
    set_ready("1.2.4", "Correctifs d’affichage");
    main.position = {100, 50};
    // The inner 990 x 670 plus the 10 x 30 frame make the 1000 x 700 outer size that placement is
    // computed from.
    main.size = {990, 670};
    main.frame = {10, 30};
    main.on_event([this](const WindowEvent& event) { on_main_window_event(app, main, event); });
  }

  // Replaces whatever update is pending, under the state's own `with_pending` access.
  void set_ready(const std::string& version, const std::string& notes, bool dismissed = false) {
    state->with_pending([&](std::optional<ReadyUpdate>& pending) {
      pending = ReadyUpdate{.version = version, .notes = notes, .dismissed = dismissed};
    });
  }
  // Returns nullopt when nothing is pending, so "no update" stays distinct from "not dismissed".
  std::optional<bool> dismissed() {
    return state->with_pending([](const std::optional<ReadyUpdate>& p) -> std::optional<bool> {
      if (!p) return std::nullopt;
      return p->dismissed;
    });
  }
  FakeWindow* pill() { return app.fake_window("update-pill"); }
  // Builds the pill once, then hides it as a lost focus would, forgetting what it recorded.
  FakeWindow& hidden_pill() {
    show_pill(app, false);
    EXPECT_NE(pill(), nullptr);
    (void)pill()->hide();
    pill()->actions.clear();
    pill()->view.navigations.clear();
    return *pill();
  }

  FakeApp app;
  std::shared_ptr<UpdaterState> state = std::make_shared<UpdaterState>();
  std::shared_ptr<FakeWindow> main_window =
      std::static_pointer_cast<FakeWindow>(app.create_window({.label = "main"}).value());
  FakeWindow& main = *main_window;
  int blur_checks = 0;
};

class ShowPill : public ::testing::Test, public PillWorld {};

// The pill is created invisible and unfocused, then moved before it is shown. Main is only
// queried. Losing focus goes to the pill's own handler, not main's.
TEST_F(ShowPill, builds_the_pill_hidden_then_places_and_shows_it_with_its_own_handler) {
  show_pill(app, false);
  ASSERT_NE(pill(), nullptr);
  EXPECT_EQ(app.created_labels, (std::vector<std::string>{"main", "update-pill"}));
  const auto& spec = pill()->spec;
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focused);
  EXPECT_EQ(spec.url.value, "update-pill.html?version=1.2.4&notes=Correctifs+d%E2%80%99affichage");
  EXPECT_EQ(pill()->actions, (std::vector<std::string>{kPlaced, "show"}));
  EXPECT_TRUE(pill()->visible);
  EXPECT_TRUE(main.actions.empty()) << "main is only asked, never changed";

  pill()->deliver({WindowEvent::Focused{false}});
  EXPECT_EQ(blur_checks, 1) << "the pill's own handler starts the delayed hide";
}

// The existing window is reused: it navigates to the new update's page, and empty notes leave only
// the version in the URL. A refused navigation still lets the move and show happen.
TEST_F(ShowPill, an_existing_pill_reloads_its_page_with_the_current_update_then_is_placed_and_shown) {
  FakeWindow& existing = hidden_pill();
  set_ready("1.3.0", "");
  show_pill(app, false);
  EXPECT_EQ(app.created_labels.size(), 2u) << "no second pill";
  EXPECT_EQ(existing.view.navigations, std::vector<std::string>{"pages://localhost/update-pill.html?version=1.3.0"});
  EXPECT_EQ(existing.actions, (std::vector<std::string>{kPlaced, "show"}));

  // A navigation that fails leaves the old page; the pill is still placed and shown.
  (void)existing.hide();
  existing.actions.clear();
  existing.view.fail_navigate = "load refused";
  show_pill(app, false);
  EXPECT_EQ(existing.actions, (std::vector<std::string>{kPlaced, "show"}));
}

// Each case runs in a fresh PillWorld, once before any pill exists and once with a hidden one. An
// existing pill must then be left untouched: no move, no show, no reload. A failed visibility
// query counts as main not shown.
TEST_F(ShowPill, shows_nothing_unless_an_undismissed_update_waits_over_a_shown_main_window) {
  struct Case {
    const char* name;
    std::function<void(PillWorld&)> arrange;
  };
  const Case cases[] = {
      {"nothing_ready", [](PillWorld& t) { t.state->with_pending([](auto& p) { p.reset(); }); }},
      {"dismissed", [](PillWorld& t) { t.set_ready("1.2.4", "", true); }},
      {"main_missing", [](PillWorld& t) { t.app.remove_window("main"); }},
      {"main_hidden", [](PillWorld& t) { t.main.visible = false; }},
      {"main_visibility_query_fails", [](PillWorld& t) { t.main.failing.insert("is_visible"); }},
      {"main_minimised", [](PillWorld& t) { t.main.minimized = true; }},
  };
  for (const bool pill_exists : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pill_exists ? " with a hidden pill" : " before any pill"));
      PillWorld t;
      FakeWindow* existing = pill_exists ? &t.hidden_pill() : nullptr;
      c.arrange(t);
      show_pill(t.app, false);
      if (existing) {
        EXPECT_FALSE(existing->visible);
        EXPECT_TRUE(existing->actions.empty());
        EXPECT_TRUE(existing->view.navigations.empty());
      } else {
        EXPECT_EQ(t.pill(), nullptr);
      }
    }
  }
}

// Without a managed UpdaterState even a forced offer builds nothing.
TEST(ShowPillWithoutState, does_nothing) {
  FakeApp app;
  ASSERT_TRUE(app.create_window({.label = "main"}).has_value());
  show_pill(app, true);
  EXPECT_EQ(app.created_labels, std::vector<std::string>{"main"});
}

// Unlike a failed visibility query, a failed minimised query is taken as "not minimised".
TEST_F(ShowPill, a_failed_minimised_query_does_not_hold_the_pill_back) {
  main.failing.insert("is_minimized");
  show_pill(app, false);
  ASSERT_NE(pill(), nullptr);
  EXPECT_TRUE(pill()->visible);
}

// A failed creation leaves no pill behind, so the next offer tries to create one again.
TEST_F(ShowPill, a_failed_build_shows_nothing_and_the_next_offer_builds_again) {
  app.fail_create_window = "no display";
  show_pill(app, false);
  EXPECT_EQ(pill(), nullptr);
  app.fail_create_window.reset();
  show_pill(app, false);
  ASSERT_NE(pill(), nullptr);
  EXPECT_TRUE(pill()->visible);
}

// The forced offer clears the dismissal but still shows nothing while main is hidden.
TEST_F(ShowPill, a_forced_offer_clears_the_dismissal_even_over_a_hidden_main_window) {
  set_ready("1.2.4", "", true);
  main.visible = false;
  show_pill(app, true);
  EXPECT_EQ(pill(), nullptr);
  EXPECT_EQ(dismissed(), false);
  // Once "main" is back and gains the focus, the pill is offered.
  main.visible = true;
  main.deliver({WindowEvent::Focused{true}});
  ASSERT_NE(pill(), nullptr);
  EXPECT_TRUE(pill()->visible);
}

// `dispatch_command` returns true when the command was taken, and the reply gets ok. The pill is
// closed, not merely hidden. Afterwards neither focus nor an unforced offer brings it back. Only a
// forced one does, and that creates a second window with the same label.
TEST_F(ShowPill, focus_of_main_offers_the_pill_until_the_page_dismisses_it_and_a_forced_offer_brings_it_back) {
  main.deliver({WindowEvent::Focused{true}});
  ASSERT_NE(pill(), nullptr);
  EXPECT_TRUE(pill()->visible);

  platform::PageCall call;
  call.command = "dismiss_update_pill";
  call.window = app.window("update-pill");
  std::vector<bool> answers;
  call.reply = std::make_shared<platform::CallReply>([&](bool ok, const nlohmann::json&) { answers.push_back(ok); });
  ASSERT_TRUE(dispatch_command(app, call));
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_EQ(dismissed(), true);
  EXPECT_TRUE(pill()->closed);
  app.remove_window("update-pill");  // as the shell forgets a destroyed window

  for (const bool silent_check : {false, true}) {
    if (silent_check) show_pill(app, false);
    else main.deliver({WindowEvent::Focused{true}});
    EXPECT_EQ(pill(), nullptr);
    EXPECT_EQ(dismissed(), true);
  }

  show_pill(app, true);  // the tray item, or a manual check
  ASSERT_NE(pill(), nullptr);
  EXPECT_TRUE(pill()->visible);
  EXPECT_EQ(dismissed(), false);
  EXPECT_EQ(app.created_labels, (std::vector<std::string>{"main", "update-pill", "update-pill"}));
}

// With nothing pending, focus on main neither builds a pill nor starts a blur timer.
TEST_F(ShowPill, main_focus_without_a_ready_update_builds_nothing) {
  state->with_pending([](auto& p) { p.reset(); });
  main.deliver({WindowEvent::Focused{true}});
  EXPECT_EQ(pill(), nullptr);
  EXPECT_EQ(blur_checks, 0);
}

// Each event re-reads main's geometry. The move uses the old 1000 x 700 size: 300 + 1000 - 536 =
// 764 and 200 + 700 - 82 = 818. The resize gives 1500 x 1000: 300 + 1500 - 536 = 1264 and 200 +
// 1000 - 82 = 1118.
TEST_F(ShowPill, the_pill_follows_main_when_it_moves_or_is_resized) {
  FakeWindow& shown = hidden_pill();
  main.position = {300, 200};
  main.deliver({WindowEvent::Moved{{1, 1}}});  // the event's own values are not used
  main.size = {1490, 970};
  main.deliver({WindowEvent::Resized{{1, 1}}});
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"move-logical:764,818", "move-logical:1264,1118"}));
}

// Any failing geometry query, or a scale of 0, skips the move. At scale 2 main is logically (50,
// 25) and 500 x 350. That gives x = 50 + 500 - 536 = 14, clamped up to 50, and y = 25 + 350 - 82 =
// 293.
TEST_F(ShowPill, placing_needs_all_of_mains_geometry_and_a_failure_to_move_is_dropped) {
  FakeWindow& shown = hidden_pill();
  for (const char* query : {"outer_position", "outer_size", "scale_factor"}) {
    SCOPED_TRACE(query);
    main.failing = {query};
    position_pill(app);
    EXPECT_TRUE(shown.actions.empty());
  }
  main.failing.clear();
  main.scale = 0;  // never answered by a real display; must not send the pill to infinity
  position_pill(app);
  EXPECT_TRUE(shown.actions.empty());

  main.scale = 2;
  position_pill(app);
  EXPECT_EQ(shown.actions, std::vector<std::string>{"move-logical:50,293"});

  // A failing move does not stop the show. With main removed, placing does nothing.
  shown.failing = {"set_logical_position"};
  main.scale = 1;
  show_pill(app, false);
  EXPECT_TRUE(shown.visible) << "shown where it was";
  app.remove_window("main");
  shown.actions.clear();
  position_pill(app);
  EXPECT_TRUE(shown.actions.empty());
}

}  // namespace
}  // namespace tavrin
