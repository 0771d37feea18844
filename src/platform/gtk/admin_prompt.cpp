// The administrator step through polkit: /usr/bin/pkexec runs our own swap step, which lies
// beside the executable, with the paths as separate arguments. The prompt is asynchronous, so
// the main loop keeps running while the user answers.
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_shell.h"

namespace tavrin::gtk {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// Always the system's pkexec; test builds may name a stand-in that runs the step as root.
const char* pkexec_path() {
#ifdef TAVRIN_TEST_HOOKS
  if (const char* stand_in = std::getenv("TAVRIN_TEST_PKEXEC"); stand_in && *stand_in) return stand_in;
#endif
  return kPkexec;
}
constexpr const char* kSwapStep = "tavrin-bundle-swap";

using Done = std::function<void(Result<void>)>;

// A prompt's process and the caller waiting for its outcome; main thread only.
struct Waiting {
  GSubprocess* process = nullptr;  // until it has ended
  Done done;                       // empty once answered
};

void answer(Waiting& waiting, Result<void> outcome) {
  Done done = std::exchange(waiting.done, nullptr);
  if (!done) return;
  try {
    done(std::move(outcome));
  } catch (...) {
  }
}

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Waiting>> waiting(static_cast<std::shared_ptr<Waiting>*>(data));
  GError* error = nullptr;
  const bool ok = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error);
  Result<void> outcome;
  if (!ok) outcome = Failure(error ? error->message : "the administrator step failed");
  if (error) g_error_free(error);
  (*waiting)->process = nullptr;
  g_object_unref(source);
  answer(**waiting, std::move(outcome));
}

class PkexecPrompt final : public GtkAdminPrompt {
 public:
  PkexecPrompt(GtkApp& app, std::string step) : app_(app), step_(std::move(step)) {}

  void run_swap_step(std::vector<std::string> paths, Done done) override {
    app_.run_on_main([this, step = step_, paths = std::move(paths), done = std::move(done)]() mutable {
      if (step.empty()) return done(Failure("the administrator step is not installed"));
      std::vector<const char*> argv = {pkexec_path(), step.c_str()};
      for (const auto& path : paths) argv.push_back(path.c_str());
      argv.push_back(nullptr);
      GError* error = nullptr;
      GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
      if (!process) {
        std::string text = error ? error->message : "pkexec could not be started";
        if (error) g_error_free(error);
        return done(Failure(std::move(text)));
      }
      auto waiting = std::make_shared<Waiting>(Waiting{process, std::move(done)});
      std::erase_if(open_, [](const std::weak_ptr<Waiting>& w) { return w.expired(); });
      open_.push_back(waiting);
      g_subprocess_wait_check_async(process, nullptr, finished, new std::shared_ptr<Waiting>(std::move(waiting)));
    });
  }

  void end() override {
    // The loop has ended, so no wait above completes any more: the install waiting for an
    // answer would hold the process, and pkexec, left to itself, would outlive it.
    for (const auto& open : open_) {
      const auto waiting = open.lock();
      if (!waiting) continue;
      if (waiting->process) g_subprocess_force_exit(waiting->process);
      answer(*waiting, Failure("the administrator prompt was closed: the program is ending"));
    }
  }

 private:
  GtkApp& app_;
  std::string step_;
  std::vector<std::weak_ptr<Waiting>> open_;  // main thread only
};

}  // namespace

std::unique_ptr<GtkAdminPrompt> make_admin_prompt(GtkApp& app, const std::string& executable) {
  std::string step;
  if (!executable.empty()) step = (std::filesystem::path(executable).parent_path() / kSwapStep).string();
  return std::make_unique<PkexecPrompt>(app, std::move(step));
}

}  // namespace tavrin::gtk
