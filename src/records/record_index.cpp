/*
 * Checks a binary blob once, front to back, and remembers where each record and its input ids lie,
 * so that later queries can read single records in place. build() drives a Scanner over the bytes;
 * record(), param() and member() reread them with a fresh Scanner and rely on that first check.
 * Inputs must name earlier records, so id order is also dependency order, which
 * structural_hashes() uses to finish in one pass. build_users() adds the reverse edges on demand
 * for neighbourhood(), which walks both ways. The index points into the blob, whose bytes must
 * outlive it.
 */
#include "records/record_index.hpp"

#include <algorithm>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/prefetch.hpp"
#include "ir_blob/blob_format.hpp"
#include "optimizer/keys/rule_keys.hpp"
#include "ir_blob/utf8.hpp"

namespace zorbant::records {

namespace {

// The one NaN pattern that counts as regular. Others are accepted but clear the regular flag, and
// structural_hashes() rewrites them to this one.
constexpr std::uint64_t kCanonicalNaN = 0x7FF8000000000000ULL;

// A NaN has all exponent bits set and a non-zero fraction. Infinity, 0x7FF0000000000000, has a
// zero fraction and is not one; the sign bit is ignored.
bool is_nan_bits(std::uint64_t bits) noexcept {
  return (bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL && (bits & 0x000FFFFFFFFFFFFFULL) != 0;
}

// Fields follow texts of any length and so may be unaligned, which is why the value is copied out
// and not read through a cast pointer. The bounds are the caller's concern.
template <class T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return blob::to_little(v);
}

// A checking cursor: every read first makes sure its bytes are there; the
// first failure is kept and every later read fails at once.
class Scanner {
 public:
  explicit Scanner(std::string_view b, std::size_t at = 0) : b_(b), pos_(at) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return b_.size() - pos_; }
  bool failed() const noexcept { return error_.has_value(); }
  const BlobError& error() const { return *error_; }
  bool regular() const noexcept { return regular_; }
  // Not a failure: the blob is still readable, but not in the writer's form. The flag starts true
  // and is not set again once cleared.
  void irregular() noexcept { regular_ = false; }

  // Returns false so that a reader can record the error and leave in one statement.
  bool fail(BlobError e) {
    if (!error_) error_ = e;
    return false;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return fail(BlobError::truncated());
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (remaining() < 1) return fail(BlobError::truncated());
    v = static_cast<std::uint8_t>(b_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (remaining() < 4) return fail(BlobError::truncated());
    v = load<std::uint32_t>(b_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (remaining() < 8) return fail(BlobError::truncated());
    v = load<std::uint64_t>(b_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // A text is a 32-bit byte length and that many bytes of UTF-8. `t` is a view into the blob, not
  // a copy.
  bool text(std::string_view& t) {
    std::uint32_t n;
    if (!u32(n)) return false;
    if (remaining() < n) return fail(BlobError::truncated());
    t = b_.substr(pos_, n);
    pos_ += n;
    if (!is_valid_utf8_inline(t)) return fail(BlobError::invalid_utf8());
    return true;
  }

  // Walks the entries to check them and stores only their count and where they begin; param()
  // decodes them later.
  bool params(Record& r) {
    if (!u32(r.param_count)) return false;
    r.params_at = pos_;
    std::string_view previous;
    for (std::uint32_t e = 0; e < r.param_count; ++e) {
      std::string_view key;
      std::uint8_t tag;
      if (!text(key) || !u8(tag)) return false;
      // Keys must rise strictly, so a repeated key is irregular as well as one out of order.
      if (e > 0 && !(previous < key)) irregular();
      // Saved before the switch, because the string case reuses `key` for the value.
      previous = key;
      switch (tag) {
        case blob::kIntTag:
          if (!skip(8)) return false;
          break;
        case blob::kFloatTag: {
          std::uint64_t bits;
          if (!u64(bits)) return false;
          if (is_nan_bits(bits) && bits != kCanonicalNaN) irregular();
          break;
        }
        case blob::kBoolTag: {
          std::uint8_t v;
          if (!u8(v)) return false;
          if (v > 1) irregular();
          break;
        }
        case blob::kStrTag:
          if (!text(key)) return false;
          break;
        default:
          return fail(BlobError::invalid_tag(TagContext::Param, tag));
      }
    }
    return true;
  }

  // An input must name a record before this one, which rules out cycles and lets later passes work
  // in id order.
  bool ids(Record& r, std::uint64_t position) {
    if (!u32(r.input_count)) return false;
    r.inputs_at = pos_;
    // Dividing the bytes left, not multiplying the count, keeps a huge count from overflowing the
    // test.
    if (remaining() / blob::kIdBytes < r.input_count) {
      // Report the first id past the end as the reader would: check the
      // ids that are there, then fail.
      const std::size_t whole = remaining() / blob::kIdBytes;
      for (std::size_t k = 0; k < whole; ++k) {
        const auto id = load<std::uint64_t>(b_.data() + pos_ + k * blob::kIdBytes);
        // With three ids announced but only 1 and 9 present, a record at position 5 reports id 9
        // out of range, not a truncated blob.
        if (id >= position) return fail(BlobError::node_ref_out_of_range(id));
      }
      return fail(BlobError::truncated());
    }
    for (std::uint32_t k = 0; k < r.input_count; ++k) {
      const auto id = load<std::uint64_t>(b_.data() + pos_ + k * blob::kIdBytes);
      if (id >= position) return fail(BlobError::node_ref_out_of_range(id));
    }
    pos_ += std::size_t{r.input_count} * blob::kIdBytes;
    return true;
  }

  // A member is a key and a list of references, each a tag byte and a 32-bit index.
  bool members(Record& r) {
    if (!u32(r.member_count)) return false;
    r.members_at = pos_;
    for (std::uint32_t j = 0; j < r.member_count; ++j) {
      std::string_view key;
      std::uint32_t refs;
      if (!text(key) || !u32(refs)) return false;
      for (std::uint32_t k = 0; k < refs; ++k) {
        std::uint8_t which;
        std::uint32_t index;
        if (!u8(which)) return false;
        if (which > 1) return fail(BlobError::invalid_tag(TagContext::StageRef, which));
        if (!u32(index)) return false;
        // A member may refer only to members before it, so one pass can evaluate them. An input
        // slot is not compared with the input count here; readers must allow for one the stage
        // lacks, as structural_hashes() does.
        if (which == blob::kMemberRefTag && index >= j) return fail(BlobError::node_ref_out_of_range(index));
      }
    }
    return true;
  }

  // Reads one record at the cursor; `position` is its place in the blob.
  bool record(Record& r, std::uint64_t position) {
    if (!u8(r.tag)) return false;
    switch (r.tag) {
      case blob::kSourceTag:
        return text(r.name) && params(r);
      case blob::kOpTag:
      case blob::kReductionTag:
        return text(r.name) && params(r) && ids(r, position);
      case blob::kExternalTag: {
        for (auto& field : r.descriptor) {
          if (!text(field)) return false;
        }
        std::uint8_t flag;
        if (!u8(flag)) return false;
        if (flag > 1) irregular();
        // Any non-zero flag means that a text follows, so a flag of 2 is read like 1 and merely
        // marked irregular.
        if (flag != 0) {
          std::string_view ref;
          if (!text(ref)) return false;
          r.preprocessing_ref = ref;
        }
        return params(r) && ids(r, position);
      }
      case blob::kStageTag:
        return ids(r, position) && members(r);
      case blob::kExchangeTag:
        return params(r) && ids(r, position);
      default:
        return fail(BlobError::invalid_tag(TagContext::Node, r.tag));
    }
  }

  // Unchecked: build() has compared the magic, and so knows the blob is long enough, before it
  // seeks past it.
  void seek(std::size_t at) noexcept { pos_ = at; }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
  std::optional<BlobError> error_;
  bool regular_ = true;
};

// Whether any value occurs twice: an open-addressing set of the values,
// filled with the slot of a value a few places ahead already fetched, since
// every look-up of a large table otherwise waits on memory.
bool has_repeat(const std::vector<std::uint64_t>& values) {
  // A power of two, so that `mask` can wrap the slots, and at least twice the number of values: 9
  // values get 32 slots. The table is at most half full, so a probe always meets an empty slot.
  std::size_t capacity = 16;
  while (capacity < values.size() * 2) capacity *= 2;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint64_t> table(capacity, 0);
  auto slot_of = [&](std::uint64_t v) { return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 20) & mask; };
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i + kAhead < values.size()) prefetch_line(&table[slot_of(values[i + kAhead])]);
    // Setting the low bit makes 6 and 7 look alike if their probes meet, so a repeat may be
    // reported that is not one. A true repeat is still found, since equal values start at the same
    // slot.
    const std::uint64_t v = values[i] | 1;  // 0 marks an empty slot
    for (std::size_t slot = slot_of(values[i]);; slot = (slot + 1) & mask) {
      if (table[slot] == 0) {
        table[slot] = v;
        break;
      }
      if (table[slot] == v) return true;
    }
  }
  return false;
}

}  // namespace

// On failure returns nullopt with the reason in `error`. An irregular blob still succeeds, with
// regular_ cleared.
std::optional<RecordIndex> RecordIndex::build(std::string_view blob, BlobError& error) {
  RecordIndex index(blob);
  Scanner s(blob);
  auto failed = [&]() -> std::optional<RecordIndex> {
    error = s.error();
    return std::nullopt;
  };
  if (blob.size() < sizeof blob::kMagic) {
    error = BlobError::truncated();
    return std::nullopt;
  }
  if (std::memcmp(blob.data(), blob::kMagic, sizeof blob::kMagic) != 0) {
    error = BlobError::bad_magic();
    return std::nullopt;
  }
  s.seek(sizeof blob::kMagic);
  std::uint32_t count;
  if (!s.u32(count)) return failed();
  // The count is a hint: reserve no more than the rest could hold.
  const std::size_t room = std::min<std::size_t>(count, s.remaining() / blob::kMinNodeBytes);
  index.starts_.reserve(room);
  index.inputs_at_.reserve(room);
  index.input_counts_.reserve(room);
  // A hash of each record's bytes: a record equal to an earlier one would be
  // folded into it by the reader, shifting every later id.
  std::vector<std::uint64_t> record_hashes;
  record_hashes.reserve(room);
  for (std::uint32_t i = 0; i < count; ++i) {
    Record r;
    const std::size_t start = s.pos();
    if (!s.record(r, i)) return failed();
    index.starts_.push_back(start);
    index.inputs_at_.push_back(r.inputs_at);
    index.input_counts_.push_back(r.input_count);
    record_hashes.push_back(XXH3_64bits(blob.data() + start, s.pos() - start));
  }
  // A repeat, or (rarely) two records with one hash: either way the store's
  // reader decides.
  if (has_repeat(record_hashes)) index.regular_ = false;
  // Taken before the output count is read, so it is where the last record ends.
  index.records_end_ = s.pos();
  std::uint32_t outputs;
  if (!s.u32(outputs)) return failed();
  // Makes sure of the room for the ids once, which is why the result of u64() in the loop is not
  // looked at.
  if (s.remaining() / blob::kIdBytes < outputs) {
    s.fail(BlobError::truncated());
    return failed();
  }
  index.outputs_.reserve(outputs);
  for (std::uint32_t k = 0; k < outputs; ++k) {
    std::uint64_t id;
    s.u64(id);
    // An output may name any record, and repetitions are kept in the order written.
    if (id >= count) {
      error = BlobError::node_ref_out_of_range(id);
      return std::nullopt;
    }
    index.outputs_.push_back(static_cast<std::uint32_t>(id));
  }
  if (!s.regular()) index.regular_ = false;
  return index;
}

// Neither argument is checked. The narrowing loses nothing, because build() accepted only ids
// below the record's own 32-bit position.
std::uint32_t RecordIndex::input(std::uint32_t id, std::uint32_t slot) const noexcept {
  return static_cast<std::uint32_t>(load<std::uint64_t>(blob_.data() + inputs_at_[id] + std::size_t{slot} * 8));
}

Record RecordIndex::record(std::uint32_t id) const {
  Scanner s(blob_, starts_[id]);
  Record r;
  // Checked when the index was built; reading again cannot fail.
  s.record(r, id);
  // structural_hashes() needs the end to cut out the record's bytes.
  r.end = s.pos();
  return r;
}

// `at` is a cursor: start it at the record's params_at and call once per parameter, in order, as
// each call moves it to the next entry.
ParamField RecordIndex::param(std::size_t& at) const {
  Scanner s(blob_, at);
  ParamField p;
  s.text(p.key);
  s.u8(p.tag);
  switch (p.tag) {
    case blob::kIntTag:
    case blob::kFloatTag:
      s.u64(p.bits);
      break;
    case blob::kBoolTag: {
      std::uint8_t v = 0;
      s.u8(v);
      // Any non-zero byte reads as true, so 2 and 1 give the same bits.
      p.bits = v != 0;
      break;
    }
    // Only strings are left here, since build() refused unknown tags.
    default:
      s.text(p.text);
  }
  at = s.pos();
  return p;
}

// Moves `at` past the references without reading them; the caller finds them at refs_at. With
// refs_at 100 and two references of five bytes, `at` becomes 110.
MemberField RecordIndex::member(std::size_t& at) const {
  Scanner s(blob_, at);
  MemberField m;
  s.text(m.key);
  s.u32(m.ref_count);
  m.refs_at = s.pos();
  at = m.refs_at + std::size_t{m.ref_count} * blob::kRefBytes;
  return m;
}

// Inverts the input edges into one flat array: the users of node i lie in users_ from
// user_starts_[i] up to user_starts_[i + 1]. If node 1 reads 0 and node 2 reads 0 and 1, the
// counts 0, 2, 1, 0 become the starts 0, 2, 3, 3, and users_ holds 1, 2, 2. A node that reads an
// input twice is listed twice.
void RecordIndex::build_users() {
  if (has_users()) return;
  const std::uint32_t n = node_count();
  user_starts_.assign(std::size_t{n} + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Counted one place to the right, so that the running sum below turns counts into starts.
    for (std::uint32_t k = 0; k < input_counts_[i]; ++k) ++user_starts_[input(i, k) + 1];
  }
  for (std::uint32_t i = 0; i < n; ++i) user_starts_[i + 1] += user_starts_[i];
  users_.resize(user_starts_[n]);
  // A copy to advance while filling, since user_starts_ must keep the starts.
  std::vector<std::uint32_t> fill(user_starts_.begin(), user_starts_.end() - 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t k = 0; k < input_counts_[i]; ++k) users_[fill[input(i, k)]++] = i;
  }
}

// A breadth-first search from `centre` along inputs and users, one level per edge of distance.
// Depth 0 keeps just the centre.
Neighbourhood neighbourhood(RecordIndex& index, std::uint32_t centre, std::uint64_t depth) {
  index.build_users();
  std::vector<bool> seen(index.node_count(), false);
  std::vector<std::uint32_t> kept{centre};
  seen[centre] = true;
  std::vector<std::uint32_t> frontier{centre};
  std::vector<std::uint32_t> next;
  // An empty frontier ends the search early, so a huge depth costs no more than reaching the whole
  // connected part.
  for (std::uint64_t level = 0; level < depth && !frontier.empty(); ++level) {
    next.clear();
    auto visit = [&](std::uint32_t m) {
      if (!seen[m]) {
        seen[m] = true;
        next.push_back(m);
        kept.push_back(m);
      }
    };
    for (const std::uint32_t n : frontier) {
      for (std::uint32_t k = 0; k < index.input_count(n); ++k) visit(index.input(n, k));
      const std::uint32_t* users = index.users(n);
      for (std::uint32_t k = 0; k < index.user_count(n); ++k) visit(users[k]);
    }
    frontier.swap(next);
  }
  // The search finds nodes by distance; sorting gives ascending ids, an order `cut` inherits.
  std::sort(kept.begin(), kept.end());
  Neighbourhood out;
  for (const std::uint32_t n : kept) {
    bool cut = false;
    // A node is cut if a neighbour was not reached. In a chain 0, 1, 2, 3 with centre 1 and depth
    // 1, nodes 0 to 2 are kept and only 2 is cut, by its user 3.
    for (std::uint32_t k = 0; k < index.input_count(n) && !cut; ++k) cut = !seen[index.input(n, k)];
    const std::uint32_t* users = index.users(n);
    for (std::uint32_t k = 0; k < index.user_count(n) && !cut; ++k) cut = !seen[users[k]];
    if (cut) out.cut.push_back(n);
  }
  out.kept = std::move(kept);
  return out;
}

namespace {

// Two words without padding: the raw bytes are fed to the hash and copied out as the result.
struct Hash128 {
  std::uint64_t low = 0, high = 0;
};

bool operator<(const Hash128& a, const Hash128& b) noexcept {
  return a.high != b.high ? a.high < b.high : a.low < b.low;
}

// Hashes `count` operands in order, or in sorted order when `unordered`.
void add_operands(XXH3_state_t& state, Hash128* operands, std::size_t count, bool unordered) {
  if (unordered) std::sort(operands, operands + count);
  // The count goes in first, so operand lists of different lengths stay apart. The sort above
  // reorders the caller's array in place.
  XXH3_128bits_update(&state, &count, sizeof count);
  XXH3_128bits_update(&state, operands, count * sizeof(Hash128));
}

Hash128 digest(XXH3_state_t& state) {
  const XXH128_hash_t h = XXH3_128bits_digest(&state);
  return {h.low64, h.high64};
}

// Whether an op's two operands may be swapped: the reduction's own rule.
bool commutes(std::string_view name, std::uint32_t params, std::uint32_t operands) {
  // An op with any parameter keeps its operand order, whatever its name.
  return operands == 2 && params == 0 && is_commutative_op_name(name);
}

// The key "op|add" with two references is tested as "add"; a further bar means that more follows
// the name, and the order is kept.
bool member_commutes(std::string_view key, std::uint32_t refs) {
  if (refs != 2 || !key.starts_with("op|")) return false;
  const std::string_view name = key.substr(3);
  return name.find('|') == std::string_view::npos && is_commutative_op_name(name);
}

}  // namespace

// Each node is hashed over its inputs' hashes, not their ids, so equal expressions agree wherever
// they stand in a blob. The flag changes how stages and commutative ops are hashed, so compare
// only results made with the same flag.
std::vector<std::uint64_t> structural_hashes(const RecordIndex& index, bool commutative) {
  const std::uint32_t n = index.node_count();
  std::vector<Hash128> hashes(n);
  std::vector<Hash128> operands;
  std::vector<Hash128> members;
  std::string scratch;
  const std::string_view blob = index.blob();
  for (std::uint32_t i = 0; i < n; ++i) {
    const Record r = index.record(i);
    const std::size_t start = index.record_start(i);
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    operands.resize(r.input_count);
    // Already computed, because inputs have smaller ids than the node.
    for (std::uint32_t k = 0; k < r.input_count; ++k) operands[k] = hashes[index.input(i, k)];
    if (commutative && r.tag == blob::kStageTag) {
      // The expression of the stage's value: each member over its operands'
      // expressions, an input slot standing for the node it names.
      members.clear();
      std::size_t at = r.members_at;
      for (std::uint32_t j = 0; j < r.member_count; ++j) {
        const MemberField m = index.member(at);
        std::vector<Hash128> refs(m.ref_count);
        for (std::uint32_t k = 0; k < m.ref_count; ++k) {
          const char* ref = blob.data() + m.refs_at + std::size_t{k} * blob::kRefBytes;
          const std::uint32_t slot = load<std::uint32_t>(ref + 1);
          if (static_cast<std::uint8_t>(ref[0]) == blob::kMemberRefTag) {
            // In range, because the scanner refused references to the same or a later member.
            refs[k] = members[slot];
          } else if (slot < operands.size()) {
            refs[k] = operands[slot];
          } else {
            refs[k] = {slot, ~std::uint64_t{0}};  // a slot the stage lacks: only its number tells
          }
        }
        XXH3_state_t ms;
        XXH3_128bits_reset(&ms);
        const std::size_t key_size = m.key.size();
        XXH3_128bits_update(&ms, &key_size, sizeof key_size);
        XXH3_128bits_update(&ms, m.key.data(), m.key.size());
        add_operands(ms, refs.data(), refs.size(), member_commutes(m.key, m.ref_count));
        members.push_back(digest(ms));
      }
      const std::uint8_t tag = r.tag;
      XXH3_128bits_update(&state, &tag, 1);
      // The last member stands for the stage's value, so a member it does not depend on leaves the
      // hash unchanged. A stage without members hashes its tag alone.
      if (!members.empty()) XXH3_128bits_update(&state, &members.back(), sizeof(Hash128));
      hashes[i] = digest(state);
      continue;
    }
    // The record's bytes with every NaN made canonical (NaNs are one value
    // to a store), and its input ids replaced by the inputs' hashes.
    scratch.assign(blob.substr(start, r.end - start));
    std::size_t at = r.params_at;
    for (std::uint32_t e = 0; e < r.param_count; ++e) {
      const ParamField p = index.param(at);
      if (p.tag == blob::kFloatTag && is_nan_bits(p.bits)) {
        const std::uint64_t canonical = blob::to_little(kCanonicalNaN);
        // param() has just moved `at` past the 8-byte value, so the value starts at `at` - 8 in
        // the blob. With the record at 100 and `at` 130, that is offset 22 in `scratch`.
        std::memcpy(scratch.data() + (at - 8 - start), &canonical, 8);
      }
    }
    // A source has no id list to replace, so its bytes are hashed whole.
    if (r.tag == blob::kSourceTag) {
      XXH3_128bits_update(&state, scratch.data(), scratch.size());
    } else {
      const std::size_t ids_from = r.inputs_at - start;
      const std::size_t ids_to = ids_from + std::size_t{r.input_count} * 8;
      XXH3_128bits_update(&state, scratch.data(), ids_from);
      const bool unordered = commutative && r.tag == blob::kOpTag && commutes(r.name, r.param_count, r.input_count);
      add_operands(state, operands.data(), operands.size(), unordered);
      // What follows the ids: the members of a stage, and nothing for the other tags.
      XXH3_128bits_update(&state, scratch.data() + ids_to, scratch.size() - ids_to);
    }
    hashes[i] = digest(state);
  }
  // Node i takes words 2i and 2i + 1, low half first.
  std::vector<std::uint64_t> out(std::size_t{n} * 2);
  if (!out.empty()) std::memcpy(out.data(), hashes.data(), out.size() * sizeof(std::uint64_t));
  return out;
}

}  // namespace zorbant::records
