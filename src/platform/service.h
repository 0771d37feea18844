#pragma once
// A platform service registered with the shell by the program at start-up.
//
// Threading: every hook runs on the main thread. Services are set up in registration order
// while the shell is built, before the display is opened and before the web engine or any
// window exists (a second launch hands over without needing a display); work that needs them
// belongs in on_ready.
#include <memory>
#include <string_view>

#include "platform/page_call.h"
#include "support/result.h"

namespace tavrin::platform {

class App;
class Window;

class Service {
 public:
  virtual ~Service() = default;
  // The plugin name under which pages call its commands ("plugin:<name>|<command>").
  virtual std::string_view name() const = 0;
  // During the shell's build, before the display and the web engine. An error ends the start-up.
  virtual Result<void> setup(App& app) = 0;
  // Once the event loop runs and the program's setup step has returned.
  virtual void on_ready(App& app) = 0;
  virtual void on_window_created(App& app, const std::shared_ptr<Window>& window) = 0;
  // The application ends through its event loop.
  virtual void on_exit(App& app) = 0;
  // A page call admitted for this service; false means the service has no such command.
  // `call.command` holds the service's own command name ("notify" for "plugin:notification|notify").
  virtual bool handle_command(App& app, PageCall& call) = 0;
};

}  // namespace tavrin::platform
