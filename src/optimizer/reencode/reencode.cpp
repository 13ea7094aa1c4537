#include "optimizer/reencode/reencode.hpp"

#include <algorithm>
#include <utility>

#include "store/encoded_words.hpp"

namespace zorbant {

namespace {

// The target's id of id `id` of the source, through `cache`: interned by
// `intern_here` the first time, and answered by the cache from then on.
template <class InternHere>
Expected<std::uint32_t, TableFull> map_once(std::vector<std::uint32_t>& cache, std::uint32_t id,
                                            InternHere&& intern_here) {
  if (id >= cache.size()) cache.resize(std::max<std::size_t>(id + 1, cache.size() * 2), std::uint32_t{kNone});
  if (cache[id] != kNone) return cache[id];
  auto here = intern_here(id);
  if (here) cache[id] = *here;
  return here;
}

// The general way of `encode_from`, for what its fast path leaves: a text
// new to the map, a Stage, an External, a first node of another source
// table, or another number of inputs. Gives the same words and hash.
[[gnu::noinline]] std::optional<TableFull> encode_from_slowly(NodeTable& to, const NodeTable& from,
                                                              std::uint64_t pos, std::span<const NodeId> inputs,
                                                              IdMap& ids, NodeTable::Encoded& out) {
  const NodeTable::Record& r = from.record(pos);
  std::optional<TableFull> full;
  const auto text = [&](std::uint32_t id) -> std::uint32_t {
    // A stream of nodes meets the same few texts over and over: after the
    // first sight of each, the map alone answers.
    if (ids.is_of(from)) {
      if (const std::uint32_t here = ids.known(id); here != kNone) [[likely]] return here;
    }
    auto here = ids.text(to, from, id);
    if (!here) {
      // The first failure is the one reported, whichever field meets it.
      if (!full) full = std::move(here).error();
      return 0;
    }
    return *here;
  };

  // The words after the inputs; the inputs given may be more or fewer than
  // the node's own.
  const std::span<const std::uint32_t> w = from.words_of(r).subspan(r.n_inputs);
  ensure(inputs.size() <= kMax32, "a re-encoded node's inputs fit a record");
  const std::size_t n_in = inputs.size();
  const std::size_t n_words = n_in + w.size();
  std::uint32_t* const words = out.words_for(n_words);
  for (std::size_t i = 0; i < n_in; ++i) words[i] = static_cast<std::uint32_t>(inputs[i]);
  std::uint32_t* const o = words + n_in;
  NodeTable::Record rec{0, nullptr, r.head, static_cast<std::uint32_t>(n_in), r.n_items, r.kind, r.has_float};
  // The words keep their layout (inputs, then parameter entries or
  // members) whatever the kind's field order, and so does the first
  // failure reported: the head's, then the parameters' or members'.
  switch (r.kind) {
    case NodeKind::Source:
    case NodeKind::Op:
    case NodeKind::Reduction: rec.head = text(r.head); break;
    case NodeKind::External: {
      auto here = ids.descriptor(to, from, r.head);
      if (!here) return std::move(here).error();
      rec.head = *here;
      break;
    }
    case NodeKind::Stage:
    case NodeKind::Exchange: break;
  }
  if (r.kind == NodeKind::Stage) {
    o[0] = w[0];
    for (MemberCursor m(w.data() + 1); m.at() < w.data() + w.size(); m.next()) {
      std::uint32_t* const at = o + (m.at() - w.data());
      at[0] = text(m.key());
      std::copy(m.at() + 1, m.at() + m.size(), at + 1);
    }
  } else {
    for (std::size_t k = 0; k < w.size(); k += kEntryWords) {
      const EntryView e(w.data() + k);
      EntryView::write(o + k, text(e.key()), e.kind(), e.kind() == ValueKind::Str ? text(e.low()) : e.low(),
                       e.high());
    }
  }
  if (full) return full;
  to.seal(out, rec, n_words);
  return std::nullopt;
}

}  // namespace

void IdMap::start_from(const NodeTable& from) noexcept {
  if (is_of(from)) return;
  texts_.clear();
  descriptors_.clear();
  from_ = from.serial();
}

Expected<std::uint32_t, TableFull> IdMap::text(NodeTable& to, const NodeTable& from, std::uint32_t id) {
  start_from(from);
  return map_once(texts_, id, [&](std::uint32_t i) { return to.intern_text(from.text(i)); });
}

Expected<std::uint32_t, TableFull> IdMap::descriptor(NodeTable& to, const NodeTable& from, std::uint32_t id) {
  start_from(from);
  return map_once(descriptors_, id, [&](std::uint32_t i) -> Expected<std::uint32_t, TableFull> {
    DescriptorPool::Texts t = from.descriptor_texts(i);
    for (std::uint32_t& text_id : t) {
      if (text_id == kNone) continue;
      auto here = text(to, from, text_id);
      if (!here) return Unexpected{std::move(here).error()};
      text_id = *here;
    }
    return to.intern_descriptor(t);
  });
}

std::optional<TableFull> encode_from(NodeTable& to, const NodeTable& from, std::uint64_t pos,
                                     std::span<const NodeId> inputs, IdMap& ids, NodeTable::Encoded& out) {
  const NodeTable::Record& r = from.record(pos);
  // Almost every node of a stream is a named node or an Exchange whose
  // texts the map knows already: it is translated word by word with no
  // call, and hashed as the table hashes it.
  if (ids.is_of(from) && r.kind != NodeKind::Stage && r.kind != NodeKind::External && inputs.size() == r.n_inputs)
      [[likely]] {
    const std::uint32_t n_in = r.n_inputs;
    const std::size_t n_words = n_in + kEntryWords * std::size_t{r.n_items};
    const std::uint32_t head = r.kind == NodeKind::Exchange ? r.head : ids.known(r.head);
    if (head != kNone && out.room() >= n_words) {
      std::uint32_t* const o = out.words_for(n_words);
      for (std::uint32_t i = 0; i < n_in; ++i) o[i] = static_cast<std::uint32_t>(inputs[i]);
      if (translate_entries(ids, r.words + n_in, r.n_items, o + n_in)) [[likely]] {
        to.seal(out, NodeTable::Record{0, nullptr, head, n_in, r.n_items, r.kind, r.has_float}, n_words);
        return std::nullopt;
      }
    }
  }
  return encode_from_slowly(to, from, pos, inputs, ids, out);
}

}  // namespace zorbant
