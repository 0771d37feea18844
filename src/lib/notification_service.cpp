/*
 * Serves the notification service's page commands and supplies the page-side shim that calls them.
 * handle_command picks the command by name: permission questions answer at once with true or
 * "granted", listings with an empty array, and cancel after checking only that "notifications" is
 * an array. notify and show read the arguments through read_web_notification and answer later,
 * from the notifier's callback. The shim keeps the page's permission in a closure variable that
 * queryPermission and requestPermission update, and the Notification constructor reads it to
 * decide whether to call notify at all.
 */
#include "lib/notification_service.h"

#include "lib/addresses.h"
#include "lib/core_services.h"
#include "lib/notifications.h"
#include "support/json_describe.h"

namespace tavrin {

namespace {

using nlohmann::json;
using platform::App;
using platform::PageCall;

// The desktop has no per-site permission: whoever the authority lets ask is granted.
constexpr std::string_view kGranted = "granted";

// An absent member and an explicit null both give an empty string, so "body" left out and "body":
// null mean the same. A failed lookup passes its own error through, and a non-string is reported
// under `key`.
Result<std::string> read_optional_text(const PageCall& call, std::string_view command, std::string_view key) {
  auto value = optional_argument(call, command, key);
  if (!value) return fail(value.error());
  if (!*value || (*value)->is_null()) return std::string();
  auto text = read_string(**value);
  if (!text) return fail(invalid_args(key, command, text.error()));
  return text;
}

// Answers when the notification service has taken the notification (or refused it).
void show(App& app, const PageCall& call, std::string_view command) {
  auto notification = read_web_notification(call, command);
  // A bad argument is answered here and now; on success nothing is answered before the notifier
  // replies.
  if (!notification) return answer(call, fail(notification.error()));
  // The click handler holds `app` by reference, so it relies on the App living as long as the
  // notifier may call it.
  notification->clicked = [&app] { focus_main(app); };
  // Only the reply handle is captured, not the call, because the answer may come after
  // handle_command has returned.
  app.notifier().show(*notification, [reply = call.reply](Result<void> shown) {
    if (shown) reply->resolve(nullptr);
    else reply->reject(shown.error());
  });
}

Result<json> cancel(const PageCall& call, std::string_view command) {
  // Nothing is ever scheduled for later, so there is never a pending notification to cancel.
  auto ids = required_argument(call, command, "notifications");
  if (!ids) return fail(ids.error());
  if (!(*ids)->is_array()) return fail(invalid_args("notifications", command, invalid_type(**ids, "a sequence")));
  return json(nullptr);
}

}  // namespace

// Reads title, then body, then silent, and stops at the first error. {"title":"Hi","silent":true}
// gives title "Hi", body "" and no sound; {"title":"Hi"} gets kNotificationSound.
Result<platform::Notification> read_web_notification(const PageCall& call, std::string_view command) {
  platform::Notification notification;
  auto title = required_argument(call, command, "title");
  if (!title) return fail(title.error());
  auto title_text = read_string(**title);
  if (!title_text) return fail(invalid_args("title", command, title_text.error()));
  notification.title = std::move(*title_text);

  auto body = read_optional_text(call, command, "body");
  if (!body) return fail(body.error());
  notification.body = std::move(*body);

  auto silent = optional_argument(call, command, "silent");
  if (!silent) return fail(silent.error());
  bool quiet = false;
  // A null "silent" counts as absent, and a non-boolean is an error reported under "silent".
  if (*silent && !(*silent)->is_null()) {
    auto flag = read_bool(**silent);
    if (!flag) return fail(invalid_args("silent", command, flag.error()));
    quiet = *flag;
  }
  if (!quiet) notification.sound = std::string(kNotificationSound);
  return notification;
}

// Returns false for any name it does not serve, so the command is reported as not found.
bool NotificationService::handle_command(App& app, PageCall& call) {
  const std::string_view command = service_command(call, name());
  Result<json> outcome;
  if (command == "is_permission_granted")
    outcome = json(true);
  else if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
    outcome = json(kGranted);
  else if (command == "notify" || command == "show") {
    // show answers for itself, so this branch returns before the shared answer below.
    show(app, call, command);
    return true;
  } else if (command == "get_active" || command == "get_pending" || command == "list_channels")
    // Shown notifications are not tracked, none is ever scheduled, and the desktop has no channels.
    outcome = json::array();
  else if (command == "cancel")
    outcome = cancel(call, command);
  else
    return false;
  // Every other served branch answers here, exactly once.
  answer(call, outcome);
  return true;
}

// The shim starts at permission 'default' and asks once, when the bridge exists or else at
// DOMContentLoaded. Only 'denied' stops notify, so 'default' still shows. 'show' or 'error' fire
// once notify settles. silent is sent as true only when set truthy, so null plays the sound. close
// sends nothing to the service: it fires 'close' later, once per instance, tracked through the
// WeakSet. Errors from page handlers are rethrown from a timeout so they surface without breaking
// dispatch.
std::string notification_shim_script() {
  return R"JS((function () {
'use strict';
var BRIDGE = '__TAVRIN_BRIDGE__';
var P = Promise;
var permission = 'default';
var closed = new WeakSet();

function call(command, args) {
  try {
    var bridge = window[BRIDGE];
    if (!bridge || typeof bridge.invoke !== 'function') return P.reject(new Error('page bridge unavailable'));
    return P.resolve(bridge.invoke(command, args));
  } catch (failure) {
    return P.reject(failure);
  }
}

function report(failure) {
  setTimeout(function () { throw failure; }, 0);
}

function fire(target, type) {
  var event = new Event(type);
  var handler = target['on' + type];
  if (typeof handler === 'function') {
    try { handler.call(target, event); } catch (failure) { report(failure); }
  }
  target.dispatchEvent(event);
}

// A refused or failed question leaves the page without notifications, never with an error.
function queryPermission() {
  return call('plugin:notification|is_permission_granted', {}).then(function (granted) {
    permission = granted === true ? 'granted' : 'default';
    return permission;
  }, function () {
    permission = 'denied';
    return permission;
  });
}

function requestPermission(callback) {
  var asked = call('plugin:notification|request_permission', {}).then(function (state) {
    permission = state === 'granted' || state === 'denied' ? state : 'default';
    return permission;
  }, function () {
    permission = 'denied';
    return permission;
  });
  if (typeof callback === 'function') {
    asked.then(function (state) {
      try { callback(state); } catch (failure) { report(failure); }
    });
  }
  return asked;
}

class Notification extends EventTarget {
  constructor(title, options) {
    if (arguments.length < 1) {
      throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
    }
    if (options !== undefined && options !== null && typeof options !== 'object' && typeof options !== 'function') {
      throw new TypeError("Failed to construct 'Notification': options must be an object.");
    }
    super();
    var o = options == null ? {} : options;
    var fields = {
      title: String(title),
      body: o.body === undefined ? '' : String(o.body),
      tag: o.tag === undefined ? '' : String(o.tag),
      icon: o.icon === undefined ? '' : String(o.icon),
      dir: o.dir === undefined ? 'auto' : String(o.dir),
      lang: o.lang === undefined ? '' : String(o.lang),
      data: o.data === undefined ? null : o.data,
      silent: o.silent === undefined || o.silent === null ? null : Boolean(o.silent),
      requireInteraction: Boolean(o.requireInteraction),
      timestamp: typeof o.timestamp === 'number' ? o.timestamp : Date.now(),
    };
    for (var name in fields) {
      Object.defineProperty(this, name, { value: fields[name], enumerable: true });
    }
    this.onclick = null;
    this.onshow = null;
    this.onerror = null;
    this.onclose = null;
    var self = this;
    var shown = permission === 'denied'
      ? P.reject(new Error('notifications are not allowed here'))
      : call('plugin:notification|notify', { title: fields.title, body: fields.body, silent: fields.silent === true });
    shown.then(function () { fire(self, 'show'); }, function () { fire(self, 'error'); });
  }

  close() {
    if (closed.has(this)) return;
    closed.add(this);
    var self = this;
    setTimeout(function () { fire(self, 'close'); }, 0);
  }

  static get permission() { return permission; }
  static get maxActions() { return 0; }
  static requestPermission(callback) { return requestPermission(callback); }
}

try {
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
} catch (failure) {
  try { window.Notification = Notification; } catch (ignored) {}
}

if (window[BRIDGE]) queryPermission();
else document.addEventListener('DOMContentLoaded', function () { queryPermission(); }, { once: true });
})();
)JS";
}

}  // namespace tavrin
