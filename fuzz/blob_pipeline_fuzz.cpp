// Fuzz target: everything the module does with a store, run over each
// store the blob reader accepts. Renders it (DOT text, labels, quoted
// texts, member keys), keys every node, reduces it under both fusion
// rules, and folds it into an incremental reducer in steps whose sizes come
// from the input, checking the invariants that tie these together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/incremental/reducer_state.hpp"
#include "optimizer/keys/keys.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "store/dot.hpp"
#include "store/quoted_text.hpp"

namespace {

using namespace zorbant;
using fuzz::require;

void render(const Store& store) {
  (void)render_dot(store);
  for (const Node& node : store.nodes()) {
    (void)escape_dot_label(dot_label(node));
    (void)params_display(node.params());
    (void)quote_text(node.name());
    (void)operation_key(node);
    for (const StageMember& member : node.members()) (void)parse_member_token(member.key);
  }
}

// A reduced store is an ordinary store: it renders, round-trips, and
// reducing it again changes nothing more than its input count.
void check_reduced(const ReducedStore& reduced, const SaturationEngine& engine, bool maximal_fusion) {
  const ReductionReport& r = reduced.report;
  require(r.reduced_nodes == reduced.store->node_count(), "the report counts the reduced store");
  require(r.reduced_nodes == r.stages + r.boundary_nodes, "reduced nodes are stages and boundary nodes");
  require(r.reachable_nodes <= r.input_nodes, "no more reachable nodes than nodes");
  render(*reduced.store);
  fuzz::check_round_trip(*reduced.store);
  const ReducedStore again = reduce_marked(*reduced.store, engine, maximal_fusion);
  require(again.report.reduced_nodes <= r.reduced_nodes, "reducing again never grows the store");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_blob(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const Store& store = **decoded;
  render(store);
  fuzz::check_round_trip(store);

  const SaturationEngine engine;
  const std::vector<NodeId> marks = store.outputs();
  for (const bool maximal_fusion : {false, true}) {
    const ReducedStore reduced = reduce_marked(store, engine, maximal_fusion);
    check_reduced(reduced, engine, maximal_fusion);
    // Reducing against every node as an output reaches the whole graph.
    std::vector<NodeId> all(store.node_count());
    for (NodeId id = 0; id < all.size(); ++id) all[id] = id;
    auto everything = reduce_outputs(store, all, engine, maximal_fusion);
    require(everything.has_value(), "every node id is a valid output");
    require(everything->report.reachable_nodes == store.node_count(), "every node reaches itself");
    check_reduced(*everything, engine, maximal_fusion);

    // The same graph recorded node by node, folded in steps whose sizes
    // come from the input's bytes.
    Store growing;
    ReducerState reducer;
    const std::vector<Node> nodes = store.nodes();
    std::size_t next = 0;
    for (std::size_t k = 0; next < nodes.size(); ++k) {
      const std::size_t chunk = 1 + (size == 0 ? 0 : data[k % size] % 8);
      const std::size_t end = std::min(nodes.size(), next + chunk);
      for (; next < end; ++next) {
        auto id = growing.intern(nodes[next]);
        require(id.has_value() && *id == next, "re-recording a store gives the same ids");
      }
      require(reducer.step(growing).has_value(), "a step over the store it was fed succeeds");
      require(reducer.watermark() == growing.node_count(), "a step consumes the whole delta");
      require(reducer.total_work() == reducer.watermark(), "each node is folded once");
      require(reducer.canonical_count() <= reducer.watermark(), "folding never adds nodes");
    }
    auto finalized = reducer.finalize(growing, marks, maximal_fusion, engine);
    require(finalized.has_value(), "finalize accepts the store's own marks");
    const ReducedStore from_steps = from_reduction(std::move(*finalized));
    check_reduced(from_steps, engine, maximal_fusion);
    require(from_steps.report.input_nodes == reducer.canonical_count(), "finalize reduces the canonical form");
  }
  return 0;
}
