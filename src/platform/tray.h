#pragma once
// The tray icon: an icon in the desktop's status area with a menu of its own. Its menu's
// events reach the application-wide menu-event handlers (menu.h); the icon's own events
// (clicks, pointer) reach the icon-event handler.
//
// Threading: building happens on the main thread; handlers are called on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "support/result.h"

namespace tavrin::platform {

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Pressed, Released } state = State::Released;
};

// The icon shows the application's window icon, in its own colours.
struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  // false: a left click goes to the icon-event handler; the menu opens on a secondary click.
  bool menu_on_left_click = false;
};

// A built tray menu: the handles of its own items, kept for the life of the menu.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual std::shared_ptr<MenuItem> item(const std::string& id) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the menu from own items and separators.
  virtual Result<std::shared_ptr<TrayMenu>> create_menu(const std::vector<MenuEntry>& entries) = 0;
  // Puts the icon with its menu in the status area. A desktop that has no status area yet is
  // not an error: the icon appears when one comes.
  virtual Result<void> create_icon(const TrayIconSpec& spec, std::shared_ptr<TrayMenu> menu) = 0;
  virtual void on_icon_event(std::function<void(const TrayIconEvent&)> handler) = 0;
};

}  // namespace tavrin::platform
