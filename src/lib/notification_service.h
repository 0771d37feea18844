#pragma once
// The notification service's own page commands ("plugin:notification|…"), which the web
// notification shim uses to give pages a working `window.Notification`.
//
// The desktop asks no per-site permission, so every permission question answers "granted";
// whether a page may ask at all is the command authority's decision, taken before a call
// gets here. Commands that this desktop cannot carry out honestly (channels, actions,
// listeners for notification events, removing shown notifications, batches) are not served:
// the page receives "Command {} not found".
//
// Threading: commands run on the main thread; showing answers when the desktop's notification
// service has replied, the others before returning.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/backends.h"
#include "platform/page_call.h"
#include "platform/service.h"
#include "support/result.h"

namespace tavrin {

// Reads the arguments of `notify` / `show`: an object like a web Notification's options plus
// its title: "title" (a string, required), "body" (a string or null), "silent" (a boolean or
// null); other members are not passed on and not looked at. Without silent, the notification
// plays the desktop's message sound.
Result<platform::Notification> read_web_notification(const platform::PageCall& call, std::string_view command);

class NotificationService final : public platform::Service {
 public:
  std::string_view name() const override { return "notification"; }
  Result<void> setup(platform::App&) override { return {}; }
  void on_ready(platform::App&) override {}
  void on_window_created(platform::App&, const std::shared_ptr<platform::Window>&) override {}
  void on_exit(platform::App&) override {}
  bool handle_command(platform::App& app, platform::PageCall& call) override;
};

// The web notification shim: a script for document start in every frame that defines
// `window.Notification` on top of the page bridge. It asks for the permission once when the
// page loads; where the page may not call the service (the call is refused), `permission`
// reads "denied" and the page goes on loading.
std::string notification_shim_script();

}  // namespace tavrin
