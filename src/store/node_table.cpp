#include "store/node_table.hpp"

#include <atomic>
#include <cstring>

namespace zorbant {

namespace {

std::atomic<std::uint64_t> next_serial{1};
// One id is kept free in each pool, for "absent".
constexpr std::uint64_t kMaxPoolEntries = 0xFFFFFFFFu;

std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

// Two runs of parameter words, four per entry: equal keys and kinds, and
// equal values, floats by canonical bits.
bool same_param_words(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n_items) noexcept {
  for (std::uint32_t k = 0; k < n_items; ++k, a += 4, b += 4) {
    if (a[0] != b[0] || a[1] != b[1]) return false;
    std::uint64_t x = (std::uint64_t{a[3]} << 32) | a[2];
    std::uint64_t y = (std::uint64_t{b[3]} << 32) | b[2];
    if (static_cast<ValueKind>(a[1]) == ValueKind::Float) {
      x = canonical_bits(float_from_bits(x));
      y = canonical_bits(float_from_bits(y));
    }
    if (x != y) return false;
  }
  return true;
}

// `words` with the value of every float parameter (`n_items` entries of
// four words from `params_at`) replaced by its canonical bits, so that every
// NaN hashes alike; copied into `out` only when there is a float to change.
std::span<const std::uint32_t> canonical_floats(std::span<const std::uint32_t> words, bool has_float,
                                                std::uint32_t params_at, std::uint32_t n_items,
                                                std::vector<std::uint32_t>& out) {
  if (!has_float) return words;
  out.assign(words.begin(), words.end());
  std::uint32_t* e = out.data() + params_at;
  for (std::uint32_t k = 0; k < n_items; ++k, e += 4) {
    if (static_cast<ValueKind>(e[1]) != ValueKind::Float) continue;
    const std::uint64_t bits = canonical_bits(float_from_bits((std::uint64_t{e[3]} << 32) | e[2]));
    e[2] = static_cast<std::uint32_t>(bits);
    e[3] = static_cast<std::uint32_t>(bits >> 32);
  }
  return out;
}

// The hash of a node's words: one multiply per word, read in place. A
// hash of the byte run costs a call that picks a path by length, and a node
// with a float had to be copied first to canonicalise it; every table
// hashes a node on each look-up (a store on every build call), so this is
// on the hottest path there is. The seed is the table's, mixed with the
// record's fields.
class WordHash {
 public:
  explicit WordHash(std::uint64_t seed) noexcept : h_(seed) {}
  // The 128-bit product folded to 64 bits: every bit of the state reaches
  // the top bits, which pick the index slot.
  void add(std::uint64_t x) noexcept { h_ = XXH3_mul128_fold64(h_ ^ x, 0x9FB21C651E98DF25ULL); }
  // A parameter entry: key and kind, then the value, a float by its
  // canonical bits so that every NaN hashes alike.
  void add_param(const std::uint32_t* e) noexcept {
    std::uint64_t value = (std::uint64_t{e[3]} << 32) | e[2];
    if (static_cast<ValueKind>(e[1]) == ValueKind::Float) value = canonical_bits(float_from_bits(value));
    add((std::uint64_t{e[1]} << 32) | e[0]);
    add(value);
  }
  std::uint64_t done() const noexcept { return mix(h_); }

 private:
  std::uint64_t h_;
};

// A pair of inputs in ascending order, mixed into `seed`: a node and its
// swapped copy hash alike, and distinct pairs give distinct seeds.
std::uint64_t seed_with_pair(std::uint64_t seed, std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t lo = std::min(a, b);
  const std::uint64_t hi = std::max(a, b);
  return mix(seed ^ (((hi << 32) | lo) * 0x9E3779B97F4A7C15ULL));
}

// The words `w` of a node (its inputs, then its parameter entries or Stage
// members), hashed from `seed`, the hash of its record's other fields. With
// `either_order`, two inputs hash alike in both orders.
[[gnu::always_inline]] inline std::uint64_t word_hash(std::uint64_t seed, NodeKind kind, std::uint32_t n_inputs,
                                                     std::uint32_t n_items, const std::uint32_t* w,
                                                     bool either_order = true) noexcept {
  std::uint32_t i = 0;
  if (either_order && n_inputs == 2) {
    seed = seed_with_pair(seed, w[0], w[1]);
    i = 2;
  }
  WordHash h(seed);
  for (; i < n_inputs; ++i) h.add(w[i]);
  if (kind == NodeKind::Stage) {
    const std::uint32_t end = n_inputs + 1 + w[n_inputs];
    for (; i < end; ++i) h.add(w[i]);
  } else {
    for (std::uint32_t k = 0; k < n_items; ++k, i += 4) h.add_param(w + i);
  }
  return h.done();
}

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
    e[0] = *key;
    e[1] = static_cast<std::uint32_t>(p.value.kind());
    std::uint64_t bits = p.value.bits();
    if (p.value.kind() == ValueKind::Str) {
      const auto text = text_id(p.value.as_str());
      if (!text) return false;
      bits = *text;
    } else if (p.value.kind() == ValueKind::Float) {
      has_float = 1;
    }
    e[2] = static_cast<std::uint32_t>(bits);
    e[3] = static_cast<std::uint32_t>(bits >> 32);
    e += 4;
  }
  return true;
}

// The id here of id `id` of another table, through `cache`: interned by
// `intern_here` the first time, and answered by the cache from then on.
template <class InternHere>
Expected<std::uint32_t, TableFull> map_once(std::vector<std::uint32_t>& cache, std::uint32_t id,
                                            InternHere&& intern_here) {
  if (id >= cache.size()) cache.resize(std::max<std::size_t>(id + 1, cache.size() * 2), std::uint32_t{kNone});
  if (cache[id] != std::uint32_t{kNone}) return cache[id];
  auto here = intern_here(id);
  if (here) cache[id] = *here;
  return here;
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

TableFull TableFull::more_than(std::uint64_t limit, std::string_view what) {
  return TableFull{"a graph cannot hold more than " + std::to_string(limit) + " " + std::string(what), limit};
}

// ---------------------------------------------------------------- texts

TextPool::TextPool(std::uint64_t seed) : seed_(seed) {}

std::uint64_t TextPool::hash_of(std::string_view text) const noexcept {
  return XXH3_64bits_withSeed(text.data(), text.size(), seed_);
}

std::optional<std::uint32_t> TextPool::find(std::string_view text) const {
  const auto spot = index_.find(Probe{text}, hash_of(text));
  if (spot.found()) return spot.pos;
  return std::nullopt;
}

namespace {

// Appends `entry` to `entries` and enters its position into `index` where
// the look-up ended (`spot`). Both make their room first, so if memory runs
// out neither has changed; the room stays for the next try.
template <class Entries, class Entry, class Index>
std::uint32_t append_indexed(Entries& entries, const Entry& entry, Index& index, std::uint64_t hash,
                             const typename Index::Spot& spot) {
  index.reserve_one_more();
  entries.reserve_one_more();
  const auto pos = static_cast<std::uint32_t>(entries.size());
  entries.push_back(entry);
  index.insert(pos, hash, spot);
  return pos;
}

}  // namespace

Expected<std::uint32_t, TableFull> TextPool::intern(std::string_view text) {
  const std::uint64_t h = hash_of(text);
  const auto spot = index_.find(Probe{text}, h);
  if (spot.found()) return spot.pos;
  if (entries_.size() >= kMaxPoolEntries) return Unexpected{TableFull::more_than(kMaxPoolEntries, "distinct texts")};
  const auto mark = bytes_.mark();
  char* data = bytes_.allocate(text.size());
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  try {
    return append_indexed(entries_, Entry{data, text.size()}, index_, h, spot);
  } catch (...) {
    bytes_.rollback(mark);
    throw;
  }
}

// ---------------------------------------------------------------- descriptors

std::uint64_t DescriptorPool::hash_of(const Texts& texts) const noexcept {
  return XXH3_64bits_withSeed(texts.data(), sizeof(Texts), seed_);
}

std::optional<std::uint32_t> DescriptorPool::find(const Texts& texts) const {
  const auto spot = index_.find(Probe{&texts}, hash_of(texts));
  if (spot.found()) return spot.pos;
  return std::nullopt;
}

Expected<std::uint32_t, TableFull> DescriptorPool::intern(const Texts& texts) {
  const std::uint64_t h = hash_of(texts);
  const auto spot = index_.find(Probe{&texts}, h);
  if (spot.found()) return spot.pos;
  if (entries_.size() >= kMaxPoolEntries) return Unexpected{TableFull::more_than(kMaxPoolEntries, "distinct descriptors")};
  return append_indexed(entries_, Entry{texts}, index_, h, spot);
}

// ---------------------------------------------------------------- views

ParamMap ParamsRef::to_map() const {
  ParamMap map;
  map.reserve(n_);
  for (const ParamView e : *this) map.push_back(ParamEntry{std::string(e.key), e.value.to_value()});
  return map;
}

StageMember MemberRef::to_member() const {
  StageMember m{std::string(key), {}};
  m.refs.assign(refs.begin(), refs.end());
  return m;
}

std::vector<StageMember> MembersRef::to_members() const {
  std::vector<StageMember> out;
  out.reserve(n_);
  for (const MemberRef m : *this) out.push_back(m.to_member());
  return out;
}

DescriptorView NodeRef::descriptor() const {
  const auto& r = t_->record(pos_);
  ensure(r.kind == NodeKind::External, "only an External node has a descriptor");
  const DescriptorPool::Texts& ids = t_->descriptors_[r.head];
  const TextPool& texts = t_->texts_;
  DescriptorView d{texts[ids[0]], texts[ids[1]], texts[ids[2]], texts[ids[3]], texts[ids[4]], std::nullopt};
  if (ids[5] != kNone) d.preprocessing_ref = texts[ids[5]];
  return d;
}

Node NodeRef::to_node() const {
  std::vector<NodeId> ins(inputs().begin(), inputs().end());
  switch (kind()) {
    case NodeKind::Source: return Node::source(std::string(name()), params().to_map());
    case NodeKind::Op: return Node::op(std::string(name()), params().to_map(), std::move(ins));
    case NodeKind::Reduction: return Node::reduction(std::string(name()), params().to_map(), std::move(ins));
    case NodeKind::External:
      return Node::external(descriptor().to_descriptor(), params().to_map(), std::move(ins));
    case NodeKind::Stage: return Node::stage(std::move(ins), members().to_members());
    case NodeKind::Exchange: return Node::exchange(params().to_map(), std::move(ins));
  }
  internal_failure("node of unknown kind");
}

std::uint64_t NodeRef::content_hash(std::uint64_t seed) const noexcept {
  const auto& r = t_->record(pos_);
  const std::span<const std::uint32_t> words = t_->words_of(r).subspan(r.n_inputs);
  const std::uint64_t s = mix(seed ^ (std::uint64_t{static_cast<std::uint8_t>(r.kind)} << 56) ^
                              (std::uint64_t{r.head} << 24) ^ (std::uint64_t{r.n_items} << 3));
  // Readers may run while the table's owner appends, so the scratch is the
  // thread's own.
  thread_local std::vector<std::uint32_t> canonical;
  const std::span<const std::uint32_t> hashed = canonical_floats(words, r.has_float, 0, r.n_items, canonical);
  return XXH3_64bits_withSeed(hashed.data(), hashed.size_bytes(), s);
}

bool NodeRef::same_content(const NodeRef& other) const {
  if (t_ != other.t_) return same_node(*this, other, false);
  const auto& a = t_->record(pos_);
  const auto& b = t_->record(other.pos_);
  if (a.kind != b.kind || a.head != b.head || a.n_items != b.n_items) return false;
  const std::span<const std::uint32_t> wa = t_->words_of(a).subspan(a.n_inputs);
  const std::span<const std::uint32_t> wb = t_->words_of(b).subspan(b.n_inputs);
  if (wa.size() != wb.size()) return false;
  if (!a.has_float && !b.has_float) {
    return wa.empty() || std::memcmp(wa.data(), wb.data(), wa.size_bytes()) == 0;
  }
  return same_param_words(wa.data(), wb.data(), a.n_items);
}

std::vector<Node> TableView::to_nodes() const {
  std::vector<Node> out;
  out.reserve(size());
  for (const NodeRef n : *this) out.push_back(n.to_node());
  return out;
}

// ---------------------------------------------------------------- table

NodeTable::NodeTable(std::uint64_t max_nodes) : NodeTable(PairHash::kAsGiven, max_nodes) {}

NodeTable::NodeTable(PairHash pairs, std::uint64_t max_nodes)
    : seed_(random_hash_seed()),
      max_nodes_(std::min(max_nodes, kMaxNodes)),
      pairs_(pairs),
      serial_(next_serial.fetch_add(1, std::memory_order_relaxed)),
      texts_(seed_ ^ 0x9E3779B97F4A7C15ULL),
      descriptors_(seed_ ^ 0xC2B2AE3D27D4EB4FULL) {}

std::span<const std::uint32_t> NodeTable::words_of(const Record& r) const noexcept {
  std::size_t n = r.n_inputs;
  if (r.kind == NodeKind::Stage) {
    n += 1 + r.words[r.n_inputs];
  } else {
    n += 4 * std::size_t{r.n_items};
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
  std::size_t n = n_in + (d.kind() == NodeKind::Stage ? 0 : 4 * d.params().size());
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
            w.push_back(static_cast<std::uint32_t>(r.index));
            w.push_back(static_cast<std::uint32_t>(r.index >> 32) | (r.is_member ? 0x80000000u : 0u));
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

std::uint64_t NodeTable::hash_words_seed(const Record& r) const noexcept {
  return mix(seed_ ^ (std::uint64_t{static_cast<std::uint8_t>(r.kind)} << 56) ^ (std::uint64_t{r.head} << 24) ^
             (std::uint64_t{r.n_inputs} * 0x9E3779B97F4A7C15ULL) ^ (std::uint64_t{r.n_items} << 3));
}

std::uint64_t NodeTable::hash_of(const Record& r, const std::uint32_t* words) const noexcept {
  return word_hash(hash_words_seed(r), r.kind, r.n_inputs, r.n_items, words, pairs_ == PairHash::kEitherOrder);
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
  if (p.either_order && stored[0] != w[0]) {
    // Only the other order can match; the words after the inputs still must.
    if (stored[0] != w[1] || stored[1] != w[0]) return false;
    if (!r.has_float && !p.rec.has_float) {
      return stored.size() == 2 || std::memcmp(stored.data() + 2, w + 2, stored.size_bytes() - 8) == 0;
    }
    return same_param_words(stored.data() + 2, w + 2, r.n_items);
  }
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
        DescriptorPool::Texts ids;
        const auto five = d.texts();
        for (std::size_t i = 0; i < 5; ++i) {
          const auto id = texts_.find(five[i]);
          if (!id) return std::nullopt;
          ids[i] = *id;
        }
        ids[5] = kNone;
        if (d.preprocessing_ref) {
          const auto id = texts_.find(*d.preprocessing_ref);
          if (!id) return std::nullopt;
          ids[5] = *id;
        }
        return descriptors_.find(ids);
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
    DescriptorPool::Texts ids;
    const auto five = d.texts();
    for (std::size_t i = 0; i < 5; ++i) {
      const auto id = intern_text(five[i]);
      if (!id) return std::nullopt;
      ids[i] = *id;
    }
    ids[5] = kNone;
    if (d.preprocessing_ref) {
      const auto id = intern_text(*d.preprocessing_ref);
      if (!id) return std::nullopt;
      ids[5] = *id;
    }
    auto id = descriptors_.intern(ids);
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
  out.has_swapped_hash_ = false;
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
  const std::size_t n_words = inputs.size() + 4 * params.size();
  if (out.words_.size() < n_words) out.words_.resize(std::max<std::size_t>(n_words, 16));
  std::uint32_t* const w = out.words_.data();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] > kMax32) return false;
    w[i] = static_cast<std::uint32_t>(inputs[i]);
  }
  if (!encode_params(params, w + inputs.size(), rec.has_float, text_id)) return false;
  rec.hash = hash_of(rec, w);
  out.n_words_ = static_cast<std::uint32_t>(n_words);
  out.has_swapped_hash_ = false;
  index_.prefetch_unlocked(rec.hash);
  return true;
}

std::optional<std::uint32_t> KnownTexts::find_long(std::uint64_t table, std::string_view text) const noexcept {
  const LongEntry& e = long_entries_[long_slot(table, text)];
  if (e.table == table && e.size == text.size() && std::memcmp(e.bytes, text.data(), text.size()) == 0) return e.id;
  return std::nullopt;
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
    remember(e[0]);
    if (param.value.kind() == ValueKind::Str) remember(e[2]);
    e += 4;
  }
}

std::optional<TableFull> NodeTable::encode_from(const NodeTable& from, std::uint64_t pos,
                                                std::span<const NodeId> inputs, IdMap& ids, Encoded& out) {
  const Record& r = from.record(pos);
  // Almost every node of a stream is a named node or an Exchange whose
  // texts the map knows already: it is translated word by word with no
  // call, and the hash is taken as the words are written. The rest (a new
  // text, a Stage, an External, another source table) take the general way
  // below, which gives the same words and hash, and so does a copy of one
  // node's content for a node with another number of inputs.
  if (ids.from_ == from.serial_ && r.kind != NodeKind::Stage && r.kind != NodeKind::External &&
      pairs_ == PairHash::kEitherOrder && inputs.size() == r.n_inputs) [[likely]] {
    const std::uint32_t n_in = r.n_inputs;
    const std::size_t n_words = n_in + 4 * std::size_t{r.n_items};
    const std::uint32_t head = r.kind == NodeKind::Exchange ? r.head : ids.known(r.head);
    if (head != kNone && out.words_.size() >= n_words) {
      std::uint32_t* const o = out.words_.data();
      for (std::uint32_t i = 0; i < n_in; ++i) o[i] = static_cast<std::uint32_t>(inputs[i]);
      if (translate_entries(ids, r.words + n_in, r.n_items, o + n_in)) [[likely]] {
        Record& rec = out.rec_;
        rec = Record{0, nullptr, head, n_in, r.n_items, r.kind, r.has_float};
        rec.hash = word_hash(hash_words_seed(rec), rec.kind, n_in, rec.n_items, o);
        out.n_words_ = static_cast<std::uint32_t>(n_words);
        out.has_swapped_hash_ = false;
        if (deferred_from_ == kNotDeferred) index_.prefetch(rec.hash);
        return std::nullopt;
      }
    }
  }

  // Out of line, so that the common case above sets up no frame for it.
  return [&]() __attribute__((noinline)) -> std::optional<TableFull> {
    ids.start_from(from.serial_);
    std::optional<TableFull> full;
    const auto text = [&](std::uint32_t id) -> std::uint32_t {
      // A stream of nodes meets the same few texts over and over: after the
      // first sight of each, the map alone answers.
      if (const std::uint32_t here = ids.known(id); here != kNone) [[likely]] return here;
      auto here = text_from(from, id, ids);
      if (!here) {
        // The first failure is the one reported, whichever field meets it.
        if (!full) full = std::move(here).error();
        return 0;
      }
      return *here;
    };

    // The words after the inputs; the inputs given may be more or fewer than
    // the node's own (a reduction copies one node's content for another).
    const std::span<const std::uint32_t> w = from.words_of(r).subspan(r.n_inputs);
    ensure(inputs.size() <= kMax32, "a re-encoded node's inputs fit a record");
    const std::size_t n_in = inputs.size();
    const std::size_t n_words = n_in + w.size();
    // Grown, never cleared: every word below the count is written here.
    if (out.words_.size() < n_words) out.words_.resize(std::max<std::size_t>(n_words, 16));
    for (std::size_t i = 0; i < n_in; ++i) out.words_[i] = static_cast<std::uint32_t>(inputs[i]);
    std::uint32_t* const o = out.words_.data() + n_in;
    Record& rec = out.rec_;
    rec = Record{0, nullptr, r.head, static_cast<std::uint32_t>(n_in), r.n_items, r.kind, r.has_float};
    // The words keep their layout (inputs, then parameter entries or
    // members) whatever the kind's field order, and so does the first
    // failure reported: the head's, then the parameters' or members'.
    switch (r.kind) {
      case NodeKind::Source:
      case NodeKind::Op:
      case NodeKind::Reduction: rec.head = text(r.head); break;
      case NodeKind::External: {
        auto here = map_once(ids.descriptors_, r.head, [&](std::uint32_t i) {
          DescriptorPool::Texts t = from.descriptors_[i];
          for (std::uint32_t& id : t) {
            if (id != kNone) id = text(id);
          }
          if (full) return Expected<std::uint32_t, TableFull>(Unexpected{*full});
          return descriptors_.intern(t);
        });
        if (!here) return std::move(here).error();
        rec.head = *here;
        break;
      }
      case NodeKind::Stage:
      case NodeKind::Exchange: break;
    }
    if (r.kind == NodeKind::Stage) {
      o[0] = w[0];
      for (std::size_t k = 1; k < w.size(); k += 2 + 2 * std::size_t{w[k + 1]}) {
        o[k] = text(w[k]);
        std::copy(w.begin() + k + 1, w.begin() + k + 2 + 2 * w[k + 1], o + k + 1);
      }
    } else {
      for (std::size_t k = 0; k < w.size(); k += 4) {
        o[k] = text(w[k]);
        o[k + 1] = w[k + 1];
        o[k + 2] = static_cast<ValueKind>(w[k + 1]) == ValueKind::Str ? text(w[k + 2]) : w[k + 2];
        o[k + 3] = w[k + 3];
      }
    }
    if (full) return full;
    out.n_words_ = static_cast<std::uint32_t>(n_words);
    rec.hash = hash_of(rec, out.words_.data());
    out.has_swapped_hash_ = false;
    if (deferred_from_ == kNotDeferred) index_.prefetch(rec.hash);
    return std::nullopt;
  }();
}

Expected<std::uint32_t, TableFull> NodeTable::text_from(const NodeTable& from, std::uint32_t id, IdMap& ids) {
  ids.start_from(from.serial_);
  return map_once(ids.texts_, id, [&](std::uint32_t i) { return texts_.intern(from.texts_[i]); });
}

std::span<const std::uint32_t> NodeTable::swapped_words(const Encoded& e) {
  std::vector<std::uint32_t>& swapped = scratch_;
  swapped.assign(e.words().begin(), e.words().end());
  std::swap(swapped[0], swapped[1]);
  return swapped;
}

void NodeTable::hash_both_orders(Encoded& e) {
  ensure(e.rec_.n_inputs == 2, "only a node of two inputs swaps them");
  if (pairs_ == PairHash::kEitherOrder) {
    // Both orders hash alike: the one look-up walks from the line that
    // cache started loading.
    e.swapped_hash_ = e.rec_.hash;
    e.has_swapped_hash_ = true;
    return;
  }
  Probe p{e.rec_, swapped_words(e), 0};
  finish_hash(p);
  e.swapped_hash_ = p.hash;
  e.has_swapped_hash_ = true;
  index_.prefetch(p.hash);
}

[[gnu::flatten]] Expected<std::uint64_t, TableFull> NodeTable::intern_either_order(const Encoded& e) {
  ensure(e.has_swapped_hash_, "a node is hashed both ways round before it is interned either way round");
  // With pairs hashed alike, one walk meets both orders; the table holds at
  // most one of them, so the first it meets is the one the two look-ups
  // below would give.
  Probe p{e.rec_, e.words(), e.rec_.hash, pairs_ == PairHash::kEitherOrder};
  const auto spot = index_.find(p, p.hash);
  if (spot.found()) return std::uint64_t{spot.pos};
  if (!p.either_order && e.words_[0] != e.words_[1]) {
    const Probe q{e.rec_, swapped_words(e), e.swapped_hash_};
    if (const auto other = index_.find(q, q.hash); other.found()) return std::uint64_t{other.pos};
  }
  // Only look-ups since the first, so the index has not moved and the
  // first look-up's spot still says where the node goes.
  if (auto full = over_node_limit()) return Unexpected{std::move(*full)};
  return append(p, spot);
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
      for (std::uint32_t k = ref_begin[j]; k < ref_begin[j + 1]; ++k) {
        const StageRef r = refs[k];
        *out++ = static_cast<std::uint32_t>(r.index);
        *out++ = static_cast<std::uint32_t>(r.index >> 32) | (r.is_member ? 0x80000000u : 0u);
      }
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
