/*
 * Runs update checks on the runtime's blocking pool and reports them through the tray text.
 * background_round waits, runs one check, and schedules the next round only when that check ends,
 * so background rounds follow one another while an UpdaterState exists. run_check lets one check
 * at a time through its checking flag. find_update asks the update host, reuses the ready update
 * or downloads a new one into the state's pending slot. The outcome then sets the tray text and,
 * when an update is ready, posts show_pill to the main thread.
 */
#include "updater/checks.h"

#include <exception>
#include <variant>

#include "updater/pill.h"
#include "updater/pill_info.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

// Only the kind of outcome and a ready version are kept.
struct Failed {};
struct NoUpdate {};
struct Ready {
  std::string version;
};
using Outcome = std::variant<Failed, NoUpdate, Ready>;

void background_round(platform::App& app, std::chrono::milliseconds delay) {
  auto state = app.state<UpdaterState>();
  // Without an UpdaterState nothing is scheduled, which ends the chain of rounds.
  if (!state) return;
  // app is captured by reference, so it must outlive every timer and task scheduled here.
  state->clock().after(app, delay, [&app] {
    app.runtime().spawn_blocking([&app] {
      run_check(app, false);
      background_round(app, kCheckInterval);
    });
  });
}

// Steps that may fail; a failure's text goes nowhere, so only the outcome is kept.
Outcome find_update(platform::App& app, UpdaterState& state) {
  const auto config = app.state<UpdaterConfig>();
  if (!config) return Failed{};
  auto updater = Updater::create(*config);
  if (!updater) return Failed{};
  auto offered = updater->check();
  if (!offered) return Failed{};
  if (!*offered) return NoUpdate{};
  AvailableUpdate& update = **offered;

  // The same version is ready already: no download, and the ready update stays as it is.
  if (const auto ready = current_pill_info(app); ready && ready->first.version == update.version) {
    return Ready{update.version};
  }
  std::string notes = update.notes.value_or("");
  auto bytes = update.download();
  if (!bytes) return Failed{};
  std::string version = update.version;
  state.with_pending([&](std::optional<ReadyUpdate>& pending) {
    pending = ReadyUpdate{version, std::move(notes), std::move(update), std::move(*bytes), false};
  });
  return Ready{std::move(version)};
}

}  // namespace

void start_background_checks(platform::App& app) { background_round(app, kFirstCheckDelay); }

void spawn_check(platform::App& app, bool manual) {
  app.runtime().spawn_blocking([&app, manual] { run_check(app, manual); });
}

void run_check(platform::App& app, bool manual) {
  const auto state = app.state<UpdaterState>();
  if (!state) return;
  // exchange returns the earlier value. A true value means another check is running, and this one
  // leaves without touching the tray.
  if (state->checking.exchange(true)) return;
  if (manual) state->set_tray_text("Recherche de mise à jour…");

  Outcome outcome = Failed{};
  try {
    outcome = find_update(app, *state);
  } catch (const std::exception&) {
    // Out of memory for a package, mostly: an ordinary failure, and the next check may work.
    outcome = Failed{};
  }
  state->checking.store(false);

  if (std::holds_alternative<Failed>(outcome)) {
    // Background failures and up-to-date results change nothing the user sees.
    if (!manual) return;
    state->set_tray_text("Vérification impossible");
    reset_tray_label_later(app);
  } else if (std::holds_alternative<NoUpdate>(outcome)) {
    if (!manual) return;
    const auto config = app.state<UpdaterConfig>();
    state->set_tray_text("Tavrin " + (config ? config->current_version.to_string() : std::string()) + " est à jour");
    reset_tray_label_later(app);
  } else {
    state->set_tray_text("Mettre à jour vers " + std::get<Ready>(outcome).version + "…");
    app.run_on_main([&app, manual] { show_pill(app, manual); });
  }
}

void reset_tray_label_later(platform::App& app) {
  const auto state = app.state<UpdaterState>();
  if (!state) return;
  // Whether an update is ready is judged when the timer fires, not when it is scheduled.
  state->clock().after(app, kTrayResetDelay, [&app] {
    app.runtime().spawn_blocking([&app] {
      const auto state = app.state<UpdaterState>();
      if (state && !current_pill_info(app)) state->set_tray_text(kTrayIdleText);
    });
  });
}

}  // namespace tavrin
