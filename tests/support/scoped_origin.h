#pragma once
// Sets TAVRIN_DESKTOP_ORIGIN (or unsets it) for one test and puts the old value back after.
#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin::testing {

class ScopedOrigin {
 public:
  explicit ScopedOrigin(std::optional<std::string> value) {
    if (const char* old = std::getenv("TAVRIN_DESKTOP_ORIGIN")) saved_ = old;
    set(value);
  }
  ~ScopedOrigin() { set(saved_); }
  ScopedOrigin(const ScopedOrigin&) = delete;
  ScopedOrigin& operator=(const ScopedOrigin&) = delete;
  static void set(const std::optional<std::string>& value) {
    if (value) setenv("TAVRIN_DESKTOP_ORIGIN", value->c_str(), 1);
    else unsetenv("TAVRIN_DESKTOP_ORIGIN");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace tavrin::testing
