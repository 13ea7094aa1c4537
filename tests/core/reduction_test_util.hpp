// Small builders shared by the reduction tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/engine/rewrite_engine.hpp"
#include "store/node.hpp"

namespace zorbant::testing {

// Entries may be written in any order, because the map is sorted once after they are all in; the
// loop itself does not look for a repeated key and pushes both.
inline ParamMap params(std::vector<std::pair<std::string, ParamValue>> entries) {
  ParamMap map;
  for (auto& [k, v] : entries) map.push_back(ParamEntry{k, v});
  sort_params(map);
  return map;
}

inline Node src(std::string name) { return Node::source(std::move(name), {}); }
inline Node op(std::string name, std::vector<NodeId> inputs, ParamMap p = {}) {
  return Node::op(std::move(name), std::move(p), std::move(inputs));
}
inline Node red(std::string name, std::vector<NodeId> inputs, ParamMap p = {}) {
  return Node::reduction(std::move(name), std::move(p), std::move(inputs));
}

// The flag keeps the two numberings apart: in(2) is {false, 2} and mem(2) is {true, 2}.
inline StageRef in(std::uint64_t slot) { return StageRef{false, slot}; }
inline StageRef mem(std::uint64_t index) { return StageRef{true, index}; }
inline StageMember member(std::string key, std::vector<StageRef> refs) {
  return StageMember{std::move(key), std::move(refs)};
}
inline Node stage(std::vector<NodeId> inputs, std::vector<StageMember> members) {
  return Node::stage(std::move(inputs), std::move(members));
}

// The three fixed strings are shared, so two descriptors built here can differ only in kind,
// io_schema or preprocessing_ref.
inline PayloadDescriptor descriptor(std::string kind, std::string io_schema = "io",
                                    std::optional<std::string> preprocessing_ref = std::nullopt) {
  return PayloadDescriptor{std::move(kind), "h", "fw", "1", std::move(io_schema), std::move(preprocessing_ref)};
}
inline Node ext(PayloadDescriptor d, std::vector<NodeId> inputs) {
  return Node::external(std::move(d), {}, std::move(inputs));
}

// An engine that merges only records with equal key and equal input
// classes (plain hash-consing), enough to drive the pipeline without the
// rewrite rules. It counts its runs.
class HashConsEngine : public RewriteEngine {
 public:
  KeyedGraph run(const KeyedGraph& graph) const override {
    ++runs;
    KeyedGraph out;
    std::vector<std::uint64_t> at(graph.nodes.size());
    std::map<std::pair<std::string, std::vector<std::uint64_t>>, std::uint64_t> first;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      KeyedNode n = graph.nodes[i];
      // Inputs are renamed to output positions before the look-up, so users of merged nodes merge
      // too: with x, f(0), f(0), g(1), g(2), at starts 0, 1, 1 and both g nodes become g(1). An
      // input must come before its user, or at[x] would still be 0.
      for (auto& x : n.inputs) x = at[x];
      const auto [it, fresh] = first.try_emplace({n.key, n.inputs}, out.nodes.size());
      if (fresh) out.nodes.push_back(n);
      at[i] = it->second;
    }
    for (auto o : graph.outputs) out.outputs.push_back(at[o]);
    seen.push_back(graph);
    return out;
  }
  // Mutable because run is const; seen gets a copy of each input graph.
  mutable int runs = 0;
  mutable std::vector<KeyedGraph> seen;
};

}  // namespace zorbant::testing
