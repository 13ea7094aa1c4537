#include "optimizer/incremental/reducer_state.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/prefetch.hpp"
#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"

namespace zorbant {

namespace {

// A full canonical form is an internal failure: it never holds more nodes
// than the store it folds, and a store refuses to grow past the same limit.
[[noreturn, gnu::noinline, gnu::cold]] void outgrown(const TableFull& full) {
  internal_failure("the canonical form outgrew its store: " + full.message());
}

template <class T>
[[gnu::always_inline]] inline T inserted(const Expected<T, TableFull>& pos) {
  if (!pos) [[unlikely]] outgrown(pos.error());
  return *pos;
}

// Whether a node is kept in a `PlainIndex` (a named node or an Exchange
// without parameters, of at most two inputs), and in which of them.
bool is_plain(NodeKind kind, bool has_params, std::size_t n_inputs) noexcept {
  return kind != NodeKind::Stage && kind != NodeKind::External && !has_params && n_inputs <= 2;
}
// The bits of +1.0, the only unit of an identity other than +0.0 (see
// `identity_unit_bits`).
constexpr std::uint64_t kOneBits = 0x3FF0000000000000ULL;
static_assert(identity_unit_bits("mul") == kOneBits && identity_unit_bits("add") == 0);

std::uint8_t plain_shape(NodeKind kind, std::size_t n_inputs) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::size_t>(kind) * 3 + n_inputs);
}

}  // namespace

ReducerState::ReducerState() : plain_seed_(random_hash_seed()) {
  for (PlainIndex& index : plain_) index.set_seed(plain_seed_);
}

template <class F>
decltype(auto) ReducerState::undo_on_bad_alloc(F&& fn) {
  // The canonical form and `remap_` only grow, so the sizes on entry are
  // all it takes to go back.
  const Checkpoint entry{remap_.size(), canonical_.size(), total_work_};
  try {
    return std::forward<F>(fn)();
  } catch (const std::bad_alloc&) {
    remap_.shrink_to(entry.consumed);
    forget_plain_from(entry.canonical);
    canonical_.truncate(entry.canonical);
    total_work_ = entry.total_work;
    throw;
  }
}

std::uint8_t ReducerState::classify_new_texts(std::uint32_t id) {
  // Texts are only ever added, so the ones not yet classified follow on.
  const std::uint64_t n = canonical_.text_count();
  text_classes_.reserve(std::max<std::uint64_t>(n, 2 * text_classes_.size()));
  for (auto t = static_cast<std::uint32_t>(text_classes_.size()); t < n; ++t) {
    const std::string_view text = canonical_.text(t);
    std::uint8_t c = 0;
    if (is_commutative_op_name(text)) c |= kCommutativeName;
    if (const std::optional<std::uint64_t> unit = identity_unit_bits(text)) {
      c |= kIdentityName;
      if (*unit == kOneBits) c |= kUnitOne;
    }
    if (text == kIdentityScalarKey) c |= kScalarKey;
    if (text == kIdentitySideKey) c |= kSideKey;
    if (is_identity_side(text)) c |= kSideValue;
    text_classes_.push_back(c);
  }
  return text_classes_[id];
}

ReducerState::Rule ReducerState::rule_of(const NodeTable::Encoded& e) {
  // The counts first: they rule out most nodes without reading a class. The
  // identity test is `is_identity_key` asked of text ids: the parameters
  // are in key order, four words each (key, value kind, value bits).
  if (e.kind() != NodeKind::Op) return Rule::kAsGiven;
  const std::size_t n_inputs = e.inputs().size();
  const std::span<const std::uint32_t> p = e.params();
  if (n_inputs == 2 && p.empty()) {
    return (text_class(e.head()) & kCommutativeName) != 0 ? Rule::kEitherOrder : Rule::kAsGiven;
  }
  if (n_inputs != 1 || p.size() != 2 * kEntryWords) return Rule::kAsGiven;
  return identity_rule(e.head(), p);
}

ReducerState::Rule ReducerState::identity_rule(std::uint32_t head, std::span<const std::uint32_t> p) {
  const std::uint8_t name = text_class(head);
  if ((name & kIdentityName) == 0) return Rule::kAsGiven;
  const EntryView scalar(p.data());
  const EntryView side(p.data() + kEntryWords);
  if ((text_class(scalar.key()) & kScalarKey) == 0 || scalar.kind() != ValueKind::Float) return Rule::kAsGiven;
  if ((text_class(side.key()) & kSideKey) == 0 || side.kind() != ValueKind::Str) return Rule::kAsGiven;
  if ((text_class(side.low()) & kSideValue) == 0) return Rule::kAsGiven;
  // Neither unit is a NaN (the one value whose canonical bits may differ
  // from its own), so the bits are compared as they are.
  const std::uint64_t unit = (name & kUnitOne) != 0 ? kOneBits : 0;
  return scalar.bits() == unit ? Rule::kIdentity : Rule::kAsGiven;
}

void ReducerState::reserve_for(std::uint64_t delta) {
  const std::uint64_t needed = remap_.size() + delta;
  remap_.reserve(needed);
  // The indexes grow by doubling as nodes arrive: which of them a delta
  // fills is not known before it is read.
}

void ReducerState::forget_plain_from(std::uint64_t first) noexcept {
  for (std::uint64_t pos = canonical_.size(); pos-- > first;) {
    const NodeRef n = canonical_[pos];
    const auto inputs = n.inputs();
    if (!is_plain(n.kind(), !n.params().empty(), inputs.size())) continue;
    const PlainIndex::Key key{n.head(), inputs.size() > 0 ? inputs[0] : 0u, inputs.size() > 1 ? inputs[1] : 0u};
    plain_[plain_shape(n.kind(), inputs.size())].erase(key, PlainIndex::hash(plain_seed_, key),
                                                       static_cast<std::uint32_t>(pos));
  }
}

inline void ReducerState::prepare_plain(Prepared& out, NodeKind kind, std::uint32_t head, std::uint32_t n_inputs,
                                      const std::uint32_t* inputs) {
  out.plain = true;
  out.shape = plain_shape(kind, n_inputs);
  out.key = PlainIndex::Key{head, n_inputs > 0 ? inputs[0] : 0u, n_inputs > 1 ? inputs[1] : 0u};
  // Without parameters a node is never an identity; a commutative pair is
  // found either way round.
  out.rule = kind == NodeKind::Op && n_inputs == 2 && (text_class(head) & kCommutativeName) != 0 ? Rule::kEitherOrder
                                                                                                 : Rule::kAsGiven;
  out.hash = PlainIndex::hash(plain_seed_, out.key);
  plain_[out.shape].prefetch(out.hash);
}

inline std::uint32_t ReducerState::place_plain(const Prepared& s) {
  PlainIndex& index = plain_[s.shape];
  index.reserve_one_more();  // before the look-up, whose spot growing would move
  const PlainIndex::Spot spot = index.find(s.key, s.hash, s.rule == Rule::kEitherOrder);
  if (spot.found()) return spot.pos;
  // Only the order as given is ever entered: an arrival with the inputs
  // swapped finds it at the home both orders share.
  const std::uint32_t inputs[2] = {s.key.a, s.key.b};
  const auto pos = static_cast<std::uint32_t>(inserted(canonical_.append_unindexed(
      static_cast<NodeKind>(s.shape / 3), s.key.head, std::span<const std::uint32_t>(inputs, s.shape % 3))));
  index.insert(s.key, pos, spot);
  return pos;
}

template <class N>
inline ReducerState::Rule ReducerState::encode(const N& node, NodeTable::Encoded& out) {
  std::optional<TableFull> full;
  if constexpr (std::is_same_v<N, NodeRef>) {
    // A store node's texts are translated to the canonical form's once per
    // text, not hashed and looked up again for every node.
    full = encode_from(canonical_, *node.table(), node.position(), mapped_, store_ids_, out);
  } else {
    full = canonical_.encode_ahead(draft_.with_inputs(node, mapped_), out);
  }
  if (full) [[unlikely]] outgrown(*full);
  return rule_of(out);
}

inline std::uint64_t ReducerState::place(const NodeTable::Encoded& e) { return inserted(canonical_.intern(e)); }

template <class N>
inline bool ReducerState::map_inputs(const N& node, NodeId& unmapped) {
  const auto inputs = node.inputs();
  const std::size_t n = inputs.size();
  // Written in place, not pushed: the buffer only grows.
  if (mapped_buffer_.size() < n) [[unlikely]] grow_mapped(n);
  const std::uint64_t consumed = remap_.size();
  const std::uint32_t* const remap = remap_.data();
  NodeId* const out = mapped_buffer_.data();
  for (std::size_t i = 0; i < n; ++i) {
    const NodeId id = inputs[i];
    if (id >= consumed) [[unlikely]] {
      unmapped = id;
      return false;
    }
    out[i] = remap[id];
  }
  mapped_ = std::span<const NodeId>(out, n);
  return true;
}

void ReducerState::grow_mapped(std::size_t n) {
  mapped_buffer_.resize(std::max<std::size_t>(n, 2 * mapped_buffer_.size()));
}

void ReducerState::prefetch_inputs(const NodeRef& node) const noexcept {
  const std::uint64_t consumed = remap_.size();
  for (const NodeId id : node.inputs()) {
    if (id < consumed) prefetch_line(&remap_[id]);
  }
}

template <class N>
inline bool ReducerState::prepare(const N& node, Prepared& out, NodeId& unmapped) {
  if constexpr (std::is_same_v<N, NodeRef>) {
    // A store node without parameters is read in place: its inputs and
    // head are translated, and nothing is encoded.
    PlainNode p;
    const PlainRead read = read_plain(*node.table(), node.position(), store_ids_, p);
    if (read != PlainRead::kOther) [[likely]] {
      const std::uint64_t consumed = remap_.size();
      std::uint32_t inputs[2] = {0, 0};
      for (std::uint32_t i = 0; i < p.n_inputs; ++i) {
        const NodeId id = p.inputs[i];
        if (id >= consumed) [[unlikely]] {
          unmapped = id;
          return false;
        }
        inputs[i] = remap_[id];
      }
      if (read == PlainRead::kUnknownHead) [[unlikely]] {
        p.head = static_cast<std::uint32_t>(inserted(store_ids_.text(canonical_, *node.table(), p.head)));
      }
      prepare_plain(out, p.kind, p.head, p.n_inputs, inputs);
      return true;
    }
    // An identity operation whose texts are all known is decided from its
    // fields in place; anything else, an identity with a text new to the
    // canonical form included, is encoded below.
    OneInputPair q;
    if (read_one_input_pair(*node.table(), node.position(), store_ids_, q) &&
        identity_rule(q.head, q.params) == Rule::kIdentity) {
      if (q.input >= remap_.size()) [[unlikely]] {
        unmapped = q.input;
        return false;
      }
      out.rule = Rule::kIdentity;
      out.plain = false;
      out.input = remap_[q.input];
      return true;
    }
  }
  if (!map_inputs(node, unmapped)) return false;
  out.rule = encode(node, out.encoded);
  const NodeTable::Encoded& e = out.encoded;
  const auto inputs = e.inputs();
  if (out.rule == Rule::kIdentity) out.input = inputs[0];
  if (is_plain(e.kind(), !e.params().empty(), inputs.size())) {
    prepare_plain(out, e.kind(), e.head(), static_cast<std::uint32_t>(inputs.size()), inputs.data());
  } else {
    out.plain = false;
  }
  return true;
}

inline void ReducerState::prepare_ahead(const NodeRef& node, std::uint64_t at) {
  Prepared& slot = prepared_[at % kRing];
  slot.at = kNotPrepared;
  // An input folded later, or not a node at all: the node's turn decides.
  if (NodeId unmapped = 0; !prepare(node, slot, unmapped)) return;
  slot.at = at;
}

template <class N>
inline bool ReducerState::fold(const N& node, Prepared* prepared, NodeId& bad) {
  // Reserved first: once the node has a position, recording it cannot fail,
  // so `remap_` never lags behind what the fold added.
  if (remap_.size() == remap_.capacity()) remap_.reserve(remap_.size() < 8 ? 16 : remap_.size() * 2);
  if (prepared == nullptr) {
    if (!prepare(node, encoded_, bad)) return false;
    prepared = &encoded_;
  }
  // An identity's place is its input's; anything else is looked up.
  std::uint32_t pos;
  if (prepared->plain) {
    pos = place_plain(*prepared);
  } else if (prepared->rule == Rule::kIdentity) {
    pos = prepared->input;
  } else {
    pos = static_cast<std::uint32_t>(place(prepared->encoded));
  }
  remap_.push_back(pos);
  return true;
}

template <class Nodes>
Expected<std::uint64_t, BadNodeId> ReducerState::consume_all(const Nodes& delta) {
  return undo_on_bad_alloc([&]() -> Expected<std::uint64_t, BadNodeId> {
    const std::uint64_t n = delta.size();
    reserve_for(n);
    constexpr bool kInPlace = std::is_same_v<std::remove_cvref_t<decltype(delta[0])>, NodeRef>;
    if constexpr (kInPlace) {
      for (Prepared& slot : prepared_) slot.at = kNotPrepared;
      for (std::uint64_t j = 0; j < std::min<std::uint64_t>(n, kAhead); ++j) prepare_ahead(delta[j], j);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      Prepared* prepared = nullptr;
      if constexpr (kInPlace) {
        if (i + kMapAhead < n) prefetch_inputs(delta[i + kMapAhead]);
        if (i + kAhead < n) prepare_ahead(delta[i + kAhead], i + kAhead);
        Prepared& slot = prepared_[i % kRing];
        if (slot.at == i) prepared = &slot;
      }
      if (NodeId bad = 0; !fold(delta[i], prepared, bad)) return Unexpected{BadNodeId{bad}};
    }
    total_work_ += n;
    return n;
  });
}

Expected<std::uint64_t, BadNodeId> ReducerState::consume(std::vector<Node> delta) {
  return consume_all(std::span<const Node>(delta));
}

// The store lock is held only while the count is read; the delta is folded
// in place, without it.
Expected<std::uint64_t, BadNodeId> ReducerState::step(const Store& store) { return consume_all(delta(store)); }

template <class Reduce>
auto ReducerState::finish(const Store& store, std::span<const NodeId> outputs, Reduce&& reduce) {
  using Result = Expected<decltype(reduce(canonical_.nodes(), std::span<const NodeId>())), BadNodeId>;
  // A reduction that runs out of memory takes back the delta it consumed.
  return undo_on_bad_alloc([&]() -> Result {
    if (auto consumed = step(store); !consumed) return Unexpected{consumed.error()};
    std::vector<NodeId> mapped;
    mapped.reserve(outputs.size());
    for (const NodeId id : outputs) {
      if (id >= remap_.size()) return Unexpected{BadNodeId{id}};
      mapped.push_back(remap_[id]);
    }
    return reduce(canonical_.nodes(), std::span<const NodeId>(mapped));
  });
}

Expected<ReductionResult, BadNodeId> ReducerState::finalize(const Store& store, std::span<const NodeId> outputs,
                                                            bool maximal_fusion, const RewriteEngine& engine,
                                                            ReductionTimings* timings) {
  return finish(store, outputs, [&](const TableView& nodes, std::span<const NodeId> mapped) {
    return reduce_graph(nodes, mapped, engine, maximal_fusion, timings);
  });
}

Expected<ReducedStore, BadNodeId> ReducerState::finalize_to_store(const Store& store, std::span<const NodeId> outputs,
                                                                  bool maximal_fusion, const RewriteEngine& engine,
                                                                  ReductionTimings* timings) {
  return finish(store, outputs, [&](const TableView& nodes, std::span<const NodeId> mapped) {
    return reduce_graph_to_store(nodes, mapped, engine, maximal_fusion, timings);
  });
}

Expected<ReducedStore, BadNodeId> ReducerState::finalize_to_store(const Store& store, std::span<const NodeId> outputs,
                                                                  bool maximal_fusion, ReductionTimings* timings) {
  return finish(store, outputs, [&](const TableView& nodes, std::span<const NodeId> mapped) {
    return reduce_folded_graph_to_store(nodes, mapped, maximal_fusion, timings);
  });
}

}  // namespace zorbant
