#pragma once
// The French menu bar of window "main" and the handler of its own items.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/app.h"
#include "platform/menu.h"

namespace tavrin {

// The four menus in display order: "Tavrin", "Édition", "Présentation", "Fenêtre".
std::vector<platform::Menu> app_menu_bar();

// The zoom of window "main" in percent, for the whole process; touched on the main thread only.
struct AppMenuState {
  std::int32_t zoom_percent = 100;
};

// Acts on the seven own items of the menu bar ("view-…"); every other identifier is ignored.
void on_app_menu_event(platform::App& app, AppMenuState& state, const platform::MenuEvent& event);

// Installs the menu bar on window "main" and registers on_app_menu_event as an
// application-wide menu-event handler. The error is the one of the menu bar's installation.
Result<void> install_app_menu(platform::App& app);

}  // namespace tavrin
