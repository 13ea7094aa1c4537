// Operation keys: the canonical text of a node without its inputs. Keys are
// stored verbatim in Stage members and therefore in the durable form, so
// every byte here is part of the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/node_table.hpp"

namespace zorbant {

std::string operation_key(const Node& node);
std::string operation_key(const NodeRef& node);
std::string operation_key(const NodeDraft& node);

// The head of every Op node's key and of no other kind's: only Op nodes fuse
// into stages and only their keys can match a rewrite rule, so the head alone
// tells a keyed record's kind where the node is no longer at hand.
inline constexpr std::string_view kOperationKeyHead = "op|";
inline constexpr bool is_operation_key(std::string_view key) noexcept { return key.starts_with(kOperationKeyHead); }

// The parts of an identity key. Every identity key is "op|" plus "add" or
// "mul", then exactly the parameters "scalar", a float written by its
// canonical bits (+0.0 for add, +1.0 for mul), and "side", the text "r" or
// "l": since keys escape "|", ";", "=" and "%", no other name, parameter key
// or value writes those same bytes.
inline constexpr std::string_view kIdentityScalarKey = "scalar";
inline constexpr std::string_view kIdentitySideKey = "side";
// The canonical bits of the unit scalar of an identity named `name`, or
// none for a name no identity key has.
inline constexpr std::optional<std::uint64_t> identity_unit_bits(std::string_view name) noexcept {
  if (name == "add") return 0;                      // +0.0
  if (name == "mul") return 0x3FF0000000000000ULL;  // +1.0
  return std::nullopt;
}
inline constexpr bool is_identity_side(std::string_view side) noexcept { return side == "r" || side == "l"; }

std::string escape_key_text(std::string_view text);
std::string unescape_key_text(std::string_view text);

std::optional<ParamMap> parse_params(std::string_view text);

struct MemberToken {
  std::string kind;  // "op" or "red"
  std::string name;
  ParamMap params;
};
std::optional<MemberToken> parse_member_token(std::string_view text);

}  // namespace zorbant
