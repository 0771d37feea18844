#pragma once
// The update manager's state, one per process, kept by the shell and found by type: the
// update that a check found, downloaded and verified, the tray item that tells what the
// update manager is doing, and the flag that lets one check run at a time.
//
// Threading: `pending` and the tray item each have their own lock, never held together and
// never while waiting for the network or a timer; the tray item's lock is held while the
// main thread applies a text, so set_tray_text is for the update tasks, never the main thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/menu.h"
#include "updater/update_service.h"

namespace tavrin {

namespace platform {
class App;
}

struct ReadyUpdate {
  std::string version;  // as the version parser writes it
  std::string notes;    // empty when the manifest has none
  std::optional<AvailableUpdate> update;
  PackageBytes bytes;   // held once, never written to disk here
  bool dismissed = false;
};

// The timers of the update checks: the runtime's in the program, a scripted one in tests.
class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  // Calls `task` once, after `delay`, off the main thread.
  virtual void after(platform::App& app, std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

class UpdaterState {
 public:
  // Without a clock, the runtime's timers.
  explicit UpdaterState(std::shared_ptr<UpdateClock> clock = nullptr);

  // Runs `f` on `pending` under its lock. Keep `f` short: copy out or replace, never wait.
  template <class F>
  decltype(auto) with_pending(F&& f) {
    std::lock_guard lock(pending_mutex_);
    return std::forward<F>(f)(pending_);
  }

  // Replaces the stored item; the one stored before is released.
  void set_tray_item(std::shared_ptr<platform::MenuItem> item);
  // Waits until the main thread has applied the text; failures are ignored. Nothing happens
  // while no item is stored.
  void set_tray_text(const std::string& text);

  UpdateClock& clock() { return *clock_; }

  std::atomic<bool> checking{false};

 private:
  std::shared_ptr<UpdateClock> clock_;
  std::mutex pending_mutex_;
  std::optional<ReadyUpdate> pending_;
  std::mutex tray_mutex_;
  std::shared_ptr<platform::MenuItem> tray_item_;
};

}  // namespace tavrin
