#pragma once
// The application handle: what program code may ask of the running shell.
//
// Threading: any thread may call any member. Window creation happens on the main thread
// (calls from elsewhere are carried there and waited for). Event listeners run on the main
// thread while the event is emitted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/admin_prompt.h"
#include "platform/backends.h"
#include "platform/menu.h"
#include "platform/runtime.h"
#include "platform/shortcut.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "platform/window_spec.h"
#include "support/result.h"

namespace tavrin::platform {

class CommandAuthority;

class App {
 public:
  virtual ~App() = default;

  // Shared state, one object per type, kept for the life of the process.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(object));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Application-wide events (for instance "deep-link://new-url" with a JSON payload).
  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, std::function<void(const std::string& payload)> handler);
  void unlisten(ListenerId id);
  // Calls the listeners of `event` in the order they were added; from the main thread.
  void emit(const std::string& event, const std::string& payload);

  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual Result<std::shared_ptr<Window>> create_window(WindowSpec spec) = 0;

  virtual bool on_main_thread() const = 0;
  // Queues a job on the main thread; jobs run in the order they were queued.
  virtual void run_on_main(std::function<void()> job) = 0;
  virtual Runtime& runtime() = 0;
  // Ends the application through its event loop (services' exit work runs) with a status.
  virtual void exit(int status) = 0;
  // Ends the application through its event loop as `exit` does (the services' exit work runs),
  // then starts the program again with the arguments it was started with, and ends with
  // status 0. Returns at once; the caller's work is over.
  virtual void restart() = 0;
  virtual AdminPrompt& admin_prompt() = 0;

  virtual Notifier& notifier() = 0;
  virtual UrlOpener& opener() = 0;
  virtual SettingsLauncher& settings_launcher() = 0;
  virtual FileManager& file_manager() = 0;
  virtual Menus& menus() = 0;
  virtual Tray& tray() = 0;
  virtual GlobalShortcuts& global_shortcuts() = 0;
  // Who may call which command; the shell keeps it for the life of the process.
  virtual std::shared_ptr<const CommandAuthority> authority() = 0;
  // The user's download folder, when the desktop names one.
  virtual std::optional<std::string> downloads_dir() = 0;

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex listeners_mutex_;
  ListenerId next_listener_ = 1;
  std::vector<std::pair<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>>> listeners_;
};

}  // namespace tavrin::platform
