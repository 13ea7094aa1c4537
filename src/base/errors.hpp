// Failure vocabulary shared by the whole core.
//
// Two kinds of failure exist. Reported errors (an id that names no node, a
// malformed blob, an unparseable member key) are ordinary values returned
// through `Expected`. Internal failures are broken invariants: they throw
// `InternalError`, end the operation at once, and only the Python guard
// catches them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorbant {

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_failure(std::string_view message);

// Checks an invariant that the surrounding code guarantees by construction.
inline void ensure(bool holds, std::string_view message) {
  if (!holds) internal_failure(message);
}

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// A value or a reported error; the small stand-in for std::expected that the
// C++20 standard library lacks. Accessing the wrong alternative is an
// internal failure, never undefined behaviour.
template <class T, class E>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected<E> e) : state_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    ensure(has_value(), "expected a value, found an error");
    return std::get<0>(state_);
  }
  const T& value() const& {
    ensure(has_value(), "expected a value, found an error");
    return std::get<0>(state_);
  }
  T&& value() && {
    ensure(has_value(), "expected a value, found an error");
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    ensure(!has_value(), "expected an error, found a value");
    return std::get<1>(state_);
  }
  E&& error() && {
    ensure(!has_value(), "expected an error, found a value");
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Success without a value, for operations that can only fail or not.
struct Ok {
  friend bool operator==(Ok, Ok) = default;
};

}  // namespace zorbant
