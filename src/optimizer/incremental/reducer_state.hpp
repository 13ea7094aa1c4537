// The incremental reducer's state: a canonical form of one store's graph,
// kept up to date by folding each newly appended store node into it once.
//
// Folding applies, bottom-up and at insertion time, exactly the equalities
// the rewrite engine proves for a single node whose inputs are already
// canonical: an identity operation is its input, a commutative operation
// equals its swapped copy, and equal nodes are one node. Because the inputs
// of a folded node are canonical positions that never change afterwards, no
// decision is ever revisited, and the result does not depend on how the
// store's nodes were split into steps.
//
// The state is not synchronised; its owner serialises every call (the
// Python object holds it behind its own lock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/mapped_array.hpp"
#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/incremental/plain_index.hpp"
#include "optimizer/mod/pipeline.hpp"
#include "optimizer/reencode/reencode.hpp"
#include "store/errors.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/node_table.hpp"
#include "store/store.hpp"

namespace zorbant {

class ReducerState {
 public:
  ReducerState();
  // The index refers back to this object, so it stays where it was built.
  ReducerState(const ReducerState&) = delete;
  ReducerState& operator=(const ReducerState&) = delete;

  // Folds the store's nodes from the watermark to its end and returns how
  // many there were. On `BadNodeId` the nodes folded before the failing one
  // stay consumed, and `total_work` does not grow. If memory runs out, the
  // state is left exactly as it was (so do `consume` and `finalize`).
  Expected<std::uint64_t, BadNodeId> step(const Store& store);
  // Folds `delta` as the continuation of the nodes consumed so far: the
  // node at index i is taken as store node `watermark() + i`, so its inputs
  // must name nodes already consumed. `step` calls it on the store's delta.
  Expected<std::uint64_t, BadNodeId> consume(std::vector<Node> delta);

  // Consumes the remaining delta as `step` does, maps `outputs` (store ids,
  // order and repeats kept) through the fold, and reduces the canonical form.
  // `timings`, when given, receives the time of each phase of the reduction.
  Expected<ReductionResult, BadNodeId> finalize(const Store& store, std::span<const NodeId> outputs,
                                                bool maximal_fusion, const RewriteEngine& engine,
                                                ReductionTimings* timings = nullptr);
  // The same, building the reduced store as the reduction emits it (what
  // `from_reduction` of `finalize`'s result gives).
  Expected<ReducedStore, BadNodeId> finalize_to_store(const Store& store, std::span<const NodeId> outputs,
                                                      bool maximal_fusion, const RewriteEngine& engine,
                                                      ReductionTimings* timings = nullptr);
  // The same with the `SaturationEngine`. Its equalities are the ones
  // folding applies, so on the canonical form its run would merge nothing:
  // this gives what running it gives, without the run.
  Expected<ReducedStore, BadNodeId> finalize_to_store(const Store& store, std::span<const NodeId> outputs,
                                                      bool maximal_fusion, ReductionTimings* timings = nullptr);

  // Store nodes consumed so far.
  std::uint64_t watermark() const noexcept { return remap_.size(); }
  // Nodes consumed by completed steps.
  std::uint64_t total_work() const noexcept { return total_work_; }
  std::uint64_t canonical_count() const noexcept { return canonical_.size(); }

  // The canonical form, in order of first arrival; inputs are positions in it.
  TableView canonical() const noexcept { return canonical_.nodes(); }
  // Entry i: the canonical position that store node i folded into
  // (positions of a table are 32-bit).
  std::span<const std::uint32_t> remap() const noexcept { return remap_; }

 private:
  struct Checkpoint {
    std::uint64_t consumed;
    std::uint64_t canonical;
    std::uint64_t total_work;
  };
  // Runs `fn()`; if it runs out of memory, undoes every fold it made first.
  template <class F>
  decltype(auto) undo_on_bad_alloc(F&& fn);

  // Consumes the remaining delta, maps `outputs` and hands the canonical
  // form and the mapped outputs to `reduce`.
  template <class Reduce>
  auto finish(const Store& store, std::span<const NodeId> outputs, Reduce&& reduce);

  // How a node folds, decided from its encoded fields.
  enum class Rule : std::uint8_t {
    kIdentity,     // an identity operation: it is its single input
    kEitherOrder,  // a commutative pair: found as given or swapped (in `plain_`)
    kAsGiven,      // everything else: found or entered as given
  };
  // What a text of the canonical form can be in a rule, one bit each.
  enum TextClass : std::uint8_t {
    kCommutativeName = 1,
    kIdentityName = 2,  // "add" or "mul"
    kScalarKey = 4,
    kSideKey = 8,
    kSideValue = 16,  // "r" or "l"
    kUnitOne = 32,    // an identity name whose unit is +1.0 ("mul"); else +0.0
  };
  // The classes of canonical text `id`, worked out once per text.
  std::uint8_t text_class(std::uint32_t id) {
    if (id < text_classes_.size()) [[likely]] return text_classes_[id];
    return classify_new_texts(id);
  }
  // Classifies the texts added since the last call; the classes of `id`.
  std::uint8_t classify_new_texts(std::uint32_t id);
  Rule rule_of(const NodeTable::Encoded& e);
  // The rest of `rule_of` for a node shaped like an identity operation:
  // its head and its eight words of parameters.
  [[gnu::noinline]] Rule identity_rule(std::uint32_t head, std::span<const std::uint32_t> p);

  // A store node encoded ahead of its turn, so that the index lines its
  // look-ups will read load while the nodes before it are folded.
  struct Prepared {
    std::uint64_t at = kNotPrepared;  // its index in the delta being consumed
    Rule rule = Rule::kAsGiven;
    // A node without parameters is looked up by `key` in `plain_[shape]`
    // (shape: kind * 3 + input count) and never encoded; any other is
    // `encoded`.
    bool plain = false;
    std::uint8_t shape = 0;
    PlainIndex::Key key{};
    std::uint64_t hash = 0;
    // An identity's input, as a canonical position: it is where the node
    // folds, and the node itself need not be encoded.
    std::uint32_t input = 0;
    NodeTable::Encoded encoded;
  };
  static constexpr std::uint64_t kNotPrepared = ~std::uint64_t{0};
  // A look-up that misses the caches costs about as long as folding one or
  // two nodes, so a few nodes ahead is far enough; going further would
  // more often meet a node whose inputs are not yet folded.
  static constexpr std::size_t kAhead = 4;
  static constexpr std::size_t kRing = 8;  // a power of two above kAhead
  // Most inputs are recent nodes, whose `remap_` entries are in the cache;
  // an old one (a pair re-added the other way round, say) is a miss that
  // would hold up cache, so its entry is loaded this far ahead instead.
  static constexpr std::size_t kMapAhead = 2 * kAhead;

  // The store's nodes from the watermark on, read in place: what a table
  // held when its count was read stays where it is.
  TableView delta(const Store& store) const { return store.nodes_since(remap_.size()); }
  template <class Nodes>
  Expected<std::uint64_t, BadNodeId> consume_all(const Nodes& delta);
  // Room for `delta` more store nodes, grown in proportion to what is held
  // so that a long run of small steps does not copy the tables over and
  // over.
  void reserve_for(std::uint64_t delta);
  // The steps of one node's fold below are inlined into the loop of
  // `consume_all`, so that a node costs one frame, not one per step.
  //
  // Sets `mapped_` to the canonical positions of `node`'s inputs; or sets
  // `unmapped` to the first input not yet consumed and returns false.
  template <class N>
  [[gnu::always_inline]] bool map_inputs(const N& node, NodeId& unmapped);
  // Prepares `node` into `out` for its fold; or sets `unmapped` to the first
  // input not yet consumed and returns false.
  template <class N>
  [[gnu::always_inline]] bool prepare(const N& node, Prepared& out, NodeId& unmapped);
  // Prepares a node without parameters: its kind, canonical head and the
  // first `n_inputs` of `inputs` (canonical positions).
  [[gnu::always_inline]] void prepare_plain(Prepared& out, NodeKind kind, std::uint32_t head, std::uint32_t n_inputs,
                                          const std::uint32_t* inputs);
  // Where a prepared node without parameters belongs; enters it if new.
  [[gnu::always_inline]] std::uint32_t place_plain(const Prepared& s);
  // Takes the canonical nodes from position `first` on out of `plain_`.
  void forget_plain_from(std::uint64_t first) noexcept;
  // Room in `mapped_buffer_` for `n` inputs; kept out of the common path.
  [[gnu::noinline]] void grow_mapped(std::size_t n);
  // Starts loading the `remap_` entries of `node`'s inputs that are
  // already consumed.
  void prefetch_inputs(const NodeRef& node) const noexcept;
  // Encodes delta node `at` into its ring slot if its inputs are folded
  // already.
  [[gnu::always_inline]] void prepare_ahead(const NodeRef& node, std::uint64_t at);
  // Folds one store node whose inputs are store ids, encoded ahead in
  // `prepared` or (if null) now, and appends its position to `remap_`; or
  // sets `bad` to the first input not yet consumed and returns false. (A
  // flag, not an `Expected`: the compiler builds that in memory and reads
  // it back wider than it wrote it, which waits for every store before.)
  template <class N>
  [[gnu::always_inline]] bool fold(const N& node, Prepared* prepared, NodeId& bad);
  // The node with inputs `mapped_`, encoded for the canonical form into
  // `out`; how it folds.
  template <class N>
  [[gnu::always_inline]] Rule encode(const N& node, NodeTable::Encoded& out);
  // Where an encoded node that is not an identity belongs; enters it into
  // the canonical form if nothing there equals it. It is found only as
  // given: a commutative pair has no parameters, so it is in `plain_`.
  [[gnu::always_inline]] std::uint64_t place(const NodeTable::Encoded& e);

  // Its own index holds the nodes `plain_` does not: those with parameters
  // or more than two inputs, Stages and Externals. The others, every
  // commutative pair among them, are appended unindexed and kept in
  // `plain_`, which finds a pair either way round.
  NodeTable canonical_;
  std::array<PlainIndex, std::size_t{kNodeKindCount} * 3> plain_;
  std::uint64_t plain_seed_ = 0;
  // Half the bytes of 64-bit entries: inputs of a step are read from it at
  // random, so more of it stays in the cache. It grows by one entry for
  // every store node, so a copy at each doubling would fault its pages in
  // twice.
  MappedArray<std::uint32_t> remap_;
  std::uint64_t total_work_ = 0;
  // Reused from node to node, so that folding allocates only while they grow.
  std::vector<NodeId> mapped_buffer_;
  std::span<const NodeId> mapped_;  // the inputs of the node at hand, in `mapped_buffer_`
  DraftBuffer draft_;
  Prepared encoded_;
  std::array<Prepared, kRing> prepared_;
  // The store's text and descriptor ids as the canonical form's.
  IdMap store_ids_;
  // `TextClass` bits per canonical text id, for the texts classified so far.
  std::vector<std::uint8_t> text_classes_;
};

}  // namespace zorbant
