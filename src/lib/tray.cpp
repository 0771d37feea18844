/*
 * Builds the tray menu and icon and routes their events, and those of the global shortcut, to
 * window "main" through focus_main. The check-update item either starts an update check or shows
 * the known update again.
 */
#include "lib/tray.h"

#include "lib/addresses.h"
#include "updater/checks.h"
#include "updater/pill.h"
#include "updater/pill_info.h"
#include "updater/updater_state.h"

namespace tavrin {

std::vector<platform::MenuEntry> tray_menu_entries() {
  using platform::MenuEntry;
  return {
      MenuEntry::own("open", "Ouvrir Tavrin"),
      MenuEntry::own("flow", "Le fil du cabinet", kGlobalShortcut),
      MenuEntry::own("calls", "Appels"),
      MenuEntry::own("mails", "Mails"),
      MenuEntry::own("tasks", "Tâches"),
      MenuEntry::separator(),
      MenuEntry::own("check-update", "Vérifier les mises à jour"),
      MenuEntry::separator(),
      MenuEntry::own("quit", "Quitter Tavrin"),
  };
}

void on_tray_menu_event(platform::App& app, const platform::MenuEvent& event) {
  const std::string& id = event.id;
  // Identifiers match those given in tray_menu_entries; an unknown one falls through every branch
  // and does nothing.
  if (id == "open") focus_main(app);
  else if (id == "flow") focus_main(app, kFallbackPath);
  else if (id == "calls") focus_main(app, "/calls");
  else if (id == "mails") focus_main(app, "/mails");
  else if (id == "tasks") focus_main(app, "/tasks");
  else if (id == "quit") app.exit(0);
  else if (id == "check-update") {
    // Without pill info a check is started; with it, the known update is shown instead of checking
    // again.
    if (!current_pill_info(app)) {
      spawn_check(app, true);
    } else {
      // An update is ready, dismissed or not: offer it again over the main window.
      focus_main(app);
      show_pill(app, true);
    }
  }
}

void on_tray_icon_click(platform::App& app, const platform::TrayIconEvent& event) {
  using E = platform::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::State::Released)
    focus_main(app);
}

void on_global_shortcut(platform::App& app, const platform::ShortcutEvent& event) {
  if (event.state == platform::ShortcutEvent::State::Pressed) focus_main(app, kFallbackPath);
}

Result<void> install_tray(platform::App& app) {
  auto menu = app.tray().create_menu(tray_menu_entries());
  if (!menu) return fail(menu.error());
  // The item is handed to the updater state only when that state exists.
  if (auto state = app.state<UpdaterState>()) state->set_tray_item((*menu)->item("check-update"));
  if (auto icon = app.tray().create_icon({kTrayId, "Tavrin", false}, *menu); !icon) return icon;
  // Both lambdas capture app by reference, so app must outlive the tray's handlers.
  app.menus().on_menu_event([&app](const platform::MenuEvent& event) { on_tray_menu_event(app, event); });
  app.tray().on_icon_event([&app](const platform::TrayIconEvent& event) { on_tray_icon_click(app, event); });
  return {};
}

}  // namespace tavrin
