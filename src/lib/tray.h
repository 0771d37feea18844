#pragma once
// The tray icon with its menu, and the system-wide shortcut: both bring window "main" back
// while it is hidden.
#include <vector>

#include "platform/app.h"
#include "platform/menu.h"
#include "platform/shortcut.h"
#include "platform/tray.h"

namespace tavrin {

inline constexpr char kTrayId[] = "tavrin-tray";
inline constexpr char kGlobalShortcut[] = "CmdOrCtrl+Shift+Space";

// The nine entries of the tray menu, in display order.
std::vector<platform::MenuEntry> tray_menu_entries();

// Acts on the seven items of the tray menu; every other identifier is ignored.
void on_tray_menu_event(platform::App& app, const platform::MenuEvent& event);
// Only the release of a left click brings window "main" forward.
void on_tray_icon_click(platform::App& app, const platform::TrayIconEvent& event);
// A press loads the landing page in window "main"; a release does nothing.
void on_global_shortcut(platform::App& app, const platform::ShortcutEvent& event);

// Builds the tray menu and icon and registers on_tray_menu_event (after every handler added
// before) and on_tray_icon_click. The error is the one of the menu's or the icon's creation.
Result<void> install_tray(platform::App& app);

}  // namespace tavrin
