/*
 * Prepares the process and runs it. prepare_process fixes the standard streams, SIGPIPE and the
 * terminate handler. run builds the application context on a thread with a large stack and joins
 * it, then builds and runs the platform shell. Each start-up failure becomes a fatal report on
 * standard error and status 101. fatal_exit and on_terminate write with raw write calls and leave
 * through _exit.
 */
#include "lib/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "lib/commands.h"
#include "lib/services.h"
#include "lib/setup.h"

namespace tavrin {
namespace {

constexpr unsigned long long kActivityOptions = 0xEFFFFF;
constexpr char kActivityReason[] = "Keep Tavrin desktop webview responsive and realtime alerts active";
constexpr char kContextThreadName[] = "app-context";  // at most 15 bytes: the kernel's limit
constexpr char kContextFailure[] = "building the application context failed";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared with the new thread: the thread fills result, and the join orders that write before the
// caller reads it.
struct ThreadJob {
  std::function<Result<AppContext>()> job;
  std::optional<Result<AppContext>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  job->result.emplace(job->job());
  return nullptr;
}

constexpr std::string_view kReportStart = "fatal error in thread '";
constexpr std::string_view kReportMiddle = "': ";

// Plain write(2) calls: no allocation and no stream lock, which a failing thread may hold.
void write_all(std::string_view text) noexcept {
  // Loops because write may take only part of the text; EINTR retries, and any other error or a
  // zero-byte write gives up quietly, as there is nowhere else to report.
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Rethrows the pending exception only to read its message. Every inner path ends in fatal_exit, so
// the outer catch only swallows a failure while building the message, and the plain report
// follows.
[[noreturn]] void on_terminate() noexcept {
  // Describing the exception may itself fail (no memory); the report then says less.
  try {
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& error) {
        fatal_exit(std::string("uncaught exception: ") + error.what());
      } catch (...) {
        fatal_exit("uncaught exception of an unknown type");
      }
    }
  } catch (...) {
  }
  fatal_exit("terminate called");
}

std::string fatal_report(std::string_view thread, std::string_view message) {
  std::string report(kReportStart);
  report.append(thread).append(kReportMiddle).append(message).append("\n");
  return report;
}

}  // namespace

void fatal_exit(std::string_view message) noexcept {
  // The main thread keeps the process's name for ps and pgrep; reports call it "main".
  char name[16] = "main";
  // The main thread is the one whose thread id equals the process id. Another thread whose name
  // cannot be read is reported as "?".
  if (::syscall(SYS_gettid) != ::getpid() && pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
    std::strcpy(name, "?");
  }
  write_all(kReportStart);
  write_all(name);
  write_all(kReportMiddle);
  write_all(message);
  write_all("\n");
  ::_exit(101);
}

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that fcntl reports as closed (EBADF) is reopened; an open one, or any
    // other error, is left alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is the closed one.
    const int opened = open("/dev/null", O_RDWR);
    // Any other result, including -1 on failure, would leave that stream closed, so the process
    // aborts.
    if (opened != fd) std::abort();
  }
  // Writes to a closed pipe or socket then fail with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
}

Result<Result<AppContext>> run_on_context_thread(std::function<Result<AppContext>()> job, std::size_t stack_size) {
  ThreadJob state{std::move(job), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  // The thread is created only when the stack size was accepted, so rc carries whichever call
  // failed.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &state);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string("Os { code: ") + std::to_string(rc) + ", message: \"" + std::strerror(rc) + "\" }");
  pthread_join(thread, nullptr);
  return std::move(*state.result);
}

int run(StartupEnv env) {
  auto& platform = env.platform;
  platform.set_user_default("WebAutomaticTextReplacementEnabled", false);
  // Held, never released: the activity lasts as long as the process.
  static std::shared_ptr<void> activity;
  activity = platform.begin_activity(kActivityOptions, kActivityReason);

  platform::ShellConfig config;
  config.services = make_services(env.args);
  config.page_scripts = service_page_scripts();
  config.command_handler = dispatch_command;
  config.setup = setup_app;

  AssetRegistry assets = embedded_assets();
  auto build = env.build_context ? env.build_context : [](AssetRegistry a) { return build_app_context(std::move(a)); };
  // assets is captured by reference and moved inside the job; this relies on the join, which keeps
  // run's frame alive for the whole job.
  auto outcome = run_on_context_thread([&] { return build(std::move(assets)); }, kContextStack);
  // Outer failure: the thread was never created. Inner failure: the build itself returned an
  // error.
  if (!outcome) {
    std::cerr << fatal_report("main", "unable to create thread with 8MiB stack: " + outcome.error()) << std::flush;
    return 101;
  }
  if (!*outcome) {
    std::cerr << fatal_report(kContextThreadName, outcome->error()) << kContextFailure << "\n" << std::flush;
    return 101;
  }
  AppContext context = std::move(**outcome);

  if (auto built = platform.build(shell_context(context), std::move(config)); !built) {
    std::cerr << fatal_report("main", "démarrage de l'application Tavrin: " + built.error()) << std::flush;
    return 101;
  }
  auto status = platform.run();
  if (!status) {
    std::cerr << fatal_report("main", "Failed to setup app: error encountered during setup hook: " + status.error())
              << std::flush;
    return 101;
  }
  return *status;
}

}  // namespace tavrin
