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
