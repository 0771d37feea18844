#pragma once
// The shell's core services as pages see them ("plugin:app|…", "plugin:event|…",
// "plugin:window|…" and the rest of the core default set), and the call plumbing that every
// service's page commands share.
//
// Threading: commands run on the main thread, where the shell delivers page calls.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_args.h"
#include "platform/app.h"
#include "platform/page_call.h"
#include "platform/service.h"
#include "support/result.h"

namespace tavrin {

// ---- Call plumbing shared by the services' page commands ----

// The command name of a call to `service`, whether the shell hands over the bare name or the
// whole key "plugin:<service>|<command>".
std::string_view service_command(const platform::PageCall& call, std::string_view service);

// The member `key` of the call's argument object: nullptr when absent; an error when the call
// carries raw bytes or its arguments are not an object.
Result<const nlohmann::json*> optional_argument(const platform::PageCall& call, std::string_view command,
                                                std::string_view key);
// The same, with an absent member refused ("command {} missing required key {}").
Result<const nlohmann::json*> required_argument(const platform::PageCall& call, std::string_view command,
                                                std::string_view key);

// ---- Core services ----

// Who the application is, as the app service tells pages.
struct AppIdentity {
  std::string name;        // "Tavrin"
  std::string version;     // "1.2.3"
  std::string identifier;  // "com.dulvix.tavrin"
  std::string shell_version;
};

// What a bundle of ours says it is: pages read it to know they run in the desktop bundle.
inline constexpr std::string_view kBundleType = "tavrin-bundle";

// One core service, named by `name`: "app", "event", "window", "webview", "menu", "path",
// "image", "resources" or "tray". It serves what a page can honestly get from this shell:
//   app: version, name, identifier, shell version, supports_multiple_windows, bundle_type;
//   event: listen / unlisten / emit / emit_to (see below);
//   window: set_badge_count, is_focused, is_visible.
// Every other command answers false, so the page receives "Command {} not found".
//
// Events: `emit` and `emit_to` go through App::emit, so the program's native listeners hear
// them (with the payload as JSON text, "null" when none). The page bridge keeps its callbacks
// private to the page, so nothing native can call a page back: `listen` records the page's
// listener and answers its id, `unlisten` forgets it, and no event reaches a page.
class CoreService final : public platform::Service {
 public:
  CoreService(std::string name, AppIdentity identity);

  std::string_view name() const override { return name_; }
  Result<void> setup(platform::App&) override { return {}; }
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  void on_exit(platform::App&) override {}
  bool handle_command(platform::App& app, platform::PageCall& call) override;

  // The page listeners recorded now.
  std::size_t page_listener_count() const { return page_listeners_.size(); }

 private:
  struct PageListener {
    std::string event;
    std::string window_label;
    std::uint64_t handler = 0;
  };

  // nullopt: not a command this service serves.
  using Outcome = std::optional<Result<nlohmann::json>>;
  Outcome app_command(std::string_view command) const;
  Outcome event_command(platform::App& app, const platform::PageCall& call, std::string_view command);
  Outcome window_command(platform::App& app, const platform::PageCall& call, std::string_view command);

  std::string name_;
  AppIdentity identity_;
  std::map<std::uint64_t, PageListener> page_listeners_;  // by the id `listen` answered
  std::uint64_t next_listener_ = 1;
};

// The core services in the order of the core default set.
std::vector<std::unique_ptr<platform::Service>> make_core_services(const AppIdentity& identity);

}  // namespace tavrin
