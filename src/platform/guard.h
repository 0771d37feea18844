#pragma once
// Nothing thrown may cross into C code (GLib, WebKit): unwinding through their frames is
// undefined, and an exception that escapes ends the process without a word. Every callback
// that C code calls runs its work through `guarded`, which turns an escaping exception into the
// process's fatal report on standard error and exit status 101.
#include <exception>
#include <string_view>

namespace tavrin::platform {

// Writes "fatal error in thread '<name>': <message>" to standard error and ends the process
// with status 101, without running exit handlers (other threads may still be running).
[[noreturn]] void fatal_failure(std::string_view message) noexcept;

template <class Work>
auto guarded(Work&& work) noexcept -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    fatal_failure(e.what());
  } catch (...) {
    fatal_failure("an exception of unknown type");
  }
}

}  // namespace tavrin::platform
