// Ids shared by every layer: a node's id in a store, and the one "no id
// here" marker for every dense index.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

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

// The most a 32-bit count, position or id of the core can hold.
inline constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace zorbant
