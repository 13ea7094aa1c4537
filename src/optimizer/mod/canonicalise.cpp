/*
 * Merges records that have the same symbol and the same already merged inputs, in one forward
 * pass. Each record is checked first, then its inputs are translated through the positions given
 * to earlier records, and the result is looked up in a hash index over the graph being built.
 * Because inputs come before users, merging two records lets their users merge later in the same
 * pass.
 */
#include "optimizer/mod/canonicalise.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/errors.hpp"
#include "optimizer/mod/fusion.hpp"
#include "store/slot_index.hpp"

namespace zorbant {
namespace {

// The canonical nodes so far, as the owner of their index: a probe is the
// node being added, whose inputs sit at the end of the graph's lists.
struct CanonicalNodes {
  struct Probe {
    std::uint32_t symbol;
  };
  const SymbolGraph* g;
  bool matches(const Probe& probe, std::uint32_t pos) const noexcept {
    // The node being added is not closed yet, so its inputs are what lies past the last recorded
    // boundary.
    const auto probe_inputs = std::span<const std::uint32_t>(g->inputs).subspan(g->input_begin.back());
    const auto ins = g->inputs_of(pos);
    return g->symbol[pos] == probe.symbol &&
           std::equal(ins.begin(), ins.end(), probe_inputs.begin(), probe_inputs.end());
  }
};

template <class Content>
SymbolGraph canonical_graph(SymbolGraph rewritten, const KeySymbols& symbols,
                            std::span<const Content> boundary_contents, std::uint64_t seed, Interrupt* interrupt) {
  const std::uint64_t returned = rewritten.size();
  const auto check = [&](std::uint64_t k) {
    const std::uint32_t s = rewritten.symbol[k];
    ensure(s < symbols.size(), "a rewritten record has one of the reduction's keys");
    // The size test comes first so that the content lookup stays in range; an operation's symbol
    // needs no content.
    if (!symbols.is_operation(s) && (s >= boundary_contents.size() || !has_content(boundary_contents[s]))) {
      internal_failure("a rewritten boundary record has a key that was handed in: " + std::string(symbols.text(s)));
    }
    for (const std::uint32_t x : rewritten.inputs_of(k)) {
      if (x >= k) {
        internal_failure("rewritten record " + std::to_string(k) + " uses only earlier records, not " +
                         std::to_string(x));
      }
    }
  };
  const auto check_outputs = [&](std::uint64_t count) {
    for (const std::uint32_t o : rewritten.outputs) {
      if (o >= count) internal_failure("a rewritten output names a returned record, not " + std::to_string(o));
    }
  };
  // Positions stay as they are on this path, so the outputs need checking but no mapping.
  if (rewritten.congruence_closed) {
    for (std::uint64_t k = 0; k < returned; ++k) {
      poll_interrupt(interrupt);
      check(k);
    }
    check_outputs(returned);
    return rewritten;
  }

  // Hash-conses the canonical nodes by (symbol, inputs); a record's mapped
  // inputs are written where a new node's would go and taken back if it
  // turns out to be known.
  SymbolGraph canonical;
  canonical.reserve(returned, rewritten.inputs.size());
  // The index reaches the graph through these pointers, so neither object may move while it is in
  // use.
  const CanonicalNodes nodes{&canonical};
  SlotIndex<CanonicalNodes, CanonicalNodes::Probe> index(&nodes);
  index.reserve(returned);
  std::vector<std::uint32_t> canon_of(returned, 0);
  for (std::uint64_t k = 0; k < returned; ++k) {
    poll_interrupt(interrupt);
    check(k);
    const std::uint32_t s = rewritten.symbol[k];
    const std::size_t begin = canonical.inputs.size();
    // With records a, a, f(0), f(1), `canon_of` becomes 0, 0, 1, 1: both inputs map to 0, so the
    // second f equals the first.
    for (const std::uint32_t x : rewritten.inputs_of(k)) canonical.inputs.push_back(canon_of[x]);
    // The symbol goes in through the seed, so nodes without inputs still hash by their symbol.
    const std::uint64_t h = XXH3_64bits_withSeed(canonical.inputs.data() + begin,
                                                 (canonical.inputs.size() - begin) * sizeof(std::uint32_t), seed ^ s);
    const auto spot = index.find(CanonicalNodes::Probe{s}, h);
    if (spot.found()) {
      // Dropping the tentative inputs restores the list's end, where the next record's inputs must
      // start.
      canonical.inputs.resize(begin);
      canon_of[k] = spot.pos;
      continue;
    }
    // Taken before the node is closed, so the size is the new node's own position.
    const auto pos = static_cast<std::uint32_t>(canonical.size());
    canonical.close_node(s);
    index.insert(pos, h, spot);  // reserved for every record above
    canon_of[k] = pos;
  }
  // Must precede the mapping, which indexes `canon_of` by output.
  check_outputs(returned);
  canonical.outputs.reserve(rewritten.outputs.size());
  for (const std::uint32_t o : rewritten.outputs) canonical.outputs.push_back(canon_of[o]);
  return canonical;
}

}  // namespace

SymbolGraph canonicalise(SymbolGraph rewritten, const KeySymbols& symbols,
                         std::span<const Node* const> boundary_contents, std::uint64_t seed, Interrupt* interrupt) {
  return canonical_graph(std::move(rewritten), symbols, boundary_contents, seed, interrupt);
}

SymbolGraph canonicalise(SymbolGraph rewritten, const KeySymbols& symbols, std::span<const NodeRef> boundary_contents,
                         std::uint64_t seed, Interrupt* interrupt) {
  return canonical_graph(std::move(rewritten), symbols, boundary_contents, seed, interrupt);
}

}  // namespace zorbant
