#include "support/fake_controls.h"

namespace tavrin::testing {

Result<void> FakeMenus::install_menu_bar(const std::string& label, const std::vector<platform::Menu>& built) {
  if (journal) journal->push_back("menu bar");
  if (fail_install) return fail(*fail_install);
  window_label = label;
  menus = built;
  return {};
}

void FakeMenus::on_menu_event(std::function<void(const platform::MenuEvent&)> handler) {
  handlers_.push_back(std::move(handler));
}

void FakeMenus::choose(const std::string& id) {
  // Loops over a copy so that a handler registering another handler mid-call cannot invalidate the
  // loop; the new handler hears only later choices.
  const auto handlers = handlers_;
  for (const auto& handler : handlers) handler({id});
}

std::shared_ptr<platform::MenuItem> FakeTrayMenu::item(const std::string& id) {
  auto it = items.find(id);
  return it == items.end() ? nullptr : it->second;
}

Result<std::shared_ptr<platform::TrayMenu>> FakeTray::create_menu(const std::vector<platform::MenuEntry>& entries) {
  if (journal) journal->push_back("tray menu");
  if (fail_menu) return fail(*fail_menu);
  menu = std::make_shared<FakeTrayMenu>();
  menu->entries = entries;
  // Only Own entries get a FakeMenuItem that item() can find; other kinds live in entries alone.
  for (const auto& entry : entries)
    if (entry.kind == platform::MenuEntry::Kind::Own)
      menu->items[entry.id] = std::make_shared<FakeMenuItem>(entry.id, entry.text);
  return std::shared_ptr<platform::TrayMenu>(menu);
}

Result<void> FakeTray::create_icon(const platform::TrayIconSpec& spec, std::shared_ptr<platform::TrayMenu> built) {
  if (journal) journal->push_back("tray icon");
  if (fail_icon) return fail(*fail_icon);
  icon = spec;
  icon_menu = std::move(built);
  return {};
}

void FakeTray::on_icon_event(std::function<void(const platform::TrayIconEvent&)> handler) {
  // Replaces any earlier handler, so only the last one hears events, unlike FakeMenus which keeps
  // them all.
  handler_ = std::move(handler);
}

void FakeTray::deliver(const platform::TrayIconEvent& event) {
  if (handler_) handler_(event);
}

Result<void> FakeGlobalShortcuts::register_shortcut(const std::string& accelerator) {
  if (journal) journal->push_back("shortcut");
  if (refuse) return fail(*refuse);
  registered.push_back(accelerator);
  return {};
}

}  // namespace tavrin::testing
