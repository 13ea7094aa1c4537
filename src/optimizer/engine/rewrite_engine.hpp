// The interface between the reduction pipeline and the rewrite engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorbant {

struct KeyedNode {
  std::string key;
  std::vector<std::uint64_t> inputs;  // positions of earlier nodes
  bool boundary = false;              // every kind but Op
  friend bool operator==(const KeyedNode&, const KeyedNode&) = default;
};

struct KeyedGraph {
  std::vector<KeyedNode> nodes;        // topological order
  std::vector<std::uint64_t> outputs;  // positions, order and repeats kept
  friend bool operator==(const KeyedGraph&, const KeyedGraph&) = default;
};

class RewriteEngine {
 public:
  virtual ~RewriteEngine() = default;
  // One node per equality class, the first of each class, in order.
  virtual KeyedGraph run(const KeyedGraph& graph) const = 0;
};

}  // namespace zorbant
