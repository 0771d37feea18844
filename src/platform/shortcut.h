#pragma once
// System-wide keyboard shortcuts.
//
// Threading: register_shortcut is called on the main thread; the handler is called on the
// main thread.
#include <functional>
#include <string>

#include "support/result.h"

namespace tavrin::platform {

struct ShortcutEvent {
  std::string shortcut;  // as registered
  enum class State { Pressed, Released } state = State::Pressed;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Takes the chord ("CmdOrCtrl+Shift+Space" form) for this program system-wide. The error
  // says why the desktop refused it (taken by another program, or no grab possible).
  virtual Result<void> register_shortcut(const std::string& accelerator) = 0;
  // The one handler of every registered shortcut's events (a later call replaces it).
  virtual void on_event(std::function<void(const ShortcutEvent&)> handler) = 0;
};

}  // namespace tavrin::platform
