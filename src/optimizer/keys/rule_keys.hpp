// The operation vocabulary of the rewrite rules: the binary operations that
// commute, and the operations that leave their single input unchanged.
//
// The identity rule is written here once, by its parts (a name and its
// unit, the two parameter keys, the two sides), and the four identity keys
// are checked against those parts at compile time. The saturation engine
// turns the keys into rules; the incremental reducer, which applies the
// same equalities while folding, reads the parts. tests/core/keys_test.cpp
// checks on a grid of near misses that both merge exactly the same nodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The parts of an identity. Its key is "op|" plus "add" or "mul", then
// exactly the parameters "scalar", a float written by its canonical bits
// (+0.0 for add, +1.0 for mul), and "side", the text "r" or "l": since keys
// escape "|", ";", "=" and "%", no other name, parameter key or value
// writes those same bytes.
inline constexpr std::string_view kIdentityScalarKey = "scalar";
inline constexpr std::string_view kIdentitySideKey = "side";
// The canonical bits of the unit scalar of an identity named `name`, or
// none for a name no identity has.
inline constexpr std::optional<std::uint64_t> identity_unit_bits(std::string_view name) noexcept {
  if (name == "add") return 0;                      // +0.0
  if (name == "mul") return 0x3FF0000000000000ULL;  // +1.0
  return std::nullopt;
}
inline constexpr bool is_identity_side(std::string_view side) noexcept { return side == "r" || side == "l"; }

namespace rule_keys_check {

// Whether `key` is the key of the identity named `name` on `side`, as the
// parts above and the key format spell it.
constexpr bool spells_identity(std::string_view key, std::string_view name, std::string_view side) {
  const std::optional<std::uint64_t> unit = identity_unit_bits(name);
  if (!unit || !is_identity_side(side)) return false;
  const auto take = [&key](std::string_view part) {
    if (!key.starts_with(part)) return false;
    key.remove_prefix(part.size());
    return true;
  };
  if (!take("op|") || !take(name) || !take("|") || !take(kIdentityScalarKey) || !take("=f")) return false;
  constexpr std::string_view kHex = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) {
    if (!take(kHex.substr((*unit >> shift) & 0xF, 1))) return false;
  }
  return take(";") && take(kIdentitySideKey) && take("=s") && take(side) && key.empty();
}

}  // namespace rule_keys_check

static_assert(rule_keys_check::spells_identity(kIdentityKeys[0], "add", "r") &&
                  rule_keys_check::spells_identity(kIdentityKeys[1], "add", "l") &&
                  rule_keys_check::spells_identity(kIdentityKeys[2], "mul", "r") &&
                  rule_keys_check::spells_identity(kIdentityKeys[3], "mul", "l"),
              "the identity keys are the identity rule's parts");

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
