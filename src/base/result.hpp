// Errors as values: every fallible step of the core returns a Result holding either
// its value or the error text the user (or the front end's log) will see unchanged.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

// The error side of a Result: a text such as "insert failed: disk I/O error".
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  // A value of another type that converts to T, such as a JSON value where a command's
  // answer is expected.
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Failure> &&
             !std::is_same_v<std::decay_t<U>, Result> && std::is_convertible_v<U &&, T>)
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // A Result of another type whose value converts to T.
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U &&, T>)
  Result(Result<U>&& other)
      : state_(other.ok() ? std::variant<T, Failure>(std::in_place_index<0>, T(std::move(other).value()))
                          : std::variant<T, Failure>(std::in_place_index<1>, other.failure())) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  // Passes the failure on, typically with a step prefix added by the caller.
  Failure failure() const { return std::get<1>(state_); }
  Failure failure(const std::string& prefix) const { return Failure{prefix + error()}; }

 private:
  std::variant<T, Failure> state_;
};

// A Result with no value: success or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure failure) : error_(std::move(failure.text)), failed_(true) {}
  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Failure failure() const { return Failure{error_}; }
  Failure failure(const std::string& prefix) const { return Failure{prefix + error_}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace quorvane
