/*
 * Builds the shell's service list in start-up order and holds the page scripts those services add.
 * The deep-link service is created first but pushed after the single-instance service. That way
 * the single-instance callback can hold a raw pointer to it while the vector owns both. The
 * program's own services come first and the shell's core services are appended last.
 */
#include "lib/services.h"

#include <unistd.h>

#include <cstdlib>

#include "config/app_context.h"
#include "build_settings.h"
#include "config/version.h"
#include "lib/core_services.h"
#include "lib/deep_links.h"
#include "lib/global_shortcut_service.h"
#include "lib/notification_service.h"
#include "lib/opener_service.h"
#include "lib/second_instance.h"
#include "lib/single_instance_service.h"
#include "lib/tray.h"
#include "lib/window_state.h"
#include "updater/update_service.h"

namespace tavrin {

std::vector<std::unique_ptr<platform::Service>> make_services(const std::vector<std::string>& args) {
  std::vector<std::unique_ptr<platform::Service>> services;
  auto deep_links = std::make_unique<DeepLinkService>(args, deep_link_schemes(plugin_settings()["deep-link"]));
  // This pointer stays valid only while whoever owns the returned vector keeps the deep-link
  // service alive. The single-instance callback below depends on that.
  DeepLinkService* links = deep_links.get();
  // getenv may return null. single_instance_socket_path then falls back to a name under /tmp. It
  // does the same when the directory is not private to this user or the full path would not fit a
  // Unix socket address.
  services.push_back(std::make_unique<SingleInstanceService>(
      single_instance_socket_path(kAppIdentifier, std::getenv("XDG_RUNTIME_DIR")), args,
      [links](platform::App& app, const std::vector<std::string>& launch_args, const std::string& cwd) {
        // Window "main" is brought forward first, then the second launch's arguments are passed on
        // for link delivery.
        on_second_instance(app, launch_args, cwd);
        links->deliver_from_second_launch(app, launch_args);
      },
      [] { _exit(0); }));
  services.push_back(std::move(deep_links));
  services.push_back(std::make_unique<NotificationService>());
  services.push_back(std::make_unique<UpdateService>(plugin_settings()["updater"], build::kVersion));
  services.push_back(std::make_unique<WindowStateService>([] { return window_state_file(kAppIdentifier); },
                                                         std::set<std::string, std::less<>>{"update-pill"}));
  services.push_back(std::make_unique<OpenerService>());
  services.push_back(std::make_unique<GlobalShortcutService>(on_global_shortcut));
  // The shell's own services (application, events, windows …) come after the program's.
  for (auto& core : make_core_services({"Tavrin", build::kVersion, std::string(kAppIdentifier), build::kVersion}))
    services.push_back(std::move(core));
  return services;
}

std::vector<std::string> service_page_scripts() { return {notification_shim_script(), external_link_script()}; }

}  // namespace tavrin
