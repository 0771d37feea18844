#pragma once
// Desktop services over D-Bus and GIO: notifications, the default URL handler, the
// notification settings panel and the launcher badge.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends.h"

namespace tavrin::gtk {

// The name of the installed .desktop file (without ".desktop") and of the application's icon in
// the hicolor theme (packaging/).
inline constexpr char kDesktopName[] = "tavrin-desktop";

// freedesktop notifications (org.freedesktop.Notifications.Notify) on the session bus.
// Every call is asynchronous: the window never waits for the daemon. The daemon's
// capabilities are asked once; when it reads markup in bodies, the body is escaped so that it
// shows as the text it is. A notification with a click action offers the daemon a "default"
// action, and the daemon's ActionInvoked for it runs the action.
class DbusNotifier final : public platform::Notifier {
 public:
  explicit DbusNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;
  void show(const platform::Notification& notification, Done done) override;

 private:
  void with_markup(GDBusConnection* bus, std::function<void(bool body_markup)> next);
  void send(GDBusConnection* bus, const platform::Notification& n, bool body_markup, Done done);
  void watch_clicks(GDBusConnection* bus, guint32 id, std::function<void()> clicked);
  static void on_daemon_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                               GVariant* parameters, gpointer self);

  std::string app_name_;
  // Main thread only.
  std::optional<bool> body_markup_;
  bool asking_ = false;
  std::vector<std::function<void(bool)>> waiting_;
  GDBusConnection* signals_bus_ = nullptr;  // owned; set with the first clickable notification
  guint signals_ = 0;
  std::map<guint32, std::function<void()>> clicks_;  // by the daemon's id, until it is closed
};

// The desktop's default handler through GIO.
class GioOpener final : public platform::UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override;
};

// GNOME's or KDE's notification settings; without either, what the opener says of the
// system-settings address.
class NotificationSettingsLauncher final : public platform::SettingsLauncher {
 public:
  explicit NotificationSettingsLauncher(platform::UrlOpener& opener) : opener_(opener) {}
  Result<void> open_notification_settings() override;

 private:
  platform::UrlOpener& opener_;
};

// The launcher's badge (com.canonical.Unity.LauncherEntry Update).
class LauncherBadge {
 public:
  explicit LauncherBadge(std::string desktop_file) : app_uri_("application://" + std::move(desktop_file)) {}
  Result<void> set_count(std::optional<std::int64_t> count);

 private:
  std::string app_uri_;
};

// The desktop's file manager (org.freedesktop.FileManager1 ShowItems).
class DbusFileManager final : public platform::FileManager {
 public:
  Result<void> show_items(const std::vector<std::string>& uris) override;
};

struct DesktopServices {
  explicit DesktopServices(const std::string& app_name)
      : notifier(app_name), settings(opener), badge(std::string(kDesktopName) + ".desktop") {}
  DbusNotifier notifier;
  GioOpener opener;
  NotificationSettingsLauncher settings;
  LauncherBadge badge;
  DbusFileManager files;
};

}  // namespace tavrin::gtk
