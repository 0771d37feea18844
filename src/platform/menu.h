#pragma once
// Menus as data: the program describes the menu bar and the tray menu, the shell turns the
// description into the desktop's widgets and reports the items chosen.
//
// Threading: building and installing happen on the main thread; menu-event handlers are called
// on the main thread, every handler for every event, in the order they were added.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tavrin::platform {

// A menu item that program code keeps after the menu is built (the tray's "check-update"),
// so that its text can follow what the program is doing.
//
// Threading: set_text may be called from any thread. Off the main thread it waits until the
// main thread has applied the text (or failed to), so callers must not hold a lock the main
// thread may need.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
};

// Items whose action the shell brings: they act on the application or on the window that
// carries the menu bar, and never reach the program's menu-event handlers.
enum class MenuRole {
  About, Hide, Quit,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  FullScreen, Minimize, Maximize, CloseWindow,
};

struct MenuEntry {
  enum class Kind { Own, Predefined, Separator } kind = Kind::Own;
  std::string id;           // own items: the identifier their events carry
  std::string text;
  std::string accelerator;  // own items: "CmdOrCtrl+Shift+H" form (see accelerator.h); empty: none
  MenuRole role = MenuRole::About;  // predefined items only
  // Own items: more chords for the same item, as the desktop's habits have them; not shown.
  std::vector<std::string> aliases;

  static MenuEntry own(std::string id, std::string text, std::string accelerator = {},
                       std::vector<std::string> aliases = {}) {
    return {Kind::Own, std::move(id), std::move(text), std::move(accelerator), MenuRole::About, std::move(aliases)};
  }
  static MenuEntry predefined(MenuRole role, std::string text) { return {Kind::Predefined, {}, std::move(text), {}, role}; }
  static MenuEntry separator() { return {Kind::Separator}; }
};

struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
  // The letter of the title that opens the menu with Alt; empty: none.
  std::string mnemonic;
};

// One chosen item of the menu bar or of the tray menu.
struct MenuEvent {
  std::string id;
};

class Menus {
 public:
  virtual ~Menus() = default;
  // Builds the menus and makes them the menu bar of window `window_label`, replacing any
  // menu bar it had. The error says what could not be made.
  virtual Result<void> install_menu_bar(const std::string& window_label, const std::vector<Menu>& menus) = 0;
  // Adds an application-wide handler: it hears every item chosen in the menu bar and in the
  // tray menu.
  virtual void on_menu_event(std::function<void(const MenuEvent&)> handler) = 0;
};

}  // namespace tavrin::platform
