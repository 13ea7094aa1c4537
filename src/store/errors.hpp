// The store's error vocabulary: the core's generic one plus the one error a
// store reports, an id that names no node.
#pragma once

#include <string>

#include "base/errors.hpp"
#include "base/ids.hpp"

namespace zorbant {

// The store's one error: an id at or beyond the node count.
struct BadNodeId {
  NodeId id;
  std::string message() const { return "no node with id " + std::to_string(id); }
  friend bool operator==(const BadNodeId&, const BadNodeId&) = default;
};

}  // namespace zorbant
