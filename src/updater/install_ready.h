#pragma once
// Installing the ready update at the user's request, then relaunching the application.
//
// Threading: install_ready_update is called from a task of the runtime, never the main thread.
// It returns once the install job is on the runtime's blocking pool; no runtime thread waits
// for that job: its end is carried on by a new task. The administrator prompt that the job
// may need is shown on the main thread, which therefore must not wait for the install.
#include <functional>

#include "platform/app.h"
#include "platform/window.h"
#include "support/result.h"

namespace tavrin {

// Takes the ready update out of the update state and installs it over the bundle. `answer`
// is called at most once: with the error text, with success (nothing was installable), or
// never, when the install succeeded and the application restarts.
//
// The install reaches the real system (temporary folder, renames), unless the application
// keeps an InstallEnv (tests do); the administrator step is the shell's prompt unless that
// InstallEnv names another.
void install_ready_update(platform::App& app, const platform::Window& caller,
                          std::function<void(Result<void>)> answer);

// At start, on the blocking pool: removes what an install killed in an earlier run left beside
// the running bundle or in the temporary folder (nothing when the program is not in a bundle).
void remove_leftovers_of_killed_install(platform::App& app);

}  // namespace tavrin
