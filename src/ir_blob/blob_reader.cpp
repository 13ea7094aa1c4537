#include "ir_blob/blob_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ir_blob/blob_format.hpp"
#include "ir_blob/utf8.hpp"
#include "store/node_fields.hpp"

namespace zorbant {

namespace {

// A cursor over the blob. Every read checks that its bytes are there first;
// the first failure is kept in `error_` and every caller returns at once.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : begin_(reinterpret_cast<const unsigned char*>(bytes.data())), p_(begin_), end_(begin_ + bytes.size()) {}

  Expected<std::unique_ptr<Store>, BlobError> run() {
    // A writer never repeats a node, so a well-formed blob is read first as
    // if none were repeated: every node appended as it is read, and the
    // index filled in one pass after the last, where looking each node up
    // as it comes would wait on a line of an index far larger than the
    // cache. A blob that does repeat one, or fails to read, is read again
    // node by node, which alone gives the ids and the first error exactly.
    if (auto store = read(Mode::Append)) return store;
    p_ = begin_;
    error_.reset();
    auto store = read(Mode::Intern);
    if (!store) return Unexpected{*error_};
    return store;
  }

 private:
  enum class Mode { Append, Intern };

  std::unique_ptr<Store> read(Mode mode) {
    auto store = std::make_unique<Store>();
    // The new store is private until returned: one holding of its lock
    // serves every node.
    if (!store->fill([&](Store::Filler& filler) { return mode == Mode::Append ? append(filler) : decode(filler); })) {
      return nullptr;
    }
    return store;
  }

  // Appends every node, then marks the outputs. False if a node fails to
  // read or repeats an earlier one, or an output fails: the caller reads
  // the blob again the exact way.
  bool append(Store::Filler& store) {
    std::uint32_t node_count;
    if (!header(store, node_count)) return false;
    store.defer_index();
    NodeTable::Encoded& encoded = encoded_[0];
    for (std::uint64_t i = 0; i < node_count; ++i) {
      if (!read_node(i)) return false;
      ensure(store.encode_ahead(draft_, encoded).has_value(), "a blob's counts fit a table");
      // Without a repeat the count is the blob position, which every input
      // is already below.
      const auto id = store.append_encoded(encoded);
      ensure(id.has_value(), "a blob's counts fit a table");
    }
    return store.index_deferred_if_distinct() && outputs(store);
  }

  bool header(Store::Filler& store, std::uint32_t& node_count) {
    if (remaining() < sizeof blob::kMagic) return fail(BlobError::truncated());
    if (std::memcmp(p_, blob::kMagic, sizeof blob::kMagic) != 0) return fail(BlobError::bad_magic());
    p_ += sizeof blob::kMagic;
    if (!u32(node_count)) return false;
    // The index is sized for every node the rest of the blob can hold, not
    // capped like a list's reservation: growing it rehashes every position
    // so far, and at a few bytes a slot it stays below the blob's own size
    // even when the count lies.
    store.reserve(std::min<std::size_t>(node_count, remaining() / blob::kMinNodeBytes));
    return true;
  }

  bool decode(Store::Filler& store) {
    std::uint32_t node_count;
    if (!header(store, node_count)) return false;
    // Each node is encoded a few nodes before it is interned, so that its
    // index look-up, a cache miss in a large store, overlaps the reading of
    // the nodes in between. Errors still come in byte order: a record that
    // fails to read is reported only after every node before it is in.
    std::uint64_t interned = 0;
    const auto intern_before = [&](std::uint64_t end) {
      for (; interned < end; ++interned) {
        // The store checks inputs against its own count, which is below
        // the blob position once the blob has repeated a node.
        if (auto id = store.intern_encoded(encoded_[interned % kAhead]); !id) {
          ensure(!id.error().full, "a blob's counts fit a table");
          return fail(BlobError::node_ref_out_of_range(id.error().id));
        }
      }
      return true;
    };
    for (std::uint64_t i = 0; i < node_count; ++i) {
      if (!read_node(i)) {
        const BlobError at_this_node = *error_;
        if (!intern_before(i)) return false;
        return fail(at_this_node);
      }
      // The slot of node i held node i - kAhead.
      if (i >= kAhead && !intern_before(i - kAhead + 1)) return false;
      ensure(store.encode_ahead(draft_, encoded_[i % kAhead]).has_value(), "a blob's counts fit a table");
    }
    if (!intern_before(node_count)) return false;
    return outputs(store);
  }

  bool outputs(Store::Filler& store) {
    std::uint32_t output_count;
    if (!u32(output_count)) return false;
    const std::size_t present = std::min<std::size_t>(output_count, remaining() / blob::kIdBytes);
    for (std::size_t k = 0; k < present; ++k) {
      const NodeId id = blob::load_le<std::uint64_t>(p_);
      p_ += blob::kIdBytes;
      if (auto marked = store.mark_output(id); !marked) return fail(BlobError::node_ref_out_of_range(id));
    }
    if (present < output_count) return fail(BlobError::truncated());
    return true;
  }

  // Reads one record into `draft_`, whose texts borrow the blob's bytes and
  // whose lists live in buffers reused from node to node. The fields come in
  // the order their kind lists them.
  bool read_node(std::uint64_t position) {
    std::uint8_t tag;
    if (!u8(tag)) return false;
    if (tag >= blob::kNodeTagCount) return fail(BlobError::invalid_tag(TagContext::Node, tag));
    const auto kind = static_cast<NodeKind>(tag);
    // Field by field: a whole NodeDraft{} costs a block clear per node.
    draft_.node_kind = kind;
    draft_.name_text = {};
    draft_.param_views = {};
    draft_.input_ids = {};
    draft_.member_drafts = {};
    draft_.descriptor_texts.preprocessing_ref.reset();
    for (const Field f : fields_of(kind)) {
      bool ok = true;
      switch (f) {
        case Field::Name: ok = text(draft_.name_text); break;
        case Field::Descriptor: ok = descriptor(draft_.descriptor_texts); break;
        case Field::Params: ok = param_map(); break;
        case Field::Inputs: ok = ids(position); break;
        case Field::Members: ok = stage_members(); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // ------------------------------------------------------------ fields

  bool text(std::string_view& out) {
    std::uint32_t length;
    if (!u32(length)) return false;
    if (remaining() < length) return fail(BlobError::truncated());
    out = std::string_view(reinterpret_cast<const char*>(p_), length);
    p_ += length;
    if (!is_valid_utf8_inline(out)) return fail(BlobError::invalid_utf8());
    return true;
  }

  bool descriptor(DescriptorView& d) {
    std::uint8_t present;
    if (!text(d.kind) || !text(d.content_hash) || !text(d.framework) || !text(d.version) || !text(d.io_schema) ||
        !u8(present)) {
      return false;
    }
    if (present != 0 && !text(d.preprocessing_ref.emplace())) return false;
    return true;
  }

  bool param_map() {
    std::uint32_t count;
    if (!u32(count)) return false;
    params_.clear();
    params_.reserve(bounded(count, blob::kMinParamEntryBytes));
    for (std::uint32_t k = 0; k < count; ++k) {
      ParamView& entry = params_.emplace_back();
      std::uint8_t tag;
      if (!text(entry.key) || !u8(tag)) return false;
      switch (tag) {
        case blob::kIntTag:
        case blob::kFloatTag: {
          std::uint64_t bits;
          if (!u64(bits)) return false;
          entry.value = ValueView(static_cast<ValueKind>(tag), bits);
          break;
        }
        case blob::kBoolTag: {
          std::uint8_t b;
          if (!u8(b)) return false;
          entry.value = ValueView(ValueKind::Bool, b != 0 ? 1 : 0);
          break;
        }
        case blob::kStrTag: {
          std::string_view s;
          if (!text(s)) return false;
          entry.value = ValueView(ValueKind::Str, 0, s);
          break;
        }
        default:
          return fail(BlobError::invalid_tag(TagContext::Param, tag));
      }
    }
    // Writers sort; a hand-made blob may not have. Stable, so repeated keys
    // keep their stored order.
    const auto by_key = [](const ParamView& a, const ParamView& b) { return a.key < b.key; };
    if (!std::is_sorted(params_.begin(), params_.end(), by_key)) {
      std::stable_sort(params_.begin(), params_.end(), by_key);
    }
    draft_.param_views = params_;
    return true;
  }

  // An id list of a node at `position`: every id must name an earlier record.
  bool ids(std::uint64_t position) {
    std::uint32_t count;
    if (!u32(count)) return false;
    // Read the ids that are there, check them in order, and only then
    // report a list cut short: an earlier bad id comes first in byte order.
    const std::size_t present = std::min<std::size_t>(count, remaining() / blob::kIdBytes);
    inputs_.resize(present);
    if constexpr (blob::kHostIsLittle) {
      // One or two ids is the usual list: read with fixed-size loads, where
      // a copy of a run-time length is a library call.
      if (present <= 2) {
        if (present > 0) inputs_[0] = blob::load_le<std::uint64_t>(p_);
        if (present > 1) inputs_[1] = blob::load_le<std::uint64_t>(p_ + blob::kIdBytes);
      } else {
        std::memcpy(inputs_.data(), p_, present * blob::kIdBytes);
      }
    } else {
      for (std::size_t k = 0; k < present; ++k) inputs_[k] = blob::load_le<std::uint64_t>(p_ + k * blob::kIdBytes);
    }
    p_ += present * blob::kIdBytes;
    for (NodeId id : inputs_) {
      if (id >= position) return fail(BlobError::node_ref_out_of_range(id));
    }
    if (present < count) return fail(BlobError::truncated());
    draft_.input_ids = inputs_;
    return true;
  }

  bool stage_members() {
    std::uint32_t count;
    if (!u32(count)) return false;
    members_.clear();
    refs_.clear();
    members_.reserve(bounded(count, blob::kMinMemberBytes));
    // Member spans are set once every reference is read: `refs_` may grow.
    std::vector<std::size_t>& firsts = ref_firsts_;
    firsts.clear();
    for (std::uint32_t j = 0; j < count; ++j) {
      MemberDraft& m = members_.emplace_back();
      std::uint32_t ref_count;
      if (!text(m.key) || !u32(ref_count)) return false;
      firsts.push_back(refs_.size());
      reserve_more(refs_, bounded(ref_count, blob::kRefBytes));
      for (std::uint32_t k = 0; k < ref_count; ++k) {
        std::uint8_t kind;
        std::uint32_t index;
        if (!u8(kind)) return false;
        if (kind != blob::kInputRefTag && kind != blob::kMemberRefTag) {
          return fail(BlobError::invalid_tag(TagContext::StageRef, kind));
        }
        if (!u32(index)) return false;
        // A member may use only members before it; input references are
        // positions in the stage's inputs and are left unchecked.
        const bool is_member = kind == blob::kMemberRefTag;
        if (is_member && index >= j) return fail(BlobError::node_ref_out_of_range(index));
        refs_.push_back(StageRef{is_member, index});
      }
    }
    for (std::size_t j = 0; j < members_.size(); ++j) {
      const std::size_t end = j + 1 < firsts.size() ? firsts[j + 1] : refs_.size();
      members_[j].refs = std::span<const StageRef>(refs_).subspan(firsts[j], end - firsts[j]);
    }
    draft_.member_drafts = members_;
    return true;
  }

  // ------------------------------------------------------------ bytes

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // How many elements of at least `min_bytes` each the rest of the blob can
  // hold: the most a claimed count may reserve. An element in memory is
  // larger than its smallest encoding, so a long tail could still make a
  // lying count reserve many times its size; the reservation is capped
  // too, and a list longer than the cap grows as its elements are read.
  std::size_t bounded(std::uint32_t count, std::size_t min_bytes) const noexcept {
    constexpr std::size_t kMostReserved = 1024;
    return std::min({std::size_t{count}, remaining() / min_bytes, kMostReserved});
  }

  // Room for `n` more elements of a list that grows across many reads.
  // Reserving exactly what is needed each time would copy the whole list
  // at every read, so a long list would load in quadratic time; the room
  // at least doubles instead.
  template <class T>
  static void reserve_more(std::vector<T>& list, std::size_t n) {
    if (list.capacity() - list.size() >= n) return;
    list.reserve(std::max(list.size() + n, 2 * list.capacity()));
  }

  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return fail(BlobError::truncated());
    out = *p_++;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return fail(BlobError::truncated());
    out = blob::load_le<std::uint32_t>(p_);
    p_ += 4;
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (remaining() < 8) return fail(BlobError::truncated());
    out = blob::load_le<std::uint64_t>(p_);
    p_ += 8;
    return true;
  }

  bool fail(BlobError e) {
    error_ = e;
    return false;
  }

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  std::optional<BlobError> error_;
  // Nodes read but not yet interned, by blob position modulo kAhead: far
  // enough ahead to hide a memory access, few enough to stay in cache.
  static constexpr std::uint64_t kAhead = 8;
  std::array<NodeTable::Encoded, kAhead> encoded_;
  // The node being read and its lists, reused from node to node.
  NodeDraft draft_;
  std::vector<ParamView> params_;
  std::vector<NodeId> inputs_;
  std::vector<MemberDraft> members_;
  std::vector<StageRef> refs_;
  std::vector<std::size_t> ref_firsts_;
};

}  // namespace

Expected<std::unique_ptr<Store>, BlobError> decode_blob(std::string_view bytes) { return Decoder(bytes).run(); }

Expected<std::unique_ptr<Store>, BlobError> decode_blob(std::span<const std::uint8_t> bytes) {
  return Decoder(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).run();
}

}  // namespace zorbant
