#include "platform/guard.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

namespace tavrin::platform {

void fatal_failure(std::string_view message) noexcept {
  char name[16] = "?";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  // Built before writing, and written with one call: no stream state, no lock, no allocation
  // after the report has begun.
  std::string report;
  try {
    report = "fatal error in thread '" + std::string(name) + "': " + std::string(message) + "\n";
  } catch (...) {
    report.clear();
  }
  const char* text = report.empty() ? "fatal error\n" : report.c_str();
  std::size_t left = report.empty() ? 12 : report.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) break;
    text += n;
    left -= std::size_t(n);
  }
  _exit(101);
}

}  // namespace tavrin::platform
