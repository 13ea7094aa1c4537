#include "ir_blob/blob_writer.hpp"

#include <optional>

#include "ir_blob/blob_format.hpp"

namespace zorbant {

namespace {

using blob::kMax32;

// Sizes the blob and checks every 32-bit field in one walk, so that the
// write itself is one allocation and a stream of stores and memcpys.
class Sizer {
 public:
  std::size_t size() const noexcept { return size_; }
  const std::optional<BlobTooLarge>& fault() const noexcept { return fault_; }

  bool node(const Node& n, std::size_t id) {
    id_ = id;
    size_ += 1;  // kind tag
    switch (n.kind()) {
      case NodeKind::Source:
        return text(n.name(), "the length of the name") && params(n.params());
      case NodeKind::Op:
      case NodeKind::Reduction:
        return text(n.name(), "the length of the name") && params(n.params()) && ids(n.inputs());
      case NodeKind::External: {
        const PayloadDescriptor& d = n.descriptor();
        const char* what = "the length of a descriptor text";
        if (!text(d.kind, what) || !text(d.content_hash, what) || !text(d.framework, what) ||
            !text(d.version, what) || !text(d.io_schema, what)) {
          return false;
        }
        size_ += 1;  // presence flag
        if (d.preprocessing_ref && !text(*d.preprocessing_ref, what)) return false;
        return params(n.params()) && ids(n.inputs());
      }
      case NodeKind::Stage:
        return ids(n.inputs()) && members(n.members());
      case NodeKind::Exchange:
        return params(n.params()) && ids(n.inputs());
    }
    internal_failure("node of unknown kind");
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
  bool text(const std::string& s, const char* what) {
    if (!fits(s.size(), what)) return false;
    size_ += 4 + s.size();
    return true;
  }
  bool params(const ParamMap& map) {
    if (!fits(map.size(), "the parameter count")) return false;
    size_ += 4;
    for (const ParamEntry& e : map) {
      if (!text(e.key, "the length of a parameter key")) return false;
      size_ += 1;  // value tag
      switch (e.value.kind()) {
        case ValueKind::Int:
        case ValueKind::Float: size_ += 8; break;
        case ValueKind::Bool: size_ += 1; break;
        case ValueKind::Str:
          if (!text(e.value.as_str(), "the length of a parameter value")) return false;
          break;
      }
    }
    return true;
  }
  bool ids(const std::vector<NodeId>& v) {
    if (!fits(v.size(), "the input count")) return false;
    size_ += 4 + blob::kIdBytes * v.size();
    return true;
  }
  bool members(const std::vector<StageMember>& ms) {
    if (!fits(ms.size(), "the member count")) return false;
    size_ += 4;
    for (std::size_t j = 0; j < ms.size(); ++j) {
      const StageMember& m = ms[j];
      if (!fits_in_member(m.key.size(), "the length of the key", j)) return false;
      if (!fits_in_member(m.refs.size(), "the reference count", j)) return false;
      for (const StageRef& r : m.refs) {
        if (!fits_in_member(r.index, "a stage reference index", j)) return false;
      }
      size_ += 4 + m.key.size() + 4 + blob::kRefBytes * m.refs.size();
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
  void text(const std::string& s) noexcept {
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
  void params(const ParamMap& map) noexcept {
    u32(map.size());
    for (const ParamEntry& e : map) {
      text(e.key);
      u8(static_cast<std::uint8_t>(e.value.kind()));
      switch (e.value.kind()) {
        case ValueKind::Int: u64(static_cast<std::uint64_t>(e.value.as_int())); break;
        // The stored bits, not the canonical ones: NaN payloads and the
        // sign of zero are part of the durable form.
        case ValueKind::Float: u64(float_bits(e.value.as_float())); break;
        case ValueKind::Bool: u8(e.value.as_bool() ? 1 : 0); break;
        case ValueKind::Str: text(e.value.as_str()); break;
      }
    }
  }
  void node(const Node& n) {
    u8(static_cast<std::uint8_t>(n.kind()));
    switch (n.kind()) {
      case NodeKind::Source:
        text(n.name());
        params(n.params());
        return;
      case NodeKind::Op:
      case NodeKind::Reduction:
        text(n.name());
        params(n.params());
        ids(n.inputs());
        return;
      case NodeKind::External: {
        const PayloadDescriptor& d = n.descriptor();
        text(d.kind);
        text(d.content_hash);
        text(d.framework);
        text(d.version);
        text(d.io_schema);
        u8(d.preprocessing_ref ? 1 : 0);
        if (d.preprocessing_ref) text(*d.preprocessing_ref);
        params(n.params());
        ids(n.inputs());
        return;
      }
      case NodeKind::Stage:
        ids(n.inputs());
        u32(n.members().size());
        for (const StageMember& m : n.members()) {
          text(m.key);
          u32(m.refs.size());
          for (const StageRef& r : m.refs) {
            u8(r.is_member ? 1 : 0);
            u32(r.index);
          }
        }
        return;
      case NodeKind::Exchange:
        params(n.params());
        ids(n.inputs());
        return;
    }
    internal_failure("node of unknown kind");
  }

 private:
  unsigned char* p_;
};

}  // namespace

Expected<std::size_t, BlobTooLarge> blob_size(std::span<const Node> nodes, std::span<const NodeId> outputs) {
  if (nodes.size() > kMax32) return Unexpected{BlobTooLarge{"the node count", nodes.size()}};
  Sizer sizer;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!sizer.node(nodes[i], i)) return Unexpected{*sizer.fault()};
  }
  if (outputs.size() > kMax32) return Unexpected{BlobTooLarge{"the output count", outputs.size()}};
  return sizeof blob::kMagic + 4 + sizer.size() + 4 + blob::kIdBytes * outputs.size();
}

void write_blob(std::span<const Node> nodes, std::span<const NodeId> outputs, std::span<char> out) {
  unsigned char* const begin = reinterpret_cast<unsigned char*>(out.data());
  Writer w(begin);
  w.bytes(blob::kMagic, sizeof blob::kMagic);
  w.u32(nodes.size());
  for (const Node& n : nodes) w.node(n);
  w.ids(outputs);
  ensure(w.position() == begin + out.size(), "blob size and written bytes disagree");
}

Expected<std::string, BlobTooLarge> encode_blob(std::span<const Node> nodes, std::span<const NodeId> outputs) {
  auto size = blob_size(nodes, outputs);
  if (!size) return Unexpected{std::move(size).error()};
  std::string out(*size, '\0');
  write_blob(nodes, outputs, out);
  return out;
}

}  // namespace zorbant
