#include "ir_blob/blob_writer.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "ir_blob/blob_format.hpp"
#include "store/node_fields.hpp"

namespace zorbant {

namespace {

// Calls `f` with the kind as a compile-time constant, so that the walk of
// its fields inside is straight-line code for that kind: one branch per
// node instead of one per field.
template <class F>
decltype(auto) with_kind(NodeKind kind, F&& f) {
  using K = NodeKind;
  switch (kind) {
    case K::Source: return f(std::integral_constant<K, K::Source>{});
    case K::Op: return f(std::integral_constant<K, K::Op>{});
    case K::Reduction: return f(std::integral_constant<K, K::Reduction>{});
    case K::External: return f(std::integral_constant<K, K::External>{});
    case K::Stage: return f(std::integral_constant<K, K::Stage>{});
    case K::Exchange: return f(std::integral_constant<K, K::Exchange>{});
  }
  return f(std::integral_constant<K, K::Exchange>{});
}

// `f(field)` for each field of `Kind` in order, each field a compile-time
// constant, until one call returns false; whether all returned true.
template <NodeKind Kind, class F>
bool all_fields(F&& f) {
  constexpr std::span<const Field> fields = fields_of(Kind);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<Field, fields[I]>{}) && ...);
  }(std::make_index_sequence<fields.size()>{});
}

// Sizes the blob and checks every 32-bit field in one walk, so that the
// write itself is one allocation and a stream of stores and memcpys. The
// running size stays in a local and the refusal is built out of line, so
// that the walk keeps its state in registers.
class Sizer {
 public:
  std::size_t size() const noexcept { return size_; }
  const std::optional<BlobTooLarge>& fault() const noexcept { return fault_; }

  template <class N>
  bool node(const N& n, std::size_t id) {
    return with_kind(n.kind(), [&](auto kind) { return node_of(n, id, kind); });
  }

 private:
  template <class N, class Kind>
  bool node_of(const N& n, std::size_t id, Kind) {
    std::uint64_t size = 1;  // kind tag
    const bool ok = all_fields<Kind::value>([&](auto field) {
      switch (field.value) {
        case Field::Name: {
          const std::string_view s = as_text(n.name());
          if (s.size() > kMax32) [[unlikely]]
            return fail(id, "the length of the name", s.size());
          size += 4 + s.size();
          break;
        }
        case Field::Descriptor: {
          const DescriptorView d = descriptor_view(n.descriptor());
          const char* what = "the length of a descriptor text";
          for (const std::string_view t : d.texts()) {
            if (t.size() > kMax32) [[unlikely]]
              return fail(id, what, t.size());
            size += 4 + t.size();
          }
          size += 1;  // presence flag
          if (d.preprocessing_ref) {
            if (d.preprocessing_ref->size() > kMax32) [[unlikely]]
              return fail(id, what, d.preprocessing_ref->size());
            size += 4 + d.preprocessing_ref->size();
          }
          break;
        }
        case Field::Params: {
          const auto& map = n.params();
          if (map.size() > kMax32) [[unlikely]]
            return fail(id, "the parameter count", map.size());
          size += 4;
          for (const auto& e : map) {
            const std::string_view key = as_text(e.key);
            if (key.size() > kMax32) [[unlikely]]
              return fail(id, "the length of a parameter key", key.size());
            const ValueView v = value_view(e.value);
            std::uint64_t value = 0;
            if (v.kind() == ValueKind::Str) {
              if (v.as_str().size() > kMax32) [[unlikely]]
                return fail(id, "the length of a parameter value", v.as_str().size());
              value = 4 + v.as_str().size();
            } else {
              value = v.kind() == ValueKind::Bool ? 1 : 8;
            }
            size += 4 + key.size() + 1 + value;  // key, value tag, value
          }
          break;
        }
        case Field::Inputs: {
          const std::size_t count = n.inputs().size();
          if (count > kMax32) [[unlikely]]
            return fail(id, "the input count", count);
          size += 4 + blob::kIdBytes * count;
          break;
        }
        case Field::Members:
          if (!members(n.members(), id, size)) return false;
          break;
      }
      return true;
    });
    if (!ok) return false;
    size_ += size;
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool fail(std::size_t id, const char* what, std::uint64_t value) {
    fault_ = BlobTooLarge{std::string(what) + " of node " + std::to_string(id), value};
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_in_member(std::size_t id, const char* what, std::size_t member,
                                                   std::uint64_t value) {
    fault_ = BlobTooLarge{std::string(what) + " of member " + std::to_string(member) + " of node " +
                              std::to_string(id),
                          value};
    return false;
  }
  template <class M>
  bool members(const M& ms, std::size_t id, std::uint64_t& size) {
    if (ms.size() > kMax32) [[unlikely]]
      return fail(id, "the member count", ms.size());
    size += 4;
    std::size_t j = 0;
    for (const auto& m : ms) {
      const std::string_view key = as_text(m.key);
      if (key.size() > kMax32) [[unlikely]]
        return fail_in_member(id, "the length of the key", j, key.size());
      if (m.refs.size() > kMax32) [[unlikely]]
        return fail_in_member(id, "the reference count", j, m.refs.size());
      for (const StageRef r : m.refs) {
        if (r.index > kMax32) [[unlikely]]
          return fail_in_member(id, "a stage reference index", j, r.index);
      }
      size += 4 + key.size() + 4 + blob::kRefBytes * m.refs.size();
      ++j;
    }
    return true;
  }

  std::size_t size_ = 0;
  std::optional<BlobTooLarge> fault_;
};

// Writes into a buffer that `Sizer` has proven large enough; every field
// has already been checked to fit. Each step takes the write position and
// returns the next one: a position kept in a member would have to be
// reloaded after every byte stored, since a byte store may alias anything.
namespace put {

inline unsigned char* u8(unsigned char* p, std::uint8_t v) noexcept {
  *p = v;
  return p + 1;
}
inline unsigned char* u32(unsigned char* p, std::uint64_t v) noexcept {
  blob::store_le(p, static_cast<std::uint32_t>(v));
  return p + 4;
}
inline unsigned char* u64(unsigned char* p, std::uint64_t v) noexcept {
  blob::store_le(p, v);
  return p + 8;
}
inline unsigned char* bytes(unsigned char* p, const void* data, std::size_t n) noexcept {
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}
// Names, keys and short values are a few bytes each; a library call per
// copy costs more than the copy. Two overlapping moves cover 4 to 16 bytes
// without reading or writing past either end.
inline unsigned char* text(unsigned char* p, std::string_view s) noexcept {
  p = u32(p, s.size());
  const std::size_t n = s.size();
  const char* src = s.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(src[i]);
  } else {
    std::memcpy(p, src, n);
  }
  return p + n;
}
inline unsigned char* ids(unsigned char* p, std::span<const NodeId> v) noexcept {
  p = u32(p, v.size());
  if constexpr (blob::kHostIsLittle) {
    return bytes(p, v.data(), v.size() * sizeof(NodeId));
  } else {
    for (NodeId id : v) p = u64(p, id);
    return p;
  }
}
inline unsigned char* ids(unsigned char* p, std::span<const std::uint32_t> v) noexcept {
  p = u32(p, v.size());
  for (const std::uint32_t id : v) p = u64(p, id);
  return p;
}
inline unsigned char* ids(unsigned char* p, const std::vector<NodeId>& v) noexcept {
  return ids(p, std::span<const NodeId>(v));
}
template <class P>
unsigned char* params(unsigned char* p, const P& map) noexcept {
  p = u32(p, map.size());
  for (const auto& e : map) {
    p = text(p, as_text(e.key));
    const ValueView v = value_view(e.value);
    p = u8(p, blob::tag_of(v.kind()));
    switch (v.kind()) {
      // The stored bits, not the canonical ones: NaN payloads and the
      // sign of zero are part of the durable form.
      case ValueKind::Int:
      case ValueKind::Float: p = u64(p, v.bits()); break;
      case ValueKind::Bool: p = u8(p, v.as_bool() ? 1 : 0); break;
      case ValueKind::Str: p = text(p, v.as_str()); break;
    }
  }
  return p;
}
inline unsigned char* descriptor(unsigned char* p, const DescriptorView& d) noexcept {
  for (const std::string_view t : d.texts()) p = text(p, t);
  p = u8(p, d.preprocessing_ref ? 1 : 0);
  if (d.preprocessing_ref) p = text(p, *d.preprocessing_ref);
  return p;
}
template <class M>
unsigned char* members(unsigned char* p, const M& ms) noexcept {
  p = u32(p, ms.size());
  for (const auto& m : ms) {
    p = text(p, as_text(m.key));
    p = u32(p, m.refs.size());
    for (const StageRef r : m.refs) {
      p = u8(p, blob::ref_tag(r.is_member));
      p = u32(p, r.index);
    }
  }
  return p;
}
template <class N>
unsigned char* node(unsigned char* p, const N& n) {
  return with_kind(n.kind(), [&](auto kind) {
    p = u8(p, blob::tag_of(kind));
    all_fields<decltype(kind)::value>([&](auto field) {
      switch (field.value) {
        case Field::Name: p = text(p, as_text(n.name())); break;
        case Field::Descriptor: p = descriptor(p, descriptor_view(n.descriptor())); break;
        case Field::Params: p = params(p, n.params()); break;
        case Field::Inputs: p = ids(p, n.inputs()); break;
        case Field::Members: p = members(p, n.members()); break;
      }
      return true;
    });
    return p;
  });
}

}  // namespace put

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
  unsigned char* p = put::bytes(begin, blob::kMagic, sizeof blob::kMagic);
  p = put::u32(p, nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) p = put::node(p, nodes[i]);
  p = put::ids(p, outputs);
  ensure(p == begin + out.size(), "blob size and written bytes disagree");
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
