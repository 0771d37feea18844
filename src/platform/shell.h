#pragma once
// Building and running the shell: what the process entry hands to the platform.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/page_call.h"
#include "platform/service.h"
#include "support/result.h"

namespace tavrin::platform {

class App;
class CommandAuthority;

// An answer of the app-local scheme.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the shell is built with (from the application context).
struct ShellContext {
  std::string app_identifier;
  std::string product_name;
  std::string version;
  // Serves one request of the app-local scheme: the request URI and the web view's origin.
  std::function<SchemeResponse(const std::string& uri, const std::string& webview_origin)> serve_asset;
  std::shared_ptr<const CommandAuthority> authority;
  std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32
  std::uint32_t window_icon_size = 32;
};

struct ShellConfig {
  std::vector<std::unique_ptr<Service>> services;  // set up in this order
  std::function<bool(App&, PageCall&)> command_handler;
  std::function<Result<void>(App&)> setup;
  // Scripts of the services, run at document start in every frame of every web view.
  std::vector<std::string> page_scripts;
};

// The process-level side of the platform.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual void set_user_default(const std::string& key, bool value) = 0;
  // Begins a process activity; the token keeps it alive.
  virtual std::shared_ptr<void> begin_activity(std::uint64_t options, const std::string& reason) = 0;
  // Sets the services up in order, then opens the display and creates the event loop and the
  // web engine. A service may end the process here (a second launch hands over and exits with
  // status 0, before the display is needed).
  virtual Result<void> build(ShellContext context, ShellConfig config) = 0;
  // Runs the event loop: the setup step first, then events until an exit is requested.
  // Returns the exit status, or an error when the setup step failed.
  virtual Result<int> run() = 0;
};

}  // namespace tavrin::platform
