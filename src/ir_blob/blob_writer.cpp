#include "ir_blob/blob_writer.hpp"

#include <optional>

#include "ir_blob/blob_format.hpp"
#include "store/node_fields.hpp"

namespace zorbant {

namespace {


// Sizes the blob and checks every 32-bit field in one walk, so that the
// write itself is one allocation and a stream of stores and memcpys.
class Sizer {
 public:
  std::size_t size() const noexcept { return size_; }
  const std::optional<BlobTooLarge>& fault() const noexcept { return fault_; }

  template <class N>
  bool node(const N& n, std::size_t id) {
    id_ = id;
    size_ += 1;  // kind tag
    for (const Field f : fields_of(n.kind())) {
      bool ok = true;
      switch (f) {
        case Field::Name: ok = text(as_text(n.name()), "the length of the name"); break;
        case Field::Descriptor: ok = descriptor(descriptor_view(n.descriptor())); break;
        case Field::Params: ok = params(n.params()); break;
        case Field::Inputs: ok = ids(n.inputs().size()); break;
        case Field::Members: ok = members(n.members()); break;
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool fits(std::uint64_t value, const char* what) {
    if (value <= kMax32) return true;
    fault_ = BlobTooLarge{std::string(what) + " of node " + std::to_string(id_), value};
    return false;
  }
  bool fits_in_member(std::uint64_t value, const char* what, std::size_t member) {
    if (value <= kMax32) return true;
    fault_ = BlobTooLarge{std::string(what) + " of member " + std::to_string(member) + " of node " +
                              std::to_string(id_),
                          value};
    return false;
  }
  bool text(std::string_view s, const char* what) {
    if (!fits(s.size(), what)) return false;
    size_ += 4 + s.size();
    return true;
  }
  bool descriptor(const DescriptorView& d) {
    const char* what = "the length of a descriptor text";
    for (const std::string_view t : d.texts()) {
      if (!text(t, what)) return false;
    }
    size_ += 1;  // presence flag
    return !d.preprocessing_ref || text(*d.preprocessing_ref, what);
  }
  template <class P>
  bool params(const P& map) {
    if (!fits(map.size(), "the parameter count")) return false;
    size_ += 4;
    for (const auto& e : map) {
      if (!text(as_text(e.key), "the length of a parameter key")) return false;
      size_ += 1;  // value tag
      const ValueView v = value_view(e.value);
      switch (v.kind()) {
        case ValueKind::Int:
        case ValueKind::Float: size_ += 8; break;
        case ValueKind::Bool: size_ += 1; break;
        case ValueKind::Str:
          if (!text(v.as_str(), "the length of a parameter value")) return false;
          break;
      }
    }
    return true;
  }
  bool ids(std::size_t count) {
    if (!fits(count, "the input count")) return false;
    size_ += 4 + blob::kIdBytes * count;
    return true;
  }
  template <class M>
  bool members(const M& ms) {
    if (!fits(ms.size(), "the member count")) return false;
    size_ += 4;
    std::size_t j = 0;
    for (const auto& m : ms) {
      const std::string_view key = as_text(m.key);
      if (!fits_in_member(key.size(), "the length of the key", j)) return false;
      if (!fits_in_member(m.refs.size(), "the reference count", j)) return false;
      for (const StageRef r : m.refs) {
        if (!fits_in_member(r.index, "a stage reference index", j)) return false;
      }
      size_ += 4 + key.size() + 4 + blob::kRefBytes * m.refs.size();
      ++j;
    }
    return true;
  }

  std::size_t size_ = 0;
  std::size_t id_ = 0;
  std::optional<BlobTooLarge> fault_;
};

// Writes into a buffer that `Sizer` has proven large enough; every field
// has already been checked to fit.
class Writer {
 public:
  explicit Writer(unsigned char* out) : p_(out) {}
  unsigned char* position() const noexcept { return p_; }

  void u8(std::uint8_t v) noexcept { *p_++ = v; }
  void u32(std::uint64_t v) noexcept {
    blob::store_le(p_, static_cast<std::uint32_t>(v));
    p_ += 4;
  }
  void u64(std::uint64_t v) noexcept {
    blob::store_le(p_, v);
    p_ += 8;
  }
  void bytes(const void* data, std::size_t n) noexcept {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  void text(std::string_view s) noexcept {
    u32(s.size());
    bytes(s.data(), s.size());
  }
  void ids(std::span<const NodeId> v) noexcept {
    u32(v.size());
    if constexpr (blob::kHostIsLittle) {
      bytes(v.data(), v.size() * sizeof(NodeId));
    } else {
      for (NodeId id : v) u64(id);
    }
  }
  void ids(std::span<const std::uint32_t> v) noexcept {
    u32(v.size());
    for (const std::uint32_t id : v) u64(id);
  }
  void ids(const std::vector<NodeId>& v) noexcept { ids(std::span<const NodeId>(v)); }
  template <class P>
  void params(const P& map) noexcept {
    u32(map.size());
    for (const auto& e : map) {
      text(as_text(e.key));
      const ValueView v = value_view(e.value);
      u8(blob::tag_of(v.kind()));
      switch (v.kind()) {
        // The stored bits, not the canonical ones: NaN payloads and the
        // sign of zero are part of the durable form.
        case ValueKind::Int:
        case ValueKind::Float: u64(v.bits()); break;
        case ValueKind::Bool: u8(v.as_bool() ? 1 : 0); break;
        case ValueKind::Str: text(v.as_str()); break;
      }
    }
  }
  void descriptor(const DescriptorView& d) noexcept {
    for (const std::string_view t : d.texts()) text(t);
    u8(d.preprocessing_ref ? 1 : 0);
    if (d.preprocessing_ref) text(*d.preprocessing_ref);
  }
  template <class M>
  void members(const M& ms) noexcept {
    u32(ms.size());
    for (const auto& m : ms) {
      text(as_text(m.key));
      u32(m.refs.size());
      for (const StageRef r : m.refs) {
        u8(blob::ref_tag(r.is_member));
        u32(r.index);
      }
    }
  }
  template <class N>
  void node(const N& n) {
    u8(blob::tag_of(n.kind()));
    for (const Field f : fields_of(n.kind())) {
      switch (f) {
        case Field::Name: text(as_text(n.name())); break;
        case Field::Descriptor: descriptor(descriptor_view(n.descriptor())); break;
        case Field::Params: params(n.params()); break;
        case Field::Inputs: ids(n.inputs()); break;
        case Field::Members: members(n.members()); break;
      }
    }
  }

 private:
  unsigned char* p_;
};

template <class Nodes>
Expected<std::size_t, BlobTooLarge> size_of(const Nodes& nodes, std::span<const NodeId> outputs) {
  if (nodes.size() > kMax32) return Unexpected{BlobTooLarge{"the node count", nodes.size()}};
  Sizer sizer;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!sizer.node(nodes[i], i)) return Unexpected{*sizer.fault()};
  }
  if (outputs.size() > kMax32) return Unexpected{BlobTooLarge{"the output count", outputs.size()}};
  return sizeof blob::kMagic + 4 + sizer.size() + 4 + blob::kIdBytes * outputs.size();
}

template <class Nodes>
void write(const Nodes& nodes, std::span<const NodeId> outputs, std::span<char> out) {
  unsigned char* const begin = reinterpret_cast<unsigned char*>(out.data());
  Writer w(begin);
  w.bytes(blob::kMagic, sizeof blob::kMagic);
  w.u32(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) w.node(nodes[i]);
  w.ids(outputs);
  ensure(w.position() == begin + out.size(), "blob size and written bytes disagree");
}

template <class Nodes>
Expected<std::string, BlobTooLarge> encode(const Nodes& nodes, std::span<const NodeId> outputs) {
  auto size = size_of(nodes, outputs);
  if (!size) return Unexpected{std::move(size).error()};
  std::string out(*size, '\0');
  write(nodes, outputs, out);
  return out;
}

}  // namespace

Expected<std::size_t, BlobTooLarge> blob_size(std::span<const Node> nodes, std::span<const NodeId> outputs) {
  return size_of(nodes, outputs);
}
Expected<std::size_t, BlobTooLarge> blob_size(const TableView& nodes, std::span<const NodeId> outputs) {
  return size_of(nodes, outputs);
}

void write_blob(std::span<const Node> nodes, std::span<const NodeId> outputs, std::span<char> out) {
  write(nodes, outputs, out);
}
void write_blob(const TableView& nodes, std::span<const NodeId> outputs, std::span<char> out) {
  write(nodes, outputs, out);
}

Expected<std::string, BlobTooLarge> encode_blob(std::span<const Node> nodes, std::span<const NodeId> outputs) {
  return encode(nodes, outputs);
}
Expected<std::string, BlobTooLarge> encode_blob(const TableView& nodes, std::span<const NodeId> outputs) {
  return encode(nodes, outputs);
}

}  // namespace zorbant
