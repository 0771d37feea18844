#include "lib/command_args.h"
#include "lib/commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/addresses.h"
#include "lib/notifications.h"
#include "support/json_describe.h"
#include "updater/install_ready.h"
#include "updater/pill_info.h"
#include "updater/updater_state.h"

namespace tavrin {

namespace {

using nlohmann::json;
using platform::App;
using platform::PageCall;

// What a command takes, in the order it is read. "window" and "app" come from the shell;
// the others are members of the page's argument object.
enum class Arg { Window, App, Payload, Count };
enum class Guard { None, Main, Pill };

struct Args {
  std::shared_ptr<platform::Window> window;
  DesktopNotification payload;
  std::uint32_t count = 0;
  // Work that answers later takes the answer slot and sets `answers_later`.
  std::shared_ptr<platform::CallReply> reply;
  bool answers_later = false;
};

using Work = Result<json> (*)(App&, Args&);

struct Command {
  std::string_view name;
  std::array<std::optional<Arg>, 3> args;
  Guard guard;
  bool in_task;  // answered later, from a task of the runtime
  Work work;
};

constexpr std::uint32_t kBadgeMax = 999;

Result<json> open_app(App& app, Args&) {
  auto main = app.window(kMainWindow);
  if (!main) return fail("Fenêtre principale introuvable.");
  // The start page calling this is already in window "main": load only, no show or focus.
  if (auto loaded = main->webview().navigate(app_url(kFallbackPath)); !loaded) return fail(loaded.error());
  return nullptr;
}

Result<json> notify(App& app, Args& args) {
  // The page is answered when the desktop's notification service has replied.
  args.answers_later = true;
  notify_desktop(app, args.window, args.payload, [reply = args.reply](Result<void> shown) {
    if (shown) reply->resolve(nullptr);
    else reply->reject(shown.error());
  });
  return nullptr;
}

Result<json> set_dock_badge(App&, Args& args) {
  std::optional<std::int64_t> badge;
  if (args.count != 0) badge = std::min(args.count, kBadgeMax);
  if (auto set = args.window->set_badge_count(badge); !set) return fail(set.error());
  return nullptr;
}

Result<json> open_notification_settings(App& app, Args&) {
  if (auto opened = app.settings_launcher().open_notification_settings(); !opened) return fail(opened.error());
  return nullptr;
}

Result<json> get_pending_update(App& app, Args& args) {
  // A dismissed update is still reported: the page asked for it explicitly.
  auto ready = current_pill_info(app);
  if (!ready) return nullptr;
  // Answered through the slot itself: a json value would sort the members, "notes" first.
  args.answers_later = true;
  args.reply->resolve(pill_info_json(ready->first));
  return nullptr;
}

Result<json> dismiss_update_pill(App& app, Args& args) {
  // Only the flag is set under the lock; the window is closed after it is released.
  if (const auto state = app.state<UpdaterState>())
    state->with_pending([](std::optional<ReadyUpdate>& pending) {
      if (pending) pending->dismissed = true;
    });
  // The close goes through the event loop, after this call has been answered.
  app.run_on_main([window = args.window] { (void)window->close(); });
  return nullptr;
}

Result<json> open_update_notes(App& app, Args&) {
  focus_main(app, "/nouveautes");
  return nullptr;
}

Result<json> install_pending_update(App& app, Args& args) {
  // Already on a task of the runtime; the answer comes when the install has ended, or never
  // when the application restarts.
  args.answers_later = true;
  install_ready_update(app, *args.window, [reply = args.reply](Result<void> installed) {
    if (installed) reply->resolve(nullptr);
    else reply->reject(installed.error());
  });
  return nullptr;
}

// Looked up by exact name; std::string_view equality compares lengths before bytes.
constexpr std::array kCommands{
    Command{"open_app", {Arg::App}, Guard::None, false, open_app},
    Command{"notify_desktop", {Arg::Window, Arg::App, Arg::Payload}, Guard::Main, false, notify},
    Command{"set_dock_badge", {Arg::Window, Arg::Count}, Guard::Main, false, set_dock_badge},
    Command{"open_notification_settings", {Arg::Window, Arg::App}, Guard::Main, false, open_notification_settings},
    Command{"get_pending_update", {Arg::Window, Arg::App}, Guard::Pill, false, get_pending_update},
    Command{"dismiss_update_pill", {Arg::Window, Arg::App}, Guard::Pill, false, dismiss_update_pill},
    Command{"open_update_notes", {Arg::Window, Arg::App}, Guard::Pill, false, open_update_notes},
    Command{"install_pending_update", {Arg::Window, Arg::App}, Guard::Pill, true, install_pending_update},
};

// The member `key` of the page's argument object, or the reason it cannot be had.
Result<const json*> keyed_argument(const PageCall& call, std::string_view key) {
  const std::string name(key);
  if (std::holds_alternative<platform::Bytes>(call.arguments))
    return fail("command " + call.command + " expected a value for key " + name +
                " but the IPC call used a bytes payload");
  const json& arguments = std::get<json>(call.arguments);
  if (arguments.is_object())
    if (auto it = arguments.find(name); it != arguments.end()) return &*it;
  return fail("command " + call.command + " missing required key " + name);
}

Result<void> read_argument(Arg arg, const PageCall& call, Args& out) {
  switch (arg) {
    case Arg::App:
      return {};
    case Arg::Window:
      // Each window holds exactly one web view, so only a call without a window can fail.
      if (!call.window) return fail(invalid_args("window", call.command, "the calling web view has no window"));
      out.window = call.window;
      return {};
    case Arg::Payload: {
      auto value = keyed_argument(call, "payload");
      if (!value) return fail(invalid_args("payload", call.command, value.error()));
      auto record = read_desktop_notification(**value);
      if (!record) return fail(invalid_args("payload", call.command, record.error()));
      out.payload = std::move(*record);
      return {};
    }
    case Arg::Count: {
      auto value = keyed_argument(call, "count");
      if (!value) return fail(invalid_args("count", call.command, value.error()));
      auto count = read_u32(**value);
      if (!count) return fail(invalid_args("count", call.command, count.error()));
      out.count = *count;
      return {};
    }
  }
  return {};
}

// The outcome to answer, or nothing when the work answers later itself.
std::optional<Result<json>> run(const Command& command, App& app, const PageCall& call) {
  // Every argument is read before the guard, so a bad argument wins over a wrong window.
  Args args;
  args.reply = call.reply;
  for (const auto& arg : command.args)
    if (arg)
      if (auto read = read_argument(*arg, call, args); !read) return fail(read.error());
  switch (command.guard) {
    case Guard::None:
      break;
    case Guard::Main:
      if (auto ok = ensure_main_caller(*args.window); !ok) return fail(ok.error());
      break;
    case Guard::Pill:
      if (auto ok = ensure_pill_caller(*args.window); !ok) return fail(ok.error());
      break;
  }
  auto outcome = command.work(app, args);
  if (args.answers_later) return std::nullopt;
  return outcome;
}

}  // namespace

Result<void> ensure_main_caller(const platform::Window& caller) {
  if (caller.label() != kMainWindow) return fail("Commande réservée à la fenêtre principale.");
  return {};
}

bool dispatch_command(App& app, PageCall& call) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [&](const Command& c) { return c.name == call.command; });
  if (it == kCommands.end()) return false;
  const Command& command = *it;
  if (command.in_task) {
    app.runtime().spawn([&app, &command, call = call] {
      if (auto outcome = run(command, app, call)) answer(call, *outcome);
    });
    return true;
  }
  if (auto outcome = run(command, app, call)) answer(call, *outcome);
  return true;
}

}  // namespace tavrin
