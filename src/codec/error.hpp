#pragma once
// The one error shape across module interfaces. An operation that only
// succeeds or fails returns Error: none on success, else a short text for
// the user. An operation that makes something returns Result<T>: the value,
// or the text of the failure. Exceptions do not cross module boundaries.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rh {

using Error = std::optional<std::string>;

// The failure side of a Result, made by fail("...").
struct Failure {
  std::string text;
};
inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only on failure.
  const std::string& error() const { return std::get<1>(v_); }
  // The outcome without the value.
  Error status() const { return ok() ? Error{} : Error{error()}; }

 private:
  std::variant<T, std::string> v_;
};

}  // namespace rh
