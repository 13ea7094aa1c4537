// The operation vocabulary of the rewrite rules: the binary operations that
// commute, and the operation keys that leave their single input unchanged.
//
// Both the saturation engine (which turns them into rules) and the
// incremental reducer (which applies the same equalities while folding) read
// them from here, so the two can never disagree on what is merged.
#pragma once

#include <array>
#include <string_view>

namespace zorbant {

// Names of Op nodes whose two inputs may be swapped, in rule order.
inline constexpr std::array<std::string_view, 8> kCommutativeOpNames = {
    "add", "mul", "and", "or", "eq", "ne", "maximum", "minimum",
};

// Keys of Op nodes that equal their single input, in rule order: adding the
// float +0.0 or multiplying by the float +1.0, from the right or the left.
inline constexpr std::array<std::string_view, 4> kIdentityKeys = {
    "op|add|scalar=f0000000000000000;side=sr",
    "op|add|scalar=f0000000000000000;side=sl",
    "op|mul|scalar=f3ff0000000000000;side=sr",
    "op|mul|scalar=f3ff0000000000000;side=sl",
};

inline constexpr bool is_commutative_op_name(std::string_view name) noexcept {
  for (std::string_view n : kCommutativeOpNames) {
    if (n == name) return true;
  }
  return false;
}

inline constexpr bool is_identity_key(std::string_view key) noexcept {
  for (std::string_view k : kIdentityKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace zorbant
