// Re-encoding a node of one table for another: each text of the source
// table is looked up in the target once, not once per node, and the words
// of a node are translated in place.
//
// Two clients: a reduction emitting boundary nodes into a new store, and
// the incremental reducer folding a store's nodes into its canonical form.
// Both read the source table through its read-only record view
// (`NodeTable::record`), and write the target through its encoded form
// (`NodeTable::Encoded`), so that storage itself knows neither of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/ids.hpp"
#include "store/errors.hpp"
#include "store/node_fields.hpp"
#include "store/node_table.hpp"

namespace zorbant {

// Which ids of a source table's texts and descriptors are which in the
// target, learnt as they are met.
class IdMap {
 public:
  // The target's id of text `id` of the source, or `kNone` when it has not
  // met that text yet.
  std::uint32_t known(std::uint32_t id) const noexcept { return id < texts_.size() ? texts_[id] : std::uint32_t{kNone}; }
  // Whether the map is of `from`: another table (even one at the same
  // address, after the first is gone) starts it afresh.
  bool is_of(const NodeTable& from) const noexcept { return from_ == from.serial(); }

  // Text `id` of `from` as `to`'s, added there if new.
  Expected<std::uint32_t, TableFull> text(NodeTable& to, const NodeTable& from, std::uint32_t id);
  // Descriptor `id` of `from` as `to`'s, added there if new; texts it meets
  // are mapped as `text` maps them.
  Expected<std::uint32_t, TableFull> descriptor(NodeTable& to, const NodeTable& from, std::uint32_t id);

 private:
  void start_from(const NodeTable& from) noexcept;

  std::uint64_t from_ = 0;
  std::vector<std::uint32_t> texts_;
  std::vector<std::uint32_t> descriptors_;
};

// Node `pos` of `from` with its inputs replaced by `inputs` (positions of
// `to`), encoded for `to` with `to`'s ids, and the index line its look-up
// will read on its way (see `NodeTable::seal`). The inputs may be more or
// fewer than the node's own: a reduction copies one node's content for
// another.
std::optional<TableFull> encode_from(NodeTable& to, const NodeTable& from, std::uint64_t pos,
                                     std::span<const NodeId> inputs, IdMap& ids, NodeTable::Encoded& out);

// The `n_items` parameter entries at `from` (see `EntryView`) written to
// `to` with their keys and text values as the target's ids; false when
// `ids` does not know one of them yet, and then what was written is of no
// use.
[[gnu::always_inline]] inline bool translate_entries(const IdMap& ids, const std::uint32_t* from, std::size_t n_items,
                                                     std::uint32_t* to) noexcept {
  bool all_known = true;
  for (std::size_t k = 0; k < n_items; ++k, from += kEntryWords, to += kEntryWords) {
    const EntryView e(from);
    const std::uint32_t key = ids.known(e.key());
    const std::uint32_t low = e.kind() == ValueKind::Str ? ids.known(e.low()) : e.low();
    all_known &= key != kNone && low != kNone;
    EntryView::write(to, key, e.kind(), low, e.high());
  }
  return all_known;
}

// A node without parameters read in place: a named node or an Exchange of
// at most two inputs. The incremental reducer keeps such nodes in an index
// of its own, keyed by their head and inputs.
struct PlainNode {
  NodeKind kind;
  std::uint32_t head;  // the target's text id (an Exchange's head as it is)
  std::uint32_t n_inputs;
  const std::uint32_t* inputs;  // positions of the source table
};
enum class PlainRead : std::uint8_t {
  kPlain,        // `out` is the node
  kUnknownHead,  // `out` is the node but for its head, which `ids` does not know yet
  kOther,        // not such a node; `out` is unset
};
inline PlainRead read_plain(const NodeTable& from, std::uint64_t pos, const IdMap& ids, PlainNode& out) noexcept {
  const NodeTable::Record& r = from.record(pos);
  if (r.n_items != 0 || r.n_inputs > 2 || r.kind == NodeKind::Stage || r.kind == NodeKind::External) {
    return PlainRead::kOther;
  }
  out = PlainNode{r.kind, r.head, r.n_inputs, r.words};
  if (r.kind == NodeKind::Exchange) return PlainRead::kPlain;
  const std::uint32_t head = ids.is_of(from) ? ids.known(r.head) : std::uint32_t{kNone};
  if (head == kNone) return PlainRead::kUnknownHead;
  out.head = head;
  return PlainRead::kPlain;
}

// An Op of one input and two parameter entries, read in place when `ids`
// knows every text of it: what the test of an identity operation needs,
// without encoding the node. The input is a position of the source; the
// entries are in the encoded layout with the target's ids.
struct OneInputPair {
  std::uint32_t head;
  std::uint32_t input;
  std::uint32_t params[2 * kEntryWords];
};
inline bool read_one_input_pair(const NodeTable& from, std::uint64_t pos, const IdMap& ids,
                                OneInputPair& out) noexcept {
  const NodeTable::Record& r = from.record(pos);
  if (r.kind != NodeKind::Op || r.n_inputs != 1 || r.n_items != 2 || !ids.is_of(from)) return false;
  out.head = ids.known(r.head);
  out.input = r.words[0];
  const bool entries_known = translate_entries(ids, r.words + 1, 2, out.params);
  return out.head != kNone && entries_known;
}

}  // namespace zorbant
