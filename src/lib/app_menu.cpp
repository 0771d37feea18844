/*
 * Describes the French menu bar and turns clicks on its own entries into actions on the main
 * window: going home, history navigation, reload and stepwise zoom. install_app_menu installs the
 * bar, then registers a handler holding one shared AppMenuState, so the zoom level persists from
 * one event to the next. Zoom is tracked in whole percent and applied to the web view as a factor.
 */
#include "lib/app_menu.h"

#include "lib/addresses.h"

namespace tavrin {
namespace {

using platform::MenuEntry;
using platform::MenuRole;

// Percent of actual size; zooming moves in steps of 10 between 75 and 150.
constexpr std::int32_t kZoomStep = 10;
constexpr std::int32_t kZoomMin = 75;
constexpr std::int32_t kZoomMax = 150;

// Records the level before applying it; callers check that the window exists so the stored value
// tracks what is shown. 110 is applied as factor 1.1.
void set_zoom(platform::App& app, AppMenuState& state, std::int32_t percent) {
  state.zoom_percent = percent;
  if (auto main = app.window(kMainWindow)) (void)main->webview().set_zoom(percent / 100.0);
}

void zoom_step(platform::App& app, AppMenuState& state, std::int32_t step) {
  if (!app.window(kMainWindow)) return;  // the value stays as it was
  // From 100, zooming out gives 90, 80, then 70, which snaps to 75; zooming in from 75 gives 85,
  // 95 and so on up to 145, then 155 clamps to 150.
  std::int32_t next = state.zoom_percent + step;
  // Anything under 76 snaps to 75, so zooming out ends on 75 rather than stopping at 80.
  if (next < kZoomMin + 1) next = kZoomMin;
  if (next >= kZoomMax) next = kZoomMax;
  set_zoom(app, state, next);
}

}  // namespace

// The ids of the own entries must match the strings tested in on_app_menu_event, or their clicks
// do nothing.
std::vector<platform::Menu> app_menu_bar() {
  return {
      // Without "Services", "Masquer les autres" and "Tout afficher": this desktop has no such
      // actions, and items that can never be chosen are only noise.
      {"Tavrin",
       {MenuEntry::predefined(MenuRole::About, "À propos de Tavrin"), MenuEntry::separator(),
        MenuEntry::predefined(MenuRole::Hide, "Masquer Tavrin"), MenuEntry::separator(),
        MenuEntry::predefined(MenuRole::Quit, "Quitter Tavrin")},
       "T"},
      {"Édition",
       {MenuEntry::predefined(MenuRole::Undo, "Annuler"), MenuEntry::predefined(MenuRole::Redo, "Rétablir"),
        MenuEntry::separator(), MenuEntry::predefined(MenuRole::Cut, "Couper"),
        MenuEntry::predefined(MenuRole::Copy, "Copier"), MenuEntry::predefined(MenuRole::Paste, "Coller"),
        MenuEntry::predefined(MenuRole::SelectAll, "Tout sélectionner")},
       "d"},
      // The aliases are the chords Linux browsers use for the same actions.
      {"Présentation",
       {MenuEntry::own("view-reload", "Recharger la page", "CmdOrCtrl+R", {"F5"}),
        MenuEntry::own("view-home", "Accueil Tavrin", "CmdOrCtrl+Shift+H"), MenuEntry::separator(),
        MenuEntry::own("view-back", "Précédent", "CmdOrCtrl+[", {"Alt+Left"}),
        MenuEntry::own("view-forward", "Suivant", "CmdOrCtrl+]", {"Alt+Right"}), MenuEntry::separator(),
        MenuEntry::own("view-zoom-in", "Zoom avant", "CmdOrCtrl+=", {"CmdOrCtrl+Plus", "CmdOrCtrl+numadd"}),
        MenuEntry::own("view-zoom-out", "Zoom arrière", "CmdOrCtrl+-", {"CmdOrCtrl+numsub"}),
        MenuEntry::own("view-zoom-reset", "Taille réelle", "CmdOrCtrl+0", {"CmdOrCtrl+num0"}), MenuEntry::separator(),
        MenuEntry::predefined(MenuRole::FullScreen, "Plein écran")},
       "P"},
      {"Fenêtre",
       {MenuEntry::predefined(MenuRole::Minimize, "Réduire"), MenuEntry::predefined(MenuRole::Maximize, "Agrandir"),
        MenuEntry::separator(), MenuEntry::predefined(MenuRole::CloseWindow, "Fermer la fenêtre")},
       "F"},
  };
}

// Ids that match none of the tests below fall through and are ignored.
void on_app_menu_event(platform::App& app, AppMenuState& state, const platform::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "view-home") return focus_main(app, kFallbackPath);
  if (id == "view-zoom-in") return zoom_step(app, state, kZoomStep);
  if (id == "view-zoom-out") return zoom_step(app, state, -kZoomStep);
  if (id == "view-zoom-reset") {
    // Like zoom_step, leaves the stored level unchanged when there is no main window.
    if (app.window(kMainWindow)) set_zoom(app, state, 100);
    return;
  }
  const bool known = id == "view-back" || id == "view-forward" || id == "view-reload";
  if (!known) return;
  auto main = app.window(kMainWindow);
  if (!main) return;
  // History moves go through page script; the results of eval and reload are discarded.
  if (id == "view-back") (void)main->webview().eval("window.history.back()");
  else if (id == "view-forward") (void)main->webview().eval("window.history.forward()");
  else (void)main->webview().reload();
}

Result<void> install_app_menu(platform::App& app) {
  // On failure no handler is registered and the error is returned as is.
  if (auto ok = app.menus().install_menu_bar(std::string(kMainWindow), app_menu_bar()); !ok) return ok;
  auto state = std::make_shared<AppMenuState>();
  // The handler captures `app` by reference, so the App must outlive the menu's event handling;
  // the shared state lives as long as the handler.
  app.menus().on_menu_event([&app, state](const platform::MenuEvent& event) { on_app_menu_event(app, *state, event); });
  return {};
}

}  // namespace tavrin
