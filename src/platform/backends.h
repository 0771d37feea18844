#pragma once
// The desktop services that the system provides, each a small interface.
//
// Threading: every member may be called from any thread unless said otherwise.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tavrin::platform {

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;  // a sound name; nullopt plays none
  // Runs on the main thread when the user clicks the notification; empty, a click does nothing.
  std::function<void()> clicked;
};

class Notifier {
 public:
  using Done = std::function<void(Result<void>)>;
  virtual ~Notifier() = default;
  // Hands the notification to the system without waiting for it, and calls `done` once with
  // the outcome (the error is the system's own text). Called on the main thread; `done` runs
  // there too, later or at once.
  virtual void show(const Notification& notification, Done done) = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Opens a URL with the desktop's default handler for its kind.
  virtual Result<void> open_url(const std::string& url) = 0;
};

class SettingsLauncher {
 public:
  virtual ~SettingsLauncher() = default;
  // Opens the desktop's notification settings; the error is the text the page receives.
  virtual Result<void> open_notification_settings() = 0;
};

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Shows the items (file:// URIs) selected in the desktop's file manager
  // (org.freedesktop.FileManager1 ShowItems); the error is the text the page receives.
  virtual Result<void> show_items(const std::vector<std::string>& uris) = 0;
};

}  // namespace tavrin::platform
