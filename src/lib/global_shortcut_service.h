#pragma once
// The global shortcut service: the program's one handler of every shortcut event, installed
// when the shell is built. Shortcuts themselves are registered later by the setup step.
// Pages may not register shortcuts: the service serves no page command.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/app.h"
#include "platform/service.h"
#include "platform/shortcut.h"

namespace tavrin {

class GlobalShortcutService final : public platform::Service {
 public:
  using Handler = std::function<void(platform::App&, const platform::ShortcutEvent&)>;
  explicit GlobalShortcutService(Handler handler) : handler_(std::move(handler)) {}

  std::string_view name() const override { return "global-shortcut"; }
  Result<void> setup(platform::App& app) override {
    app.global_shortcuts().on_event([&app, handler = handler_](const platform::ShortcutEvent& event) { handler(app, event); });
    return {};
  }
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  void on_exit(platform::App&) override {}
  bool handle_command(platform::App&, platform::PageCall&) override { return false; }

 private:
  Handler handler_;
};

}  // namespace tavrin
