// Failure vocabulary shared by the whole core.
//
// Two kinds of failure exist. Reported errors (an id that names no node, a
// malformed blob, an unparseable member key) are ordinary values returned
// through `Expected`. Internal failures are broken invariants: they throw
// `InternalError`, end the operation at once, and only the Python guard
// catches them.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorbant {

using NodeId = std::uint64_t;

// "No id here" for every dense index of the core, whatever its width: the
// largest value of the index's own type, which a dense index never reaches.
// One constant rather than one per width, so that a 32-bit class id and a
// 64-bit position can never be compared against the other's marker.
struct NoIndex {
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  constexpr operator T() const noexcept {
    return std::numeric_limits<T>::max();
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  friend constexpr bool operator==(T index, NoIndex) noexcept {
    return index == std::numeric_limits<T>::max();
  }
};
inline constexpr NoIndex kNone{};

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_failure(std::string_view message);

// Checks an invariant that the surrounding code guarantees by construction.
inline void ensure(bool holds, std::string_view message) {
  if (!holds) internal_failure(message);
}

// The store's one error: an id at or beyond the node count.
struct BadNodeId {
  NodeId id;
  std::string message() const { return "no node with id " + std::to_string(id); }
  friend bool operator==(const BadNodeId&, const BadNodeId&) = default;
};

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
