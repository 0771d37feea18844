#pragma once
// A menu item that program code keeps after the menu is built (the tray's "check-update"),
// so that its text can follow what the program is doing.
//
// Threading: set_text may be called from any thread. Off the main thread it waits until the
// main thread has applied the text (or failed to), so callers must not hold a lock the main
// thread may need.
#include <string>

#include "support/result.h"

namespace tavrin::platform {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
};

}  // namespace tavrin::platform
