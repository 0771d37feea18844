#pragma once
// The desktop controls of the Linux shell: the GTK menu bar of a window, the tray icon as a
// StatusNotifierItem with its menu over dbusmenu, and global shortcuts as X11 key grabs.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accelerator.h"
#include "platform/menu.h"
#include "platform/shortcut.h"
#include "platform/tray.h"
#include "platform/gtk/gobject_ptr.h"

namespace tavrin::gtk {

class GtkApp;

// GDK's key and modifiers for an accelerator; an error when the key has no keyval.
struct GdkAccelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
};
Result<GdkAccelerator> gdk_accelerator(const platform::Accelerator& accelerator);

class GtkMenus final : public platform::Menus {
 public:
  explicit GtkMenus(GtkApp& app) : app_(app) {}
  ~GtkMenus() override;
  Result<void> install_menu_bar(const std::string& window_label, const std::vector<platform::Menu>& menus) override;
  void on_menu_event(std::function<void(const platform::MenuEvent&)> handler) override;
  // Hands a chosen item to every handler, in order; the tray's menu uses it too.
  void dispatch(const std::string& id);

 private:
  friend struct MenuBarSignals;
  void act(platform::MenuRole role);

  GtkApp& app_;
  std::string window_label_;
  GtkWidget* bar_ = nullptr;  // owned by the window's widget tree
  GObjectPtr<GtkAccelGroup> accelerators_;
  std::vector<std::function<void(const platform::MenuEvent&)>> handlers_;
};

// The tray menu's items over dbusmenu, each with a handle whose text can be set from any thread.
class DbusmenuTrayMenu final : public platform::TrayMenu {
 public:
  std::shared_ptr<platform::MenuItem> item(const std::string& id) override;

  GObjectPtr<DbusmenuServer> server;
  GObjectPtr<DbusmenuMenuitem> root;
  std::map<std::string, std::shared_ptr<platform::MenuItem>> items;
};

class SniTray final : public platform::Tray {
 public:
  explicit SniTray(GtkApp& app) : app_(app) {}
  ~SniTray() override;
  Result<std::shared_ptr<platform::TrayMenu>> create_menu(const std::vector<platform::MenuEntry>& entries) override;
  Result<void> create_icon(const platform::TrayIconSpec& spec, std::shared_ptr<platform::TrayMenu> menu) override;
  void on_icon_event(std::function<void(const platform::TrayIconEvent&)> handler) override;

 private:
  friend struct SniSignals;
  void deliver(const platform::TrayIconEvent& event);
  void register_with_watcher();

  GtkApp& app_;
  platform::TrayIconSpec spec_;
  std::shared_ptr<platform::TrayMenu> menu_;
  GObjectPtr<GDBusConnection> bus_;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  GVariant* pixmap_ = nullptr;  // a(iiay), floating reference sunk at creation
  std::function<void(const platform::TrayIconEvent&)> handler_;
};

class KeybinderShortcuts final : public platform::GlobalShortcuts {
 public:
  ~KeybinderShortcuts() override;
  Result<void> register_shortcut(const std::string& accelerator) override;
  void on_event(std::function<void(const platform::ShortcutEvent&)> handler) override { handler_ = std::move(handler); }
  // The grabbed key went up (keycode and X server time of the release).
  void released(unsigned keycode, std::uint32_t time);

 private:
  struct Binding {
    std::string accelerator;     // as registered
    std::vector<int> keycodes;   // the keyboard's keys that give its key
    bool held = false;           // pressed, and not released since
    std::uint32_t released_at = 0;
  };
  static void pressed(const char* keystring, void* data);
  std::function<void(const platform::ShortcutEvent&)> handler_;
  std::map<std::string, Binding> bound_;  // keybinder's key string -> the binding
  bool watching_ = false;                 // the root window's releases are watched
};

}  // namespace tavrin::gtk
