/*
 * Checks the application menu installed by setup_app and the handlers for its items. The AppMenu
 * fixture runs the whole setup on a fake app, then clears the main window's recorded actions so
 * each test sees only what its own chosen items do. choose() sends item ids through the fake menus
 * in order. The zoom level is kept between choices, which the zoom tests rely on. A last test
 * feeds each handler the other menu's ids to prove they ignore them.
 */
#include "lib/app_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

#include "lib/setup.h"
#include "lib/tray.h"
#include "platform/accelerator.h"
#include "support/fake_app.h"
#include "support/scoped_origin.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;

class AppMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_app(app).has_value());
    main = app.fake_window("main");
    // Setup's own window actions are dropped here so expectations start from an empty record.
    main->actions.clear();
  }
  void choose(const std::vector<std::string>& ids) {
    for (const auto& id : ids) app.menus_.choose(id);
  }
  testing::FakeApp app;
  testing::FakeWindow* main = nullptr;
};

TEST_F(AppMenu, goes_on_window_main_with_four_french_menus_whose_accelerators_all_read) {
  EXPECT_EQ(app.menus_.window_label, "main");
  std::vector<std::string> titles, own;
  for (const auto& menu : app.menus_.menus) {
    titles.push_back(menu.title);
    for (const auto& entry : menu.entries) {
      // Only own items carry ids and accelerators; role items and separators are skipped.
      if (entry.kind != platform::MenuEntry::Kind::Own) continue;
      own.push_back(entry.id + " " + entry.text + " " + entry.accelerator);
      // Each own entry is recorded as id, text and accelerator, so one comparison checks all three
      // and their order.
      EXPECT_TRUE(platform::parse_accelerator(entry.accelerator).has_value()) << entry.accelerator;
    }
  }
  EXPECT_THAT(titles, ElementsAre("Tavrin", "Édition", "Présentation", "Fenêtre"));
  EXPECT_THAT(own, ElementsAre("view-reload Recharger la page CmdOrCtrl+R", "view-home Accueil Tavrin CmdOrCtrl+Shift+H",
                               "view-back Précédent CmdOrCtrl+[", "view-forward Suivant CmdOrCtrl+]",
                               "view-zoom-in Zoom avant CmdOrCtrl+=", "view-zoom-out Zoom arrière CmdOrCtrl+-",
                               "view-zoom-reset Taille réelle CmdOrCtrl+0"));
  // The fourth menu has four entries and ends with the close-window role and its French label.
  const auto& window = app.menus_.menus[3].entries;
  ASSERT_EQ(window.size(), 4u);
  EXPECT_EQ(window[3].role, platform::MenuRole::CloseWindow);
  EXPECT_EQ(window[3].text, "Fermer la fenêtre");
}

// This desktop has no "Services", "Masquer les autres" or "Tout afficher": the application menu
// leaves them out rather than showing items that can never be chosen.
TEST_F(AppMenu, application_menu_has_only_the_items_with_a_meaning_here) {
  std::vector<std::string> shown;
  for (const auto& entry : app.menus_.menus[0].entries)
    shown.push_back(entry.kind == platform::MenuEntry::Kind::Separator ? "---" : entry.text);
  EXPECT_THAT(shown, ElementsAre("À propos de Tavrin", "---", "Masquer Tavrin", "---", "Quitter Tavrin"));
  // Index 4 is the last entry, after two separators, and must carry the quit role.
  EXPECT_EQ(app.menus_.menus[0].entries[4].role, platform::MenuRole::Quit);
}

// Alt and a letter of the title opens each menu: the letters are in their titles and differ.
TEST_F(AppMenu, every_menu_has_its_own_mnemonic_letter_from_its_title) {
  std::set<std::string> letters;
  for (const auto& menu : app.menus_.menus) {
    ASSERT_EQ(menu.mnemonic.size(), 1u) << menu.title;
    EXPECT_NE(menu.title.find(menu.mnemonic), std::string::npos) << menu.title;
    // Letters compare without case, so M and m count as the same mnemonic.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(menu.mnemonic[0])));
    EXPECT_TRUE(letters.insert(std::string(1, lower)).second) << menu.title;
  }
}

// Linux's usual chords act as aliases of the same items, and no chord belongs to two items.
TEST_F(AppMenu, aliases_read_and_no_chord_is_given_twice) {
  std::map<std::string, std::vector<std::string>> aliases;
  std::set<std::string> chords;
  for (const auto& menu : app.menus_.menus) {
    for (const auto& entry : menu.entries) {
      if (!entry.aliases.empty()) aliases[entry.id] = entry.aliases;
      std::vector<std::string> all = entry.aliases;
      if (!entry.accelerator.empty()) all.push_back(entry.accelerator);
      for (const auto& chord : all) {
        auto parsed = platform::parse_accelerator(chord);
        ASSERT_TRUE(parsed.has_value()) << chord;
        // Chords are keyed by parsed modifier flags and key rather than by text, so two spellings
        // of the same chord still collide.
        const std::string key = std::string(parsed->ctrl ? "C" : "") + (parsed->shift ? "S" : "") +
                                (parsed->alt ? "A" : "") + (parsed->super ? "M" : "") + "+" + parsed->key;
        EXPECT_TRUE(chords.insert(key).second) << chord << " given twice";
      }
    }
  }
  EXPECT_FALSE(aliases.empty());
}

struct ZoomCase {
  const char* name;
  std::vector<std::string> items;
  std::vector<int> percents;  // the zoom set after each item
};

TEST_F(AppMenu, zoom_steps_clamp_between_75_and_150_and_go_on_from_the_clamped_value) {
  const std::string in = "view-zoom-in", out = "view-zoom-out", reset = "view-zoom-reset";
  // Each step is 10 percent, clamped to 75–150, and the next step starts from the clamped value.
  // From 80 one zoom-out gives 75, not 70, and a zoom-in from there gives 85, not 80.
  const ZoomCase cases[] = {
      {"five zoom-outs", {out, out, out, out, out}, {90, 80, 75, 75, 75}},
      {"back in from 75, reset, in", {out, out, out, in, in, reset, in}, {90, 80, 75, 85, 95, 100, 110}},
      {"eight zoom-ins", {in, in, in, in, in, in, in, in}, {110, 120, 130, 140, 150, 150, 150, 150}},
      {"out from 150", {in, in, in, in, in, out, out}, {110, 120, 130, 140, 150, 140, 130}},
  };
  for (const auto& c : cases) {
    // Each case starts from reset at 100 percent with an empty zoom record, since the level
    // carries over between cases.
    choose({reset});
    main->view.zooms.clear();
    choose(c.items);
    std::vector<double> expected;
    for (int p : c.percents) expected.push_back(p / 100.0);
    EXPECT_EQ(main->view.zooms, expected) << c.name;
  }
}

// The first zoom-out sets 90. The three choices made without main change nothing, so the zoom-out
// on the new window goes from 90 to 80, recorded as 0.8.
TEST_F(AppMenu, a_zoom_without_window_main_does_nothing_and_the_next_starts_from_the_same_value) {
  choose({"view-zoom-out"});
  app.remove_window("main");
  choose({"view-zoom-out", "view-zoom-in", "view-zoom-reset"});
  platform::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(app.create_window(spec).has_value());
  choose({"view-zoom-out"});
  EXPECT_EQ(app.fake_window("main")->view.zooms, std::vector<double>{0.8});
}

TEST_F(AppMenu, history_and_reload_act_in_place_and_home_brings_the_window_forward_on_the_landing_page) {
  // Setting cleared so the landing page address is built on the built-in origin.
  testing::ScopedOrigin origin(std::nullopt);
  main->visible = false;
  // Back, forward and reload act inside the page without showing the window; only home brings it
  // forward.
  choose({"view-back", "view-forward", "view-reload"});
  EXPECT_THAT(main->view.scripts, ElementsAre("window.history.back()", "window.history.forward()"));
  EXPECT_EQ(main->view.reloads, 1);
  EXPECT_TRUE(main->actions.empty());
  EXPECT_FALSE(main->visible);
  choose({"view-home"});
  ASSERT_EQ(main->view.navigations.size(), 1u);
  EXPECT_THAT(main->view.navigations[0], ::testing::EndsWith("/dashboard?source=desktop"));
  EXPECT_THAT(main->actions, ElementsAre("unminimize", "show", "focus"));
}

// Both handlers hear every item; each must leave the other's alone.
TEST(MenuHandlers, ignore_the_identifiers_of_the_other_menu) {
  const std::vector<std::string> app_ids{"view-reload", "view-home", "view-back", "view-forward",
                                         "view-zoom-in", "view-zoom-out", "view-zoom-reset"};
  // The empty id is included so a blank event is ignored too.
  const std::vector<std::string> tray_ids{"open", "flow", "calls", "mails", "tasks", "check-update", "quit", ""};
  auto untouched = [](testing::FakeApp& app, const std::string& id) {
    auto* main = app.fake_window("main");
    EXPECT_TRUE(main->actions.empty()) << id;
    EXPECT_TRUE(main->view.navigations.empty()) << id;
    EXPECT_TRUE(main->view.scripts.empty()) << id;
    EXPECT_TRUE(main->view.zooms.empty()) << id;
    EXPECT_EQ(main->view.reloads, 0) << id;
    EXPECT_FALSE(app.exit_status.has_value()) << id;
  };
  for (const auto& id : tray_ids) {
    testing::FakeApp app;
    ASSERT_TRUE(app.create_window(main_window_spec()).has_value());
    AppMenuState state;
    on_app_menu_event(app, state, {id});
    untouched(app, id);
    // The app menu's zoom state stays at its starting 100 for every tray id.
    EXPECT_EQ(state.zoom_percent, 100);
  }
  for (const auto& id : app_ids) {
    testing::FakeApp app;
    ASSERT_TRUE(app.create_window(main_window_spec()).has_value());
    on_tray_menu_event(app, {id});
    untouched(app, id);
  }
}

}  // namespace
}  // namespace tavrin
