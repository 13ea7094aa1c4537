#include "store/store.hpp"

#include <algorithm>

namespace zorbant {

// Every section below only reads, or (intern, mark_output) leaves its state
// as it was when an allocation fails, so running out of memory never poisons
// the store.

namespace {

// `add()` (an intern or an append into `table`) once every one of `inputs`
// names a node: the first one that does not is the error.
// The inputs a draft's node takes: a source has none, whatever it holds.
std::span<const NodeId> inputs_of(const NodeDraft& draft) noexcept {
  return draft.kind() == NodeKind::Source ? std::span<const NodeId>{} : draft.inputs();
}

// What one thread keeps between its calls of `Store::intern`, for every
// store: the ids of texts it has met, and the buffer a node is encoded into
// before the lock is taken. Its own, so nothing in it is shared.
struct EncodeCache {
  KnownTexts known;
  NodeTable::Encoded node;
};

// Out of line, so that a call reaches it once: each access to a
// thread_local of a shared library is a call, and inline the compiler
// repeats it after every call it makes in between.
[[gnu::noinline]] EncodeCache& encode_cache_of_this_thread() {
  thread_local EncodeCache cache;
  return cache;
}

}  // namespace

Expected<NodeId, InternError> Store::intern(const NodeDraft& draft) {
  EncodeCache& cache = encode_cache_of_this_thread();
  // A stream of build calls names the same few operations, keys and values
  // over and over: once this thread has met them here, the node is encoded
  // and hashed before the lock, and the index line its look-up reads is
  // loading while the lock is taken. The look-up and the append run under
  // the lock as always, so the ids are the same either way.
  if (table_.encode_known(draft, cache.known, cache.node)) {
    return mutex_.with_lock([&] {
      return add_checked(table_, cache.node.inputs(), [&] { return table_.intern(cache.node); });
    });
  }
  return mutex_.with_lock([&] {
    auto id = intern_locked(draft);
    if (id) table_.learn_texts(draft, *id, cache.known);
    return id;
  });
}

Expected<NodeId, InternError> Store::intern_locked(const NodeDraft& draft) {
  return add_checked(table_, inputs_of(draft), [&] { return table_.intern(draft); });
}

Expected<NodeId, InternError> Store::Filler::intern_encoded(const NodeTable::Encoded& encoded) {
  return add_checked(store_.table_, encoded.inputs(), [&] { return store_.table_.intern(encoded); });
}

Expected<NodeId, InternError> Store::Filler::append_encoded(const NodeTable::Encoded& encoded) {
  return add_checked(store_.table_, encoded.inputs(), [&] { return store_.table_.append_deferred(encoded); });
}

Expected<NodeId, InternError> Store::intern(const Node& node) {
  DraftBuffer buffer;
  return intern(buffer.of(node));
}

Expected<NodeId, InternError> Store::UniqueAppender::append_stage(std::span<const std::uint32_t> inputs,
                                                                  std::span<const std::uint32_t> member_keys,
                                                                  std::span<const std::uint32_t> ref_begin,
                                                                  std::span<const StageRef> refs) {
  return add_checked(table_, inputs,
                     [&] { return table_.append_unique_stage(inputs, member_keys, ref_begin, refs); });
}

void Store::reserve(std::uint64_t n) {
  // A reservation that fails leaves the index as it was.
  mutex_.with_lock([&] { table_.reserve(n); });
}

std::uint64_t Store::node_count() const {
  return mutex_.with_lock([&] { return table_.size(); });
}

Expected<Ok, BadNodeId> Store::mark_output(NodeId id) {
  return mutex_.with_lock([&] { return mark_output_locked(id); });
}

Expected<Ok, BadNodeId> Store::mark_outputs(std::span<const std::uint32_t> ids) {
  return mutex_.with_lock([&]() -> Expected<Ok, BadNodeId> {
    // Room for all of them at once (repeats take none, so it may be a
    // little more than they need): growing by doubling would copy the list
    // again and again when a whole reduced graph is marked. At least
    // double, so that many small batches do not copy it at every one.
    if (outputs_.capacity() - outputs_.size() < ids.size()) {
      outputs_.reserve(std::max(outputs_.size() + ids.size(), 2 * outputs_.capacity()));
    }
    const std::uint64_t count = table_.size();
    const std::uint64_t words = (count + 63) / 64;
    if (ids.size() < words) {
      for (const std::uint32_t id : ids) {
        auto marked = mark_output_locked(id);
        if (!marked) return marked;
      }
      return Ok{};
    }
    // A list of at least one id per 64 nodes takes no less room than bits
    // for the whole table: they are made at once, and each mark is then a
    // bit test and an append that cannot throw.
    if (marked_.size() < words) marked_.resize(words, 0);
    for (const std::uint32_t id : ids) {
      if (id >= count) return Unexpected{BadNodeId{id}};
      std::uint64_t& word = marked_[id >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (id & 63);
      if ((word & bit) != 0) continue;
      word |= bit;
      outputs_.push_back(id);
    }
    return Ok{};
  });
}

Expected<Ok, BadNodeId> Store::mark_output_locked(NodeId id) {
  if (id >= table_.size()) return Unexpected{BadNodeId{id}};
  const std::uint64_t word = id >> 6;
  const std::uint64_t bit = std::uint64_t{1} << (id & 63);
  if (word < marked_.size() && (marked_[word] & bit) != 0) return Ok{};
  // Geometric growth: reserving one more slot per mark would copy the
  // whole list on every mark, quadratic for a blob with many outputs.
  // A failed reservation leaves only the spare room behind.
  if (outputs_.size() == outputs_.capacity()) outputs_.reserve(outputs_.size() < 8 ? 16 : outputs_.size() * 2);
  if (word >= marked_.size()) {
    const std::uint64_t words = (table_.size() + 63) / 64;
    marked_.resize(std::min(words, std::max(word + 1, marked_.size() * 2)), 0);
  }
  marked_[word] |= bit;
  outputs_.push_back(id);  // cannot throw after the reserve
  return Ok{};
}

std::vector<NodeId> Store::outputs() const {
  return mutex_.with_lock([&] { return outputs_; });
}

Snapshot Store::snapshot() const {
  return mutex_.with_lock([&] { return Snapshot{table_.nodes(), outputs_}; });
}

Expected<std::span<const NodeId>, BadNodeId> chosen_outputs(const Snapshot& snapshot,
                                                            std::optional<std::span<const NodeId>> given) {
  if (!given) return std::span<const NodeId>(snapshot.outputs);
  for (const NodeId id : *given) {
    if (id >= snapshot.nodes.size()) return Unexpected{BadNodeId{id}};
  }
  return *given;
}

TableView Store::view() const {
  return mutex_.with_lock([&] { return table_.nodes(); });
}

std::vector<Node> Store::nodes() const { return view().to_nodes(); }

TableView Store::nodes_since(std::uint64_t watermark) const {
  return mutex_.with_lock([&] {
    const std::uint64_t count = table_.size();
    return table_.view(std::min(watermark, count), count);
  });
}

}  // namespace zorbant
