/*
 * Gives the program one error-carrying return type: Result<T> holds either a T or an error string,
 * and fail() builds a Failure that converts into any Result. Where the library provides
 * std::expected, Result is that type and Failure is std::unexpected<std::string>. Otherwise a
 * variant-based class with the same member names is used, and Result<void> records only an
 * optional failure.
 */
#pragma once
// Errors carry the exact text that a page, a log line or a caller needs.
#include <string>

#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#endif

namespace tavrin {

#if defined(__cpp_lib_expected)

template <class T>
using Result = std::expected<T, std::string>;
using Failure = std::unexpected<std::string>;

#else

// Clang before 17 cannot instantiate libstdc++'s std::expected, and the fuzzing build uses
// clang: this stand-in offers the members of std::expected that the program uses.
struct Failure {
  explicit Failure(std::string t) : text(std::move(t)) {}
  std::string text;
  const std::string& error() const { return text; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  // The constraints keep this converting constructor from also matching a Result or a Failure, so
  // copies and failures use their own constructors.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Failure>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // operator* does not check: on a failure std::get throws std::bad_variant_access, whereas
  // value() throws std::logic_error carrying the error text.
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& value() & { return checked(), std::get<0>(state_); }
  const T& value() const& { return checked(), std::get<0>(state_); }
  T&& value() && { return checked(), std::get<0>(std::move(state_)); }
  std::string& error() & { return std::get<1>(state_).text; }
  const std::string& error() const& { return std::get<1>(state_).text; }
  std::string&& error() && { return std::move(std::get<1>(state_).text); }
  template <class U>
  T value_or(U&& fallback) const& {
    // The fallback is converted to T only when there is no value.
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void checked() const {
    if (!has_value()) throw std::logic_error(error());
  }
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}
  // Result<void> succeeds exactly when no failure is stored, so a default-constructed one is a
  // success.
  bool has_value() const { return !failure_; }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {
    if (failure_) throw std::logic_error(failure_->text);
  }
  std::string& error() & { return failure_->text; }
  const std::string& error() const& { return failure_->text; }
  std::string&& error() && { return std::move(failure_->text); }

 private:
  std::optional<Failure> failure_;
};

#endif

inline Failure fail(std::string text) { return Failure(std::move(text)); }

}  // namespace tavrin
