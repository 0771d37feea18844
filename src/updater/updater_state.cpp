/*
 * Gives UpdaterState a default clock and guards the tray item: without an injected clock, timers
 * go to the app runtime, and the tray item is swapped and updated under one mutex.
 */
#include "updater/updater_state.h"

#include "platform/app.h"

namespace tavrin {
namespace {

class RuntimeClock : public UpdateClock {
 public:
  void after(platform::App& app, std::chrono::milliseconds delay, std::function<void()> task) override {
    app.runtime().after(delay, std::move(task));
  }
};

}  // namespace

// A null clock falls back to RuntimeClock, so clock() never dereferences null.
UpdaterState::UpdaterState(std::shared_ptr<UpdateClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<RuntimeClock>()) {}

void UpdaterState::set_tray_item(std::shared_ptr<platform::MenuItem> item) {
  std::shared_ptr<platform::MenuItem> previous;
  {
    std::lock_guard lock(tray_mutex_);
    previous = std::exchange(tray_item_, std::move(item));
  }
  // `previous` is released here, outside the lock.
}

void UpdaterState::set_tray_text(const std::string& text) {
  std::lock_guard lock(tray_mutex_);
  if (tray_item_) (void)tray_item_->set_text(text);
}

}  // namespace tavrin
