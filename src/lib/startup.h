#pragma once
// The road from the process entry to the running event loop.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "platform/shell.h"

namespace tavrin {

// Closed standard streams are reopened on /dev/null, SIGPIPE is ignored and an escaping
// exception or std::terminate ends the process through fatal_exit. The process keeps its own
// name: on Linux the main thread's name is what ps, top and pgrep show. Aborts when a stream
// cannot be reopened.
void prepare_process();

// The last resort for a failure nothing can recover from: writes a fatal report naming the
// calling thread ("main" for the main thread) and `message` to standard error, then ends the
// process at once with status 101, without running exit handlers or destructors that other
// threads may still be using. Callable from any thread, also from C callbacks that must not
// let an exception through.
[[noreturn]] void fatal_exit(std::string_view message) noexcept;

// How the process ends when start-up fails: the message on standard error, then the status.
struct StartupFailure {
  int status = 101;
  std::string report;  // complete text written to standard error
};

// Everything `run` needs from outside, so tests can drive it without a display.
struct StartupEnv {
  platform::Platform& platform;
  std::vector<std::string> args;  // the process's own command line
  // Builds the application context; by default on a thread with an 8 MiB stack.
  std::function<Result<AppContext>(AssetRegistry)> build_context;
};

// Runs the program: returns the exit status the process must end with (0 after a quit
// or a hand-over to the running instance; 101 with a report on a start-up failure).
int run(StartupEnv env);

// Runs `job` on a new thread with the given stack size and waits for it. The error says why the
// thread could not be made.
Result<Result<AppContext>> run_on_context_thread(std::function<Result<AppContext>()> job, std::size_t stack_size);

}  // namespace tavrin
