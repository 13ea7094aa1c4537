#include "store/node_table.hpp"

#include <atomic>
#include <cstring>

namespace zorbant {

namespace {

std::atomic<std::uint64_t> next_serial{1};

// Writes parameter entries, four words each from `e`: key text id, value
// kind, low and high half of the value (a Str value's text id), resolving
// each text through `text_id`; false as soon as one gives nothing. Sets
// `has_float` when some value is a Float.
template <class TextId>
[[gnu::always_inline]] inline bool encode_params(std::span<const ParamView> params, std::uint32_t* e,
                                                 std::uint8_t& has_float, TextId&& text_id) {
  for (const ParamView& p : params) {
    const auto key = text_id(p.key);
    if (!key) return false;
    std::uint64_t bits = p.value.bits();
    if (p.value.kind() == ValueKind::Str) {
      const auto text = text_id(p.value.as_str());
      if (!text) return false;
      bits = *text;
    } else if (p.value.kind() == ValueKind::Float) {
      has_float = 1;
    }
    EntryView::write(e, *key, p.value.kind(), bits);
    e += kEntryWords;
  }
  return true;
}

// The text ids of a descriptor, each resolved through `text_id` (the last
// `kNone` for no preprocessing_ref); none as soon as one gives nothing.
template <class TextId>
std::optional<DescriptorPool::Texts> descriptor_text_ids(const DescriptorView& d, TextId&& text_id) {
  DescriptorPool::Texts ids;
  const auto five = d.texts();
  for (std::size_t i = 0; i < 5; ++i) {
    const auto id = text_id(five[i]);
    if (!id) return std::nullopt;
    ids[i] = *id;
  }
  ids[5] = kNone;
  if (d.preprocessing_ref) {
    const auto id = text_id(*d.preprocessing_ref);
    if (!id) return std::nullopt;
    ids[5] = *id;
  }
  return ids;
}

// Most nodes are a few words (two inputs, or an input and two parameters):
// such a run is copied with moves of fixed size, where a copy of a run-time
// length is a library call.
void copy_words(std::uint32_t* to, std::span<const std::uint32_t> from) noexcept {
  const std::size_t n = from.size();
  const std::uint32_t* f = from.data();
  if (n >= 4 && n <= 8) {
    std::memcpy(to, f, 16);
    std::memcpy(to + n - 4, f + n - 4, 16);
  } else if (n < 4) {
    if (n > 0) to[0] = f[0];
    if (n > 1) to[1] = f[1];
    if (n > 2) to[2] = f[2];
  } else {
    std::memcpy(to, f, from.size_bytes());
  }
}

}  // namespace

// ---------------------------------------------------------------- table

NodeTable::NodeTable(std::uint64_t max_nodes)
    : seed_(random_hash_seed()),
      max_nodes_(std::min(max_nodes, kMaxNodes)),
      serial_(next_serial.fetch_add(1, std::memory_order_relaxed)),
      texts_(seed_ ^ 0x9E3779B97F4A7C15ULL),
      descriptors_(seed_ ^ 0xC2B2AE3D27D4EB4FULL) {}

std::span<const std::uint32_t> NodeTable::words_of(const Record& r) const noexcept {
  std::size_t n = r.n_inputs;
  if (r.kind == NodeKind::Stage) {
    n += 1 + r.words[r.n_inputs];
  } else {
    n += kEntryWords * std::size_t{r.n_items};
  }
  return {r.words, n};
}

template <class TextId, class DescriptorId>
bool NodeTable::encode(const NodeDraft& d, Probe& out, std::vector<std::uint32_t>& w, TextId&& text_id,
                       DescriptorId&& descriptor_id) const {
  Record& rec = out.rec;
  rec = Record{0, nullptr, 0, 0, 0, d.kind(), 0};
  // Inputs lead the words whatever the field order, so that they can be
  // read as one span. The buffer only grows: every word below `n` is
  // written here, so it is not cleared first.
  const std::size_t n_in = d.kind() == NodeKind::Source ? 0 : d.inputs().size();
  rec.n_inputs = static_cast<std::uint32_t>(n_in);
  std::size_t n = n_in + (d.kind() == NodeKind::Stage ? 0 : kEntryWords * d.params().size());
  if (w.size() < n) w.resize(std::max(n, 2 * w.size()));
  std::uint32_t* o = w.data();
  for (std::size_t i = 0; i < n_in; ++i) o[i] = static_cast<std::uint32_t>(d.inputs()[i]);
  for (const Field f : fields_of(d.kind())) {
    switch (f) {
      case Field::Name: {
        const auto id = text_id(d.name());
        if (!id) return false;
        rec.head = *id;
        break;
      }
      case Field::Descriptor: {
        const auto id = descriptor_id(d.descriptor());
        if (!id) return false;
        rec.head = *id;
        break;
      }
      case Field::Params: {
        if (!encode_params(d.params(), o + n_in, rec.has_float, text_id)) return false;
        rec.n_items = static_cast<std::uint32_t>(d.params().size());
        break;
      }
      case Field::Inputs: break;  // written above
      case Field::Members: {
        // Of a length known only once written: appended after the inputs.
        w.resize(n_in);
        w.push_back(0);
        for (const MemberDraft& m : d.members()) {
          const auto key = text_id(m.key);
          if (!key) return false;
          w.push_back(*key);
          w.push_back(static_cast<std::uint32_t>(m.refs.size()));
          for (const StageRef r : m.refs) {
            const std::size_t at = w.size();
            w.resize(at + 2);
            write_ref(w.data() + at, r);
          }
        }
        w[n_in] = static_cast<std::uint32_t>(w.size() - n_in - 1);
        n = w.size();
        rec.n_items = static_cast<std::uint32_t>(d.members().size());
        break;
      }
    }
  }
  out.words = std::span<const std::uint32_t>(w.data(), n);
  finish_hash(out);
  return true;
}

void NodeTable::finish_hash(Probe& p) const noexcept {
  p.hash = hash_of(p.rec, p.words.data());
  p.rec.hash = p.hash;
}

bool NodeTable::matches(const Probe& p, std::uint32_t pos) const noexcept {
  const Record& r = records_[pos];
  if (r.kind != p.rec.kind || r.head != p.rec.head || r.n_inputs != p.rec.n_inputs || r.n_items != p.rec.n_items) {
    return false;
  }
  const std::span<const std::uint32_t> stored = words_of(r);
  if (stored.size() != p.words.size()) return false;
  const std::uint32_t* w = p.words.data();
  if (!r.has_float && !p.rec.has_float) {
    return stored.empty() || std::memcmp(stored.data(), w, stored.size_bytes()) == 0;
  }
  if (r.n_inputs != 0 && std::memcmp(stored.data(), w, r.n_inputs * sizeof(std::uint32_t)) != 0) {
    return false;
  }
  return same_param_words(stored.data() + r.n_inputs, w + r.n_inputs, r.n_items);
}

bool NodeTable::lookup(const NodeDraft& draft, Probe& p) {
  if (!short_texts_) short_texts_ = std::make_unique<ShortTexts>();
  ShortTexts& recent = *short_texts_;
  return encode(
      draft, p, scratch_,
      [&](std::string_view t) {
        return t.size() <= ShortTexts::kMaxBytes ? recent.find(texts_, t) : texts_.find(t);
      },
      [&](const DescriptorView& d) -> std::optional<std::uint32_t> {
        const auto ids = descriptor_text_ids(d, [&](std::string_view t) { return texts_.find(t); });
        if (!ids) return std::nullopt;
        return descriptors_.find(*ids);
      });
}

std::optional<std::uint64_t> NodeTable::find(const NodeDraft& draft) {
  Probe p;
  if (!lookup(draft, p)) return std::nullopt;
  if (const auto spot = index_.find(p, p.hash); spot.found()) return std::uint64_t{spot.pos};
  return std::nullopt;
}

std::optional<TableFull> NodeTable::over_node_limit() const {
  if (records_.size() >= max_nodes_) return TableFull::more_than(max_nodes_, "nodes");
  return std::nullopt;
}

std::optional<TableFull> NodeTable::over_limits(const NodeDraft& draft) const {
  // A node without members, in a table below its limit, passes every limit
  // with four comparisons: the full check is for the rest.
  if (records_.size() < max_nodes_ && draft.members().empty() && draft.inputs().size() <= kMax32 &&
      draft.params().size() <= kMax32) [[likely]] {
    return std::nullopt;
  }
  if (auto full = over_node_limit()) return full;
  return over_counts(draft);
}

std::optional<TableFull> NodeTable::over_counts(const NodeDraft& draft) {
  // Counts the durable form and the records hold in 32 bits.
  const auto over = [](std::uint64_t n) { return n > kMax32; };
  if (over(draft.inputs().size())) return TableFull::more_than(kMax32, "inputs in one node");
  if (over(draft.params().size())) return TableFull::more_than(kMax32, "parameters in one node");
  if (over(draft.members().size())) return TableFull::more_than(kMax32, "members in one node");
  for (const MemberDraft& m : draft.members()) {
    if (over(m.refs.size())) return TableFull::more_than(kMax32, "references in one stage member");
    for (const StageRef r : m.refs) {
      if (r.index > 0x7FFFFFFFFFFFFFFFULL) {
        return TableFull{"a stage reference index cannot exceed 9223372036854775807", 0x7FFFFFFFFFFFFFFFULL};
      }
    }
  }
  return std::nullopt;
}

std::optional<TableFull> NodeTable::encode_interning(const NodeDraft& draft, Probe& p, std::vector<std::uint32_t>& w,
                                                     ShortTexts* recent) {
  std::optional<TableFull> full;
  const auto intern_text = [&](std::string_view t) -> std::optional<std::uint32_t> {
    auto id = recent != nullptr && t.size() <= ShortTexts::kMaxBytes ? recent->intern(texts_, t) : texts_.intern(t);
    if (!id) {
      full = std::move(id).error();
      return std::nullopt;
    }
    return *id;
  };
  const bool encoded = encode(draft, p, w, intern_text, [&](const DescriptorView& d) -> std::optional<std::uint32_t> {
    const auto ids = descriptor_text_ids(d, intern_text);
    if (!ids) return std::nullopt;
    auto id = descriptors_.intern(*ids);
    if (!id) {
      full = std::move(id).error();
      return std::nullopt;
    }
    return *id;
  });
  if (!encoded) return full;
  return std::nullopt;
}

Expected<std::uint64_t, TableFull> NodeTable::insert(const NodeDraft& draft) {
  if (auto full = over_limits(draft)) return Unexpected{std::move(*full)};
  Probe p;
  if (auto full = encode_interning(draft, p, scratch_)) return Unexpected{std::move(*full)};
  return append(p);
}

std::optional<TableFull> NodeTable::encode_ahead(const NodeDraft& draft, Encoded& out) {
  if (auto full = over_counts(draft)) return full;
  if (draft.kind() != NodeKind::Source) {
    for (const NodeId input : draft.inputs()) ensure(input <= kMax32, "an encoded node's inputs fit in 32 bits");
  }
  if (!short_texts_) short_texts_ = std::make_unique<ShortTexts>();
  Probe p;
  if (auto full = encode_interning(draft, p, out.words_, short_texts_.get())) return full;
  out.n_words_ = static_cast<std::uint32_t>(p.words.size());
  out.rec_ = p.rec;
  // While the index is deferred no look-up comes, and a load would only
  // take a line fill from the work at hand.
  if (deferred_from_ == kNotDeferred) index_.prefetch(p.hash);
  return std::nullopt;
}

bool NodeTable::encode_known(const NodeDraft& draft, const KnownTexts& known, Encoded& out) const {
  // The words and record `encode` writes, for the kinds without a
  // descriptor or members; past a per-node count, or with an input that no
  // 32-bit position names, the node takes the way that reports it.
  const NodeKind kind = draft.kind();
  if (kind == NodeKind::External || kind == NodeKind::Stage) return false;
  const std::span<const NodeId> inputs = kind == NodeKind::Source ? std::span<const NodeId>{} : draft.inputs();
  const std::span<const ParamView> params = draft.params();
  if (inputs.size() > kMax32 || params.size() > kMax32) return false;
  const auto text_id = [&](std::string_view t) noexcept { return known.find(serial_, t); };
  Record& rec = out.rec_;
  rec = Record{0, nullptr, 0, static_cast<std::uint32_t>(inputs.size()), static_cast<std::uint32_t>(params.size()),
               kind, 0};
  if (kind != NodeKind::Exchange) {
    const auto name = text_id(draft.name());
    if (!name) return false;
    rec.head = *name;
  }
  const std::size_t n_words = inputs.size() + kEntryWords * params.size();
  if (out.words_.size() < n_words) out.words_.resize(std::max<std::size_t>(n_words, 16));
  std::uint32_t* const w = out.words_.data();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] > kMax32) return false;
    w[i] = static_cast<std::uint32_t>(inputs[i]);
  }
  if (!encode_params(params, w + inputs.size(), rec.has_float, text_id)) return false;
  rec.hash = hash_of(rec, w);
  out.n_words_ = static_cast<std::uint32_t>(n_words);
  index_.prefetch_unlocked(rec.hash);
  return true;
}

void NodeTable::learn_texts(const NodeDraft& draft, std::uint64_t pos, KnownTexts& known) const noexcept {
  // Each text is entered as the pool's own copy, whose bytes a long text's
  // entry keeps pointing at (the draft's are the caller's, for this call).
  const Record& r = records_[pos];
  const auto remember = [&](std::uint32_t id) noexcept { known.remember(serial_, texts_[id], id); };
  switch (r.kind) {
    case NodeKind::Source:
    case NodeKind::Op:
    case NodeKind::Reduction: remember(r.head); break;
    case NodeKind::Exchange: break;
    case NodeKind::External:
    case NodeKind::Stage: return;
  }
  // The entries are stored in the draft's order, one for one.
  const std::uint32_t* e = r.words + r.n_inputs;
  for (const ParamView& param : draft.params()) {
    const EntryView entry(e);
    remember(entry.key());
    if (param.value.kind() == ValueKind::Str) remember(entry.low());
    e += kEntryWords;
  }
}

[[gnu::flatten]] Expected<std::uint64_t, TableFull> NodeTable::intern(const Encoded& e) {
  Probe p{e.rec_, e.words(), e.rec_.hash};
  const auto spot = index_.find(p, p.hash);
  if (spot.found()) return std::uint64_t{spot.pos};
  if (auto full = over_node_limit()) return Unexpected{std::move(*full)};
  return append(p, spot);
}

template <class Write>
std::uint64_t NodeTable::append_written(std::size_t n_words, const Index::Spot& spot, Write&& write) {
  const auto mark = words_.mark();
  try {
    return append_record(write(words_.allocate(n_words)), spot);
  } catch (...) {
    words_.rollback(mark);
    throw;
  }
}

std::uint64_t NodeTable::append(Probe& p, const Index::Spot& spot) {
  return append_written(p.words.size(), spot, [&](std::uint32_t* w) -> const Probe& {
    copy_words(w, p.words);
    p.rec.words = w;
    return p;
  });
}

std::uint64_t NodeTable::append_record(const Probe& p, const Index::Spot& spot) {
  if (deferred_from_ == kNotDeferred) return append_indexed(records_, p.rec, index_, p.hash, spot);
  // Room for every node held, the deferred ones included.
  index_.reserve(records_.size() + 1);
  records_.reserve_one_more();
  records_.push_back(p.rec);
  return records_.size() - 1;
}

Expected<std::uint64_t, TableFull> NodeTable::append_deferred(const Encoded& e) {
  ensure(deferred_from_ != kNotDeferred, "appending without a look-up only while the index is deferred");
  if (auto full = over_node_limit()) return Unexpected{std::move(*full)};
  Probe p{e.rec_, e.words(), e.rec_.hash};
  return append(p, Index::Spot{});
}

bool NodeTable::enter_deferred(bool check_distinct) noexcept {
  constexpr std::uint64_t kAhead = 16;
  const std::uint64_t first = deferred_from_;
  const std::uint64_t n = records_.size();
  if (!check_distinct) {
    // Nothing is looked up, so the order they go in is free.
    index_.insert_all(
        n - first, [&](std::uint64_t k) noexcept { return static_cast<std::uint32_t>(first + k); },
        [&](std::uint64_t k) noexcept { return records_[first + k].hash; });
    deferred_from_ = kNotDeferred;
    return true;
  }
  for (std::uint64_t pos = first; pos < n; ++pos) {
    if (pos + kAhead < n) index_.prefetch(records_[pos + kAhead].hash);
    const Record& r = records_[pos];
    const Index::Spot spot = index_.find(Probe{r, words_of(r), r.hash}, r.hash);
    if (spot.found()) return false;
    index_.insert(static_cast<std::uint32_t>(pos), r.hash, spot);
  }
  deferred_from_ = kNotDeferred;
  return true;
}

Expected<std::uint64_t, TableFull> NodeTable::append_unique_stage(std::span<const std::uint32_t> inputs,
                                                                   std::span<const std::uint32_t> member_keys,
                                                                   std::span<const std::uint32_t> ref_begin,
                                                                   std::span<const StageRef> refs) {
  if (auto full = over_node_limit()) return Unexpected{std::move(*full)};
  ensure(inputs.size() <= kMax32 && member_keys.size() <= kMax32 && ref_begin.size() == member_keys.size() + 1,
         "an emitted Stage node fits a record");
  // The layout `encode` writes for a Stage: inputs, the word count of the
  // members, then per member its key, its reference count and two words per
  // reference. Its size is known up front, so it is written in place, not
  // gathered and then copied.
  const std::size_t member_words = 2 * member_keys.size() + 2 * std::size_t{ref_begin.back() - ref_begin.front()};
  const std::size_t n_words = inputs.size() + 1 + member_words;
  Probe p;
  return append_written(n_words, {}, [&](std::uint32_t* const w) -> const Probe& {
    std::uint32_t* out = std::copy(inputs.begin(), inputs.end(), w);
    *out++ = static_cast<std::uint32_t>(member_words);
    for (std::size_t j = 0; j < member_keys.size(); ++j) {
      *out++ = member_keys[j];
      *out++ = ref_begin[j + 1] - ref_begin[j];
      for (std::uint32_t k = ref_begin[j]; k < ref_begin[j + 1]; ++k) out = write_ref(out, refs[k]);
    }
    p.rec = Record{0, w, 0, static_cast<std::uint32_t>(inputs.size()), static_cast<std::uint32_t>(member_keys.size()),
                   NodeKind::Stage, 0};
    p.words = std::span<const std::uint32_t>(w, n_words);
    finish_hash(p);
    return p;
  });
}

Expected<std::uint64_t, TableFull> NodeTable::intern(const NodeDraft& draft) {
  Probe p;
  // When every text is known the encoded form serves both the look-up and
  // the append, and the look-up's one walk of the index says where a new
  // node goes; otherwise the node is new and its texts are added first.
  if (!lookup(draft, p)) return insert(draft);
  const auto spot = index_.find(p, p.hash);
  if (spot.found()) return std::uint64_t{spot.pos};
  if (auto full = over_limits(draft)) return Unexpected{std::move(*full)};
  return append(p, spot);
}

}  // namespace zorbant
