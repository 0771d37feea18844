#include "lib/setup.h"

#include <memory>

#include "lib/app_menu.h"
#include "lib/main_window_events.h"
#include "lib/sign_in.h"
#include "lib/tray.h"
#include "lib/web_policy.h"
#include "updater/checks.h"
#include "updater/updater_state.h"

namespace tavrin {

platform::WindowSpec main_window_spec() {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = platform::WebviewUrl::app("index.html");
  spec.title = "Tavrin";
  spec.inner_size = {1360, 880};
  spec.min_inner_size = platform::Size{960, 640};
  spec.center = true;
  spec.accept_first_mouse = true;
  return spec;
}

Result<void> setup_app(platform::App& app) {
  app.manage(std::make_shared<PendingSignIn>());
  app.manage(std::make_shared<UpdaterState>());

  app.listen("deep-link://new-url", [&app](const std::string& payload) { handle_auth_deep_link(app, payload); });

  auto spec = main_window_spec();
  with_policy(spec, app);
  auto window = app.create_window(std::move(spec));
  if (!window) return fail(window.error());
  // The handler keeps its own references to the application and the window.
  (*window)->on_event([&app, main = std::weak_ptr<platform::Window>(*window)](const platform::WindowEvent& event) {
    if (auto window = main.lock()) on_main_window_event(app, *window, event);
  });
  if (auto menu = install_app_menu(app); !menu) return menu;
  if (auto tray = install_tray(app); !tray) return tray;
  // A chord taken by another program, or a desktop without key grabs: the program runs on
  // without it, and the tray's "Le fil du cabinet" leads to the same page.
  (void)app.global_shortcuts().register_shortcut(kGlobalShortcut);
  start_background_checks(app);
  return {};
}

}  // namespace tavrin
