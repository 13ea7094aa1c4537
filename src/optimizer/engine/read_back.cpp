#include "optimizer/engine/read_back.hpp"

#include <span>
#include <utility>

#include "base/errors.hpp"
#include "base/ids.hpp"
#include "base/prefetch.hpp"

namespace zorbant {

SymbolGraph read_back(egraph::EGraph& eg, std::vector<egraph::ClassId> enode_of, bool enode_is_position,
                      std::vector<std::uint32_t> outputs, Interrupt* interrupt) {
  // The prefetch stages: a position's e-node record this far ahead, then,
  // once that record is in, its parent and its children's records (or
  // their results) this far ahead.
  constexpr std::size_t kRecordAhead = 8 * egraph::kPrefetchDistance;
  constexpr std::size_t kClassesAhead = 2 * egraph::kPrefetchDistance;
  const std::size_t n = enode_of.size();
  std::uint32_t* const result_of = enode_of.data();
  std::vector<egraph::ClassId> slots = eg.take_child_array();
  const auto children = [&](egraph::ENodeId e) {
    const auto range = eg.child_slots(e);
    return std::span<const egraph::ClassId>(slots.data() + range.begin, range.end - range.begin);
  };
  SymbolGraph out;
  // Only reserved: pages past what is written are never touched.
  out.reserve(n, 0);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    poll_interrupt(interrupt);
    // A position's class is usually its e-node's parent, and its inputs'
    // classes are far back: fetch their records ahead, once the e-node's
    // own record, which names them, is in (it is the next one in order
    // most of the time, but the prefetcher does not run that far ahead).
    if (i + kRecordAhead < n) eg.prefetch_node(enode_of[i + kRecordAhead]);
    if (i + kClassesAhead < n) {
      const egraph::ENodeId ahead = enode_of[i + kClassesAhead];
      eg.prefetch_parent(ahead);
      for (const egraph::ClassId c : children(ahead)) {
        if (enode_is_position && c < i) {
          prefetch_line(&result_of[c]);
        } else {
          eg.prefetch_node(c);
        }
      }
    }
    const egraph::ENodeId e = enode_of[i];
    const egraph::ClassId c = eg.find(e);
    std::uint32_t result = eg.class_word(c);
    if (result == kNone) {
#ifdef ZORBANT_EGRAPH_CHECKS
      // The inputs kept so far are written over the child slots read so
      // far: a kept e-node's own slots must lie at or past them.
      ensure(eg.child_slots(e).begin >= written, "read_back writes the kept inputs behind the child slots it reads");
#endif
      for (const egraph::ClassId child : children(e)) {
        slots[written++] = enode_is_position && child < i ? result_of[child] : eg.class_word(eg.find(child));
      }
      result = static_cast<std::uint32_t>(out.size());
      out.symbol.push_back(eg.symbol(e));
      out.input_begin.push_back(static_cast<std::uint32_t>(written));
      eg.set_class_word(c, result);
    }
    result_of[i] = result;
  }
  slots.resize(written);
  out.inputs = std::move(slots);
  for (std::uint32_t& o : outputs) {
    ensure(o < n, "keyed graph output names no node");
    o = result_of[o];
  }
  out.outputs = std::move(outputs);
  return out;
}

}  // namespace zorbant
