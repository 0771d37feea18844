/*
 * Shows desktop notifications over the session bus without blocking, and offers four synchronous
 * services: opening a URL with GIO's default handler, starting a notifications settings panel,
 * setting the launcher badge, and asking the file manager to show items. A notification moves
 * through `show` (fetch the bus), `with_markup` (ask the daemon's capabilities once and queue
 * callers meanwhile), `send` (the Notify call), and then `watch_clicks`, which subscribes to the
 * daemon's signals once so that `on_daemon_signal` can run a click by the daemon's id. Each
 * asynchronous step's lambda is heap-held by `Continuation` until GIO calls it back. Failures come
 * back as `fail` results carrying the GError message.
 */
#include "platform/gtk/desktop_services.h"

#include <memory>

#include "platform/guard.h"
#include "support/markup.h"

namespace tavrin::gtk {
namespace {

// Lets `unique_ptr` release a GError with `g_error_free`.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `error` and frees it on return. The `std::string` is built from the message
// before `owned` is destroyed, so the text outlives the GError. A null error yields "unknown
// error".
std::string take_message(GError* error) {
  ErrorPtr owned(error);
  return owned ? owned->message : "unknown error";
}

// The caller owns the returned reference and must unref it. On failure this returns null and sets
// `error`.
GDBusConnection* session_bus(GError** error) { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error); }

// A desktop service that does not answer within this time counts as a failure.
constexpr int kNotifyTimeoutMs = 5000;

// The same string is the bus name and the interface name in every call and subscription below.
constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";
// The action a daemon invokes when the notification itself is clicked, and the label some
// daemons show for it.
constexpr char kDefaultAction[] = "default";
constexpr char kDefaultActionLabel[] = "Ouvrir Tavrin";
// Daemons that never report a closed notification must not make the watched ones grow for good.
constexpr std::size_t kMaxWatchedClicks = 64;

}  // namespace

namespace {


// A heap-held continuation for a GIO callback; deleted when it has run.
template <class F>
struct Continuation {
  F run;
  // The `unique_ptr` takes the continuation back, so it is deleted once `run` returns or unwinds.
  // Each GIO callback therefore runs its lambda exactly once.
  static void call(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Continuation> self(static_cast<Continuation*>(data));
    platform::guarded([&] { self->run(source, result); });
  }
};
template <class F>
gpointer continuation(F f) {
  return new Continuation<F>{std::move(f)};
}
// Only the type of `F` is used, so the argument is never read. The same call can also move the
// lambda into `continuation`, whatever order the arguments are evaluated in.
template <class F>
GAsyncReadyCallback continuation_call(const F&) {
  return &Continuation<F>::call;
}

}  // namespace

// The subscription and the bus reference exist only if `watch_clicks` ever ran, so nothing is
// released otherwise.
DbusNotifier::~DbusNotifier() {
  if (!signals_bus_) return;
  g_dbus_connection_signal_unsubscribe(signals_bus_, signals_);
  g_object_unref(signals_bus_);
}

void DbusNotifier::show(const platform::Notification& n, Done done) {
  // `n` is copied into the lambda because the caller's notification may be gone by the time the
  // bus arrives.
  auto next = [this, n, done = std::move(done)](GObject*, GAsyncResult* result) mutable {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    // Without a bus, nothing is sent and `done` receives the error.
    if (!bus) return done(fail(take_message(error)));
    with_markup(bus, [this, bus, n = std::move(n), done = std::move(done)](bool markup) mutable {
      send(bus, n, markup, std::move(done));
      // The bus reference from `g_bus_get_finish` is dropped only after `send` has issued its
      // call.
      g_object_unref(bus);
    });
  };
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, continuation_call(next), continuation(std::move(next)));
}

// A cached answer runs `next` at once. Otherwise `next` waits in `waiting_`, and only the first
// waiter sends GetCapabilities. For example, three `show` calls before the reply make one D-Bus
// call, and all three continue with the same answer.
void DbusNotifier::with_markup(GDBusConnection* bus, std::function<void(bool)> next) {
  if (body_markup_) return next(*body_markup_);
  waiting_.push_back(std::move(next));
  if (asking_) return;
  asking_ = true;
  auto answered = [this](GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    bool markup = false;
    if (reply) {
      GVariantIter* caps = nullptr;
      g_variant_get(reply, "(as)", &caps);
      const char* cap = nullptr;
      // `&s` borrows each string from `reply`, so `reply` is unreffed only after the loop.
      while (g_variant_iter_next(caps, "&s", &cap))
        if (g_strcmp0(cap, "body-markup") == 0) markup = true;
      g_variant_iter_free(caps);
      g_variant_unref(reply);
    } else if (error) {
      g_error_free(error);  // a daemon that cannot say is taken to show plain text
    }
    // A failed query is cached as false too, so the daemon is never asked again.
    body_markup_ = markup;
    asking_ = false;
    // The queue is moved out before any callback runs, so a callback that reaches `waiting_`
    // cannot change the vector being iterated.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& w : waiting) w(markup);
  };
  g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, continuation_call(answered),
                         continuation(std::move(answered)));
}

// The hints ask for the given sound or for silence, and name the desktop entry. The action list is
// empty unless there is a click handler. The body is escaped only for daemons that render markup.
// In Notify, 0 asks for a new notification rather than a replacement, and -1 leaves the expiry to
// the daemon.
void DbusNotifier::send(GDBusConnection* bus, const platform::Notification& n, bool body_markup, Done done) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.sound) g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound->c_str()));
  else g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopName));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (n.clicked) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", kDefaultActionLabel);
  }
  const std::string body = body_markup ? escape_markup(n.body) : n.body;
  auto replied = [this, clicked = n.clicked, done = std::move(done)](GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // On a failed Notify, `done` gets the error and no click is watched.
    if (!reply) return done(fail(take_message(error)));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (clicked) watch_clicks(G_DBUS_CONNECTION(source), id, clicked);
    done({});
  };
  g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
                         g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, kDesktopName, n.title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr,
                         continuation_call(replied), continuation(std::move(replied)));
}

// Only the first clickable notification subscribes, and it keeps a reference to that bus for the
// notifier's lifetime. At the cap, the entry with the lowest id is dropped before the new one is
// added. An id already present has its handler replaced.
void DbusNotifier::watch_clicks(GDBusConnection* bus, guint32 id, std::function<void()> clicked) {
  if (!signals_bus_) {
    // Every signal of the daemon's interface: ActionInvoked runs a click, NotificationClosed
    // forgets it. Delivered on this (the main) thread.
    signals_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    // A null member and null arg0 accept every signal that the daemon's name sends on this
    // interface and path.
    signals_ = g_dbus_connection_signal_subscribe(bus, kNotificationsName, kNotificationsName, nullptr,
                                                  kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &DbusNotifier::on_daemon_signal, this, nullptr);
  }
  if (clicks_.size() >= kMaxWatchedClicks) clicks_.erase(clicks_.begin());
  clicks_[id] = std::move(clicked);
}

// `data` is the notifier registered in `watch_clicks`. Parameters are type-checked before
// `g_variant_get`, so a malformed signal is ignored. Only the "default" action of a watched id
// runs a click.
void DbusNotifier::on_daemon_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                    GVariant* parameters, gpointer data) {
  platform::guarded([&] {
    auto* self = static_cast<DbusNotifier*>(data);
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      const auto click = self->clicks_.find(id);
      if (click != self->clicks_.end() && g_strcmp0(action, kDefaultAction) == 0) {
        // Running from a copy matters because a new notification can reach `watch_clicks`, and
        // changing `clicks_` there would invalidate `click`.
        auto run = click->second;  // the action may show another notification
        run();
      }
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // The close reason is unused. Erasing an id that is not watched does nothing.
      self->clicks_.erase(id);
    }
  });
}

Result<void> GioOpener::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return fail(take_message(error));
  return {};
}

// Panels are tried in order. The first program found on PATH is started, and if that launch fails
// its error is returned without trying the next one. For example, without gnome-control-center but
// with systemsettings, this runs "systemsettings kcm_notifications".
Result<void> NotificationSettingsLauncher::open_notification_settings() {
  // The panels of the two desktops that have one, in the order they are likely to be found.
  static const char* const kPanels[][3] = {
      {"gnome-control-center", "notifications", nullptr},
      {"systemsettings", "kcm_notifications", nullptr},
  };
  for (const auto& panel : kPanels) {
    char* path = g_find_program_in_path(panel[0]);
    if (!path) continue;
    // `argv[0]` is the full path found, since the spawn flags do not search PATH.
    const char* argv[] = {path, panel[1], nullptr};
    GError* error = nullptr;
    const bool ok = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  nullptr, &error);
    g_free(path);
    if (ok) return {};
    return fail(take_message(error));
  }
  return opener_.open_url("x-apple.systempreferences:com.apple.Notifications-Settings.extension");
}

// With no count, the badge is hidden: count 0 and count-visible false. With 5, it sends 5 and
// true. A null destination broadcasts the Update signal.
Result<void> LauncherBadge::set_count(std::optional<std::int64_t> count) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus(&error);
  if (!bus) return fail(take_message(error));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  const bool ok = g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/tavrin",
                                                "com.canonical.Unity.LauncherEntry", "Update",
                                                g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &error);
  // The flush writes the signal out before this function drops its bus reference.
  if (ok) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!ok) return fail(take_message(error));
  return {};
}

// ShowItems is called synchronously with an empty startup id, and it fails after
// `kNotifyTimeoutMs` without an answer.
Result<void> DbusFileManager::show_items(const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus(&error);
  if (!bus) return fail(take_message(error));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kNotifyTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(take_message(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace tavrin::gtk
