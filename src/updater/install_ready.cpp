#include "updater/install_ready.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "updater/bundle.h"
#include "updater/install.h"
#include "updater/pill_info.h"
#include "updater/pill_window.h"
#include "updater/updater_state.h"

namespace tavrin {
namespace {

using Answer = std::function<void(Result<void>)>;

// How the install job ended. A failed install hands the update and its package back, so that
// nothing is lost and the user can try again.
struct JobOutcome {
  enum class Kind { Installed, Failed, Broken } kind = Kind::Broken;
  std::string message;
  std::optional<AvailableUpdate> update;
  PackageBytes bytes;
};

InstallEnv install_env(platform::App& app) {
  const auto kept = app.state<InstallEnv>();
  if (kept && kept->admin_swap) return *kept;
  InstallEnv env = kept ? *kept : system_install_env();
  // Called on the install job's worker; the prompt lives on the main thread, which keeps
  // running while the user answers.
  env.admin_swap = [&app](const SwapPaths& paths) -> Result<void> {
    auto outcome = std::make_shared<std::promise<Result<void>>>();
    // Only the prompt's callback holds the promise: dropped unanswered, it breaks the wait.
    auto answered = outcome->get_future();
    app.admin_prompt().run_swap_step(swap_step_arguments(paths),
                                     [outcome = std::move(outcome)](Result<void> done) {
                                       outcome->set_value(std::move(done));
                                     });
    try {
      return answered.get();
    } catch (const std::future_error&) {
      // The shell let the prompt go unanswered: it is ending, and the step never ran.
      return fail("the administrator prompt ended without an answer");
    }
  };
  return env;
}

JobOutcome run_install(platform::App& app, AvailableUpdate update, PackageBytes bytes) {
  JobOutcome outcome;
  try {
    auto installed = update.install(*bytes, install_env(app));
    if (installed) {
      outcome.kind = JobOutcome::Kind::Installed;
    } else {
      outcome.kind = JobOutcome::Kind::Failed;
      outcome.message = std::move(installed.error());
      outcome.update = std::move(update);
      outcome.bytes = std::move(bytes);
    }
  } catch (const std::exception& error) {
    // The job did not complete: what it held is gone with it.
    outcome.message = std::string("the install job failed: ") + error.what();
  } catch (...) {
    outcome.message = "the install job failed";
  }
  return outcome;
}

void after_install(platform::App& app, std::string version, std::string notes, JobOutcome outcome, Answer answer) {
  // The pill only says that it failed; why is told here, where a user or a report finds it.
  if (outcome.kind != JobOutcome::Kind::Installed)
    std::fprintf(stderr, "tavrin-desktop: the update could not be installed: %s\n", outcome.message.c_str());
  switch (outcome.kind) {
    case JobOutcome::Kind::Broken:
      // `pending` stays empty; the next check downloads the update again.
      return answer(fail(std::move(outcome.message)));
    case JobOutcome::Kind::Failed: {
      ReadyUpdate again{std::move(version), std::move(notes), std::move(outcome.update), std::move(outcome.bytes),
                        false};
      // Whatever a check stored meanwhile gives way to the update the user asked for.
      if (const auto state = app.state<UpdaterState>())
        state->with_pending([&](std::optional<ReadyUpdate>& pending) { pending = std::move(again); });
      return answer(fail(std::move(outcome.message)));
    }
    case JobOutcome::Kind::Installed:
      // The page is never answered: the process ends through its exit handling and relaunches.
      // Its call is let go on the main thread once the end has been asked for, so what the shell
      // holds for it is released there while the loop still runs (after the loop, it could only
      // be left to the process's end).
      app.run_on_main([&app, answer = std::move(answer)]() mutable {
        app.restart();
        answer = nullptr;
      });
      return;
  }
}

}  // namespace

void install_ready_update(platform::App& app, const platform::Window& caller, Answer answer) {
  if (auto allowed = ensure_pill_caller(caller); !allowed) return answer(fail(allowed.error()));
  const auto state = app.state<UpdaterState>();
  if (!state) return answer(fail("État de mise à jour indisponible."));
  auto taken = state->with_pending([](std::optional<ReadyUpdate>& pending) { return std::exchange(pending, std::nullopt); });
  if (!taken) return answer(fail("Aucune mise à jour prête."));
  if (!taken->update || !taken->bytes) {
    taken.reset();
    hide_pill(app);
    return answer({});
  }

  // The job runs on the blocking pool; its end starts a new task, so no thread of the runtime's
  // task pool waits for it.
  app.runtime().spawn_blocking([&app, version = std::move(taken->version), notes = std::move(taken->notes),
                                update = std::move(*taken->update), bytes = std::move(taken->bytes),
                                answer = std::move(answer)]() mutable {
    auto outcome = run_install(app, std::move(update), std::move(bytes));
    app.runtime().spawn([&app, version = std::move(version), notes = std::move(notes),
                         outcome = std::move(outcome), answer = std::move(answer)]() mutable {
      after_install(app, std::move(version), std::move(notes), std::move(outcome), std::move(answer));
    });
  });
}

void remove_leftovers_of_killed_install(platform::App& app) {
  app.runtime().spawn_blocking([] {
    auto executable = running_executable_path();
    if (!executable) return;
    auto bundle = bundle_path_for_executable(*executable);
    if (!bundle || !is_marked_bundle(*bundle)) return;
    const InstallEnv env = system_install_env();
    remove_install_leftovers(*bundle, {env.temp_dir, std::filesystem::path(*bundle).parent_path().string(), env.home_dir});
  });
}

}  // namespace tavrin
