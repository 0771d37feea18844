#pragma once
// The menu bar, tray and global shortcuts of the in-memory shell: they keep what the program
// built, let a test choose items and click the icon, and can be told to fail.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "platform/shortcut.h"
#include "platform/tray.h"
#include "support/fake_menu_item.h"

namespace tavrin::testing {

class FakeMenus : public platform::Menus {
 public:
  Result<void> install_menu_bar(const std::string& window_label, const std::vector<platform::Menu>& menus) override;
  void on_menu_event(std::function<void(const platform::MenuEvent&)> handler) override;
  // Chooses an item, as the menu bar or the tray menu would: every handler hears it.
  void choose(const std::string& id);

  std::optional<std::string> window_label;  // where the menu bar went
  std::vector<platform::Menu> menus;
  std::size_t handler_count() const { return handlers_.size(); }
  std::optional<std::string> fail_install;
  std::vector<std::string>* journal = nullptr;  // shared record of what was built, in order

 private:
  std::vector<std::function<void(const platform::MenuEvent&)>> handlers_;
};

class FakeTrayMenu : public platform::TrayMenu {
 public:
  std::shared_ptr<platform::MenuItem> item(const std::string& id) override;
  std::vector<platform::MenuEntry> entries;
  std::map<std::string, std::shared_ptr<FakeMenuItem>> items;
};

class FakeTray : public platform::Tray {
 public:
  Result<std::shared_ptr<platform::TrayMenu>> create_menu(const std::vector<platform::MenuEntry>& entries) override;
  Result<void> create_icon(const platform::TrayIconSpec& spec, std::shared_ptr<platform::TrayMenu> menu) override;
  void on_icon_event(std::function<void(const platform::TrayIconEvent&)> handler) override;
  void deliver(const platform::TrayIconEvent& event);

  std::shared_ptr<FakeTrayMenu> menu;  // the last menu built
  std::optional<platform::TrayIconSpec> icon;
  std::shared_ptr<platform::TrayMenu> icon_menu;
  std::optional<std::string> fail_menu, fail_icon;
  std::vector<std::string>* journal = nullptr;

 private:
  std::function<void(const platform::TrayIconEvent&)> handler_;
};

class FakeGlobalShortcuts : public platform::GlobalShortcuts {
 public:
  Result<void> register_shortcut(const std::string& accelerator) override;
  void on_event(std::function<void(const platform::ShortcutEvent&)> handler) override { handler_ = std::move(handler); }
  void deliver(const platform::ShortcutEvent& event) {
    if (handler_) handler_(event);
  }
  bool has_handler() const { return bool(handler_); }

  std::vector<std::string> registered;
  std::optional<std::string> refuse;
  std::vector<std::string>* journal = nullptr;

 private:
  std::function<void(const platform::ShortcutEvent&)> handler_;
};

}  // namespace tavrin::testing
