/*
 * Drives the tray icon, its menu and the global shortcut through a fake app, and checks what each
 * does to the fake window "main": the pages it loads, the actions recorded on it, its visibility,
 * and the app's exit status. The Tray fixture runs setup_app under a scoped origin and clears the
 * window's recorded actions, so each test sees only what its own events cause. Tests choose menu
 * items, deliver tray or shortcut events, and compare the recorded state. Asynchronous results,
 * such as the update check, appear only after the app runtime is drained.
 */
#include "lib/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/global_shortcut_service.h"
#include "lib/setup.h"
#include "support/fake_app.h"
#include "support/scoped_origin.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using E = platform::TrayIconEvent;

class Tray : public ::testing::Test {
 protected:
  // Setup's own recorded actions are cleared here; otherwise they would show up in the ElementsAre
  // checks.
  void SetUp() override {
    ASSERT_TRUE(setup_app(app).has_value());
    main = app.fake_window("main");
    main->actions.clear();
  }
  // Declared before app, so the origin is in place when app is built and is destroyed after it.
  // Every expected address below starts with this origin.
  testing::ScopedOrigin origin{"https://app.example.test"};
  testing::FakeApp app;
  // Null until SetUp looks the window up in app.
  testing::FakeWindow* main = nullptr;
};

// Separators become "---". Other entries become id, text and accelerator joined by spaces, so an
// entry without an accelerator ends in a trailing space. Only "flow" carries one, the same chord
// the shortcut tests deliver.
TEST_F(Tray, the_icon_tavrin_tray_carries_the_nine_items_and_keeps_the_update_item_by_handle) {
  ASSERT_TRUE(app.tray_.icon.has_value());
  EXPECT_EQ(app.tray_.icon->id, "tavrin-tray");
  EXPECT_EQ(app.tray_.icon->tooltip, "Tavrin");
  EXPECT_FALSE(app.tray_.icon->menu_on_left_click);
  ASSERT_NE(app.tray_.menu, nullptr);
  // The icon is given the very menu object the tests query, so items fetched from menu are the
  // ones the icon shows.
  EXPECT_EQ(app.tray_.icon_menu, app.tray_.menu);
  std::vector<std::string> rows;
  for (const auto& e : app.tray_.menu->entries)
    rows.push_back(e.kind == platform::MenuEntry::Kind::Separator ? "---" : e.id + " " + e.text + " " + e.accelerator);
  EXPECT_THAT(rows, ElementsAre("open Ouvrir Tavrin ", "flow Le fil du cabinet CmdOrCtrl+Shift+Space", "calls Appels ",
                                "mails Mails ", "tasks Tâches ", "---", "check-update Vérifier les mises à jour ", "---",
                                "quit Quitter Tavrin "));
  auto item = app.tray_.menu->item("check-update");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->id(), "check-update");
}

// One expected outcome of choosing a menu item.
struct TrayRow {
  std::string id;
  std::optional<std::string> loads;  // the address window "main" loads, if any
  // When true, the window must also record unminimize, show and focus, in that order.
  bool forward;                      // window "main" comes to the front
  // The app's exit_status after the choice; nullopt means no exit was asked for.
  std::optional<int> exit;
};

TEST_F(Tray, menu_items_bring_window_main_forward_on_their_section_and_quit_ends_with_0) {
  const TrayRow rows[] = {
      {"open", std::nullopt, true, std::nullopt},
      {"flow", "https://app.example.test/dashboard?source=desktop", true, std::nullopt},
      {"calls", "https://app.example.test/calls", true, std::nullopt},
      {"mails", "https://app.example.test/mails", true, std::nullopt},
      {"tasks", "https://app.example.test/tasks", true, std::nullopt},
      {"quit", std::nullopt, false, 0},
  };
  for (const auto& row : rows) {
    // Each row starts from a hidden window with no actions, navigations or exit, so a row is
    // judged only by its own choice.
    main->actions.clear();
    main->view.navigations.clear();
    main->visible = false;
    app.exit_status.reset();
    app.menus_.choose(row.id);
    // "open" brings the window forward without loading anything; each section item loads exactly
    // one address.
    EXPECT_EQ(main->view.navigations, row.loads ? std::vector<std::string>{*row.loads} : std::vector<std::string>{})
        << row.id;
    EXPECT_EQ(main->visible, row.forward) << row.id;
    if (row.forward) {
      EXPECT_THAT(main->actions, ElementsAre("unminimize", "show", "focus")) << row.id;
    }
    // "quit" ends with status 0 and does not bring the window forward.
    EXPECT_EQ(app.exit_status, row.exit) << row.id;
  }
}

TEST_F(Tray, check_update_starts_a_manual_check_or_offers_the_ready_update) {
  auto state = app.state<UpdaterState>();
  ASSERT_NE(state, nullptr);
  // The item is kept across both choices, so later label changes are read from this same handle;
  // at() throws if the id is absent.
  auto item = app.tray_.menu->items.at("check-update");
  // No update ready: a manual check, reported on the handed item (no update service here, so
  // it fails).
  app.menus_.choose("check-update");
  // The manual check runs on the runtime, so its failure label is only written once the queued
  // work is drained.
  app.runtime().drain();
  EXPECT_EQ(item->text(), "Vérification impossible");
  EXPECT_TRUE(main->actions.empty());
  // An update ready, even dismissed: window "main" comes forward and no check starts.
  state->with_pending([](std::optional<ReadyUpdate>& p) { p = ReadyUpdate{"1.2.4", "", std::nullopt, nullptr, true}; });
  // Saved so the check below can show that no new check relabelled the item.
  const std::string before = item->text();
  main->visible = false;
  app.menus_.choose("check-update");
  app.runtime().drain();
  EXPECT_THAT(main->actions, ElementsAre("unminimize", "show", "focus"));
  EXPECT_EQ(item->text(), before);
}

TEST_F(Tray, only_the_release_of_a_left_click_brings_window_main_forward_without_reloading) {
  struct Click {
    const char* name;
    E event;
    bool forward;
  };
  const Click clicks[] = {
      {"left release", {E::Kind::Click, E::Button::Left, E::State::Released}, true},
      {"left press", {E::Kind::Click, E::Button::Left, E::State::Pressed}, false},
      {"right release", {E::Kind::Click, E::Button::Right, E::State::Released}, false},
      {"middle release", {E::Kind::Click, E::Button::Middle, E::State::Released}, false},
      {"double click", {E::Kind::DoubleClick, E::Button::Left, E::State::Released}, false},
      {"enter", {E::Kind::Enter}, false},
      {"move", {E::Kind::Move}, false},
      {"leave", {E::Kind::Leave}, false},
  };
  // Across all eight events, only a click with the left button in the Released state may show the
  // window.
  for (const auto& click : clicks) {
    main->actions.clear();
    main->visible = false;
    app.tray_.deliver(click.event);
    EXPECT_EQ(main->visible, click.forward) << click.name;
    // A forward bring records exactly three actions: unminimize, show, focus.
    EXPECT_EQ(main->actions.size(), click.forward ? 3u : 0u) << click.name;
  }
  // Checked once after the loop: no event, not even the accepted one, navigated or reloaded.
  EXPECT_TRUE(main->view.navigations.empty());
  EXPECT_EQ(main->view.reloads, 0);
}

// Runs without setup_app: only the main window and the shortcut service exist. A press, then a
// release, then a release of another chord produce a single navigation. So the press alone acts,
// whichever chord fired.
TEST(GlobalShortcut, a_press_loads_the_landing_page_once_and_a_release_does_nothing) {
  testing::ScopedOrigin origin{"https://app.example.test"};
  testing::FakeApp app;
  ASSERT_TRUE(app.create_window(main_window_spec()).has_value());
  GlobalShortcutService service(on_global_shortcut);
  ASSERT_TRUE(service.setup(app).has_value());
  auto* main = app.fake_window("main");
  main->visible = false;
  app.shortcuts_.deliver({"CmdOrCtrl+Shift+Space", platform::ShortcutEvent::State::Pressed});
  app.shortcuts_.deliver({"CmdOrCtrl+Shift+Space", platform::ShortcutEvent::State::Released});
  // The handler does not look at which shortcut fired.
  app.shortcuts_.deliver({"Other+Key", platform::ShortcutEvent::State::Released});
  EXPECT_EQ(main->view.navigations, std::vector<std::string>{"https://app.example.test/dashboard?source=desktop"});
  EXPECT_TRUE(main->visible);
}

TEST(GlobalShortcut, setup_registers_the_chord_and_runs_on_when_it_is_refused) {
  // A refused chord must not fail setup: setup_app still succeeds and the tray icon is still
  // created, with nothing recorded as registered.
  for (bool refused : {false, true}) {
    testing::FakeApp app;
    if (refused) app.shortcuts_.refuse = "taken by another program";
    ASSERT_TRUE(setup_app(app).has_value()) << refused;
    EXPECT_EQ(app.shortcuts_.registered,
              refused ? std::vector<std::string>{} : std::vector<std::string>{"CmdOrCtrl+Shift+Space"});
    EXPECT_TRUE(app.tray_.icon.has_value());
  }
}

}  // namespace
}  // namespace tavrin
