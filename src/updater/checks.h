#pragma once
// Update checks, in the background and on request, with the tray item's feedback.
//
// Threading: every function returns at once; the checks run on the runtime's blocking pool
// (they wait for the network, hash the package and wait for the main thread to apply tray
// texts). Only show_pill is posted to the main thread.
#include "platform/app.h"

namespace tavrin {

inline constexpr auto kFirstCheckDelay = std::chrono::seconds(6);
inline constexpr auto kCheckInterval = std::chrono::seconds(1800);  // from the end of each check
inline constexpr auto kTrayResetDelay = std::chrono::seconds(4);

inline constexpr char kTrayIdleText[] = "Vérifier les mises à jour";

// The first check 6 s from now, then 1800 s after the end of each check, for the life of the
// process.
void start_background_checks(platform::App& app);

// One check, manual or not, on its own task.
void spawn_check(platform::App& app, bool manual);

// One check to its end: ask the update host, reuse the ready update when the same version is
// offered, otherwise download and verify the package and keep it; then tell the tray item
// and have the pill shown. A check that finds another one running does nothing.
void run_check(platform::App& app, bool manual);

// Restores the idle text 4 s from now unless an update is ready by then.
void reset_tray_label_later(platform::App& app);

}  // namespace tavrin
