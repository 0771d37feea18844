#include "updater/pill.h"

#include <optional>
#include <string>

#include "lib/addresses.h"
#include "platform/names.h"
#include "support/url.h"
#include "updater/pill_info.h"
#include "updater/pill_window.h"
#include "updater/updater_state.h"

namespace tavrin {

namespace {

// What the pill should show, or nothing; the only part of show_pill that holds the lock of
// `pending`, and it makes no window call.
std::optional<UpdatePillInfo> pill_to_show(UpdaterState& state, bool force) {
  return state.with_pending([force](std::optional<ReadyUpdate>& pending) -> std::optional<UpdatePillInfo> {
    if (!pending) return std::nullopt;
    // Asking for the pill explicitly (tray, manual check) takes back an earlier dismissal,
    // even when "main" then turns out not to be shown.
    if (force) pending->dismissed = false;
    else if (pending->dismissed) return std::nullopt;
    return UpdatePillInfo{pending->version, pending->notes};
  });
}

// The pill goes over "main"; nothing is offered over a hidden or minimised main window. A
// minimised query that fails does not hold the pill back.
bool main_is_shown(platform::App& app) {
  const auto main = app.window(kMainWindow);
  if (!main) return false;
  const auto visible = main->is_visible();
  if (!visible || !*visible) return false;
  const auto minimized = main->is_minimized();
  return !(minimized && *minimized);
}

}  // namespace

void show_pill(platform::App& app, bool force) {
  const auto state = app.state<UpdaterState>();
  if (!state) return;
  const auto info = pill_to_show(*state, force);
  if (!info) return;
  if (!main_is_shown(app)) return;

  if (const auto pill = app.window(kPillWindow)) {
    // The page starts over with the current version and notes every time it is offered.
    const auto address = Url::parse(std::string(platform::names::kAppOrigin) + "/" + pill_url(*info));
    if (address) (void)pill->webview().navigate(*address);
    position_pill(app);
    (void)pill->show();
    return;
  }
  auto built = app.create_window(pill_window_spec(*info));
  if (!built) return;  // the next offer tries again
  (*built)->on_event([&app](const platform::WindowEvent& event) { on_pill_window_event(app, event); });
  position_pill(app);
  (void)(*built)->show();
}

}  // namespace tavrin
