/*
 * Captures how the running process was started and starts it again in a new session.
 * current_launch reads the executable path and the arguments after the program name from /proc;
 * start_detached spawns that Launch with the current environment and does not wait for it.
 */
#include "platform/relaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>

// Passed to posix_spawn so the new process gets this process's environment.
extern char** environ;

namespace tavrin::platform {

Result<Launch> current_launch() {
  char path[PATH_MAX];
  // One byte is left spare in the buffer; readlink writes no terminating NUL, so the returned
  // length builds the string.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return Failure("cannot read the executable's path: " + std::generic_category().message(errno));
  Launch launch{std::string(path, static_cast<std::size_t>(n)), {}};
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // NUL-separated and NUL-terminated; the first is the program name.
  std::size_t start = all.find('\0');
  // For "prog\0a\0b\0" this yields "a" and "b", stopping when the last NUL ends the data; an
  // unreadable file gives no arguments.
  while (start != std::string::npos && start + 1 < all.size()) {
    const std::size_t end = all.find('\0', start + 1);
    launch.args.push_back(all.substr(start + 1, end - start - 1));
    start = end;
  }
  return launch;
}

Result<void> start_detached(const Launch& launch) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.executable.c_str()));
  for (const auto& arg : launch.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets its own session, so it is not tied to this process's session or process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, launch.executable.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code rather than setting errno.
  if (err != 0) return Failure(launch.executable + ": " + std::generic_category().message(err));
  return {};
}

}  // namespace tavrin::platform
