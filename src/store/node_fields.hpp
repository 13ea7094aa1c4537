// What a node consists of, said once.
//
// Each kind lists its fields in the order of the durable form. Identity,
// hashing, the node table's encoding and every writer and reader of the
// durable form walk `fields_of(kind)`, so they cannot disagree about
// which fields a kind has or in which order they come.
//
// The walkers here are templates over any node-like type: the owning `Node`,
// a `NodeRef` into a table, or a `NodeDraft` of borrowed texts. All three
// answer `kind()`, `name()`, `params()`, `inputs()`, `descriptor()` and
// `members()` with ranges whose elements have the same member names
// (`e.key`, `e.value.kind()`, `d.content_hash`, `m.refs`, ...).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "store/node.hpp"

namespace zorbant {

enum class Field : std::uint8_t { Name, Descriptor, Params, Inputs, Members };

namespace field_lists {
inline constexpr Field kSource[] = {Field::Name, Field::Params};
inline constexpr Field kOp[] = {Field::Name, Field::Params, Field::Inputs};
inline constexpr Field kExternal[] = {Field::Descriptor, Field::Params, Field::Inputs};
inline constexpr Field kStage[] = {Field::Inputs, Field::Members};
inline constexpr Field kExchange[] = {Field::Params, Field::Inputs};
}  // namespace field_lists

// Usable in constant expressions, so that a walker may unroll the fields of
// a kind known at compile time.
constexpr std::span<const Field> fields_of(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::Source: return field_lists::kSource;
    case NodeKind::Op:
    case NodeKind::Reduction: return field_lists::kOp;
    case NodeKind::External: return field_lists::kExternal;
    case NodeKind::Stage: return field_lists::kStage;
    case NodeKind::Exchange: return field_lists::kExchange;
  }
  return {};
}

// ---------------------------------------------------------------- borrowed values

// A parameter value that borrows its text. `bits` holds the integer, the
// float's stored bits or the boolean.
class ValueView {
 public:
  ValueView() = default;
  ValueView(ValueKind kind, std::uint64_t bits, std::string_view text = {}) noexcept
      : kind_(kind), bits_(bits), text_(text) {}
  static ValueView of(const ParamValue& v) noexcept {
    switch (v.kind()) {
      case ValueKind::Int: return {ValueKind::Int, static_cast<std::uint64_t>(v.as_int())};
      case ValueKind::Float: return {ValueKind::Float, float_bits(v.as_float())};
      case ValueKind::Bool: return {ValueKind::Bool, v.as_bool() ? 1u : 0u};
      case ValueKind::Str: return {ValueKind::Str, 0, v.as_str()};
    }
    return {};
  }

  ValueKind kind() const noexcept { return kind_; }
  std::uint64_t bits() const noexcept { return bits_; }
  std::int64_t as_int() const noexcept { return static_cast<std::int64_t>(bits_); }
  double as_float() const noexcept { return float_from_bits(bits_); }
  bool as_bool() const noexcept { return bits_ != 0; }
  std::string_view as_str() const noexcept { return text_; }
  ParamValue to_value() const {
    switch (kind_) {
      case ValueKind::Int: return ParamValue::integer(as_int());
      case ValueKind::Float: return ParamValue::floating(as_float());
      case ValueKind::Bool: return ParamValue::boolean(as_bool());
      case ValueKind::Str: return ParamValue::text(std::string(text_));
    }
    return {};
  }

 private:
  ValueKind kind_ = ValueKind::Int;
  std::uint64_t bits_ = 0;
  std::string_view text_;
};

struct ParamView {
  std::string_view key;
  ValueView value;
};

struct DescriptorView {
  std::string_view kind, content_hash, framework, version, io_schema;
  std::optional<std::string_view> preprocessing_ref;

  static DescriptorView of(const PayloadDescriptor& d) noexcept {
    DescriptorView v{d.kind, d.content_hash, d.framework, d.version, d.io_schema, std::nullopt};
    if (d.preprocessing_ref) v.preprocessing_ref = *d.preprocessing_ref;
    return v;
  }
  PayloadDescriptor to_descriptor() const {
    PayloadDescriptor d{std::string(kind),    std::string(content_hash), std::string(framework),
                        std::string(version), std::string(io_schema),    std::nullopt};
    if (preprocessing_ref) d.preprocessing_ref.emplace(*preprocessing_ref);
    return d;
  }
  // The five texts, then the optional one, in the order of the durable form.
  std::array<std::string_view, 5> texts() const noexcept { return {kind, content_hash, framework, version, io_schema}; }
};

struct MemberDraft {
  std::string_view key;
  std::span<const StageRef> refs;
};

// A node whose texts and lists are borrowed from the caller: what a caller
// hands to a table without building a `Node`. The
// fields a kind does not have are ignored. The fields are filled in by the
// caller; the accessors answer the questions `Node` and `NodeRef` answer, so
// that code written for any node reads a draft too.
struct NodeDraft {
  NodeKind node_kind = NodeKind::Source;
  std::string_view name_text;
  std::span<const ParamView> param_views;
  std::span<const NodeId> input_ids;
  DescriptorView descriptor_texts;
  std::span<const MemberDraft> member_drafts;

  NodeKind kind() const noexcept { return node_kind; }
  std::string_view name() const noexcept { return name_text; }
  std::span<const ParamView> params() const noexcept { return param_views; }
  std::span<const NodeId> inputs() const noexcept { return input_ids; }
  const DescriptorView& descriptor() const noexcept { return descriptor_texts; }
  std::span<const MemberDraft> members() const noexcept { return member_drafts; }
};

// ---------------------------------------------------------------- text access

inline std::string_view as_text(const std::string& s) noexcept { return s; }
inline std::string_view as_text(std::string_view s) noexcept { return s; }

template <class V>
ValueView value_view(const V& v) noexcept {
  if constexpr (std::is_same_v<V, ParamValue>) {
    return ValueView::of(v);
  } else {
    return v;
  }
}

template <class D>
DescriptorView descriptor_view(const D& d) noexcept {
  if constexpr (std::is_same_v<D, PayloadDescriptor>) {
    return DescriptorView::of(d);
  } else {
    return d;
  }
}

// ---------------------------------------------------------------- identity

// Floats compare and hash by canonical bits; everything else by its bits.
inline std::uint64_t identity_bits(const ValueView& v) noexcept {
  return v.kind() == ValueKind::Float ? canonical_bits(v.as_float()) : v.bits();
}

inline bool same_value(const ValueView& a, const ValueView& b) noexcept {
  if (a.kind() != b.kind()) return false;
  return a.kind() == ValueKind::Str ? a.as_str() == b.as_str() : identity_bits(a) == identity_bits(b);
}

// Two ranges of equal length whose elements pair up under `same`.
template <class RA, class RB, class Same>
bool pairwise(const RA& a, const RB& b, Same&& same) {
  if (a.size() != b.size()) return false;
  auto ib = b.begin();
  for (const auto& x : a) {
    if (!same(x, *ib)) return false;
    ++ib;
  }
  return true;
}

template <class PA, class PB>
bool same_params(const PA& a, const PB& b) {
  return pairwise(a, b, [](const auto& ea, const auto& eb) {
    return as_text(ea.key) == as_text(eb.key) && same_value(value_view(ea.value), value_view(eb.value));
  });
}

template <class IA, class IB>
bool same_ids(const IA& a, const IB& b) {
  return pairwise(a, b, [](auto x, auto y) { return static_cast<NodeId>(x) == static_cast<NodeId>(y); });
}

inline bool same_descriptor(const DescriptorView& a, const DescriptorView& b) noexcept {
  return a.texts() == b.texts() && a.preprocessing_ref == b.preprocessing_ref;
}

template <class MA, class MB>
bool same_members(const MA& a, const MB& b) {
  return pairwise(a, b, [](const auto& ma, const auto& mb) {
    return as_text(ma.key) == as_text(mb.key) &&
           pairwise(ma.refs, mb.refs, [](StageRef x, StageRef y) { return x == y; });
  });
}

// Structural identity of two node-like values; `with_inputs` false compares
// the content only (everything but the inputs).
template <class A, class B>
bool same_node(const A& a, const B& b, bool with_inputs = true) {
  if (a.kind() != b.kind()) return false;
  for (const Field f : fields_of(a.kind())) {
    switch (f) {
      case Field::Name:
        if (as_text(a.name()) != as_text(b.name())) return false;
        break;
      case Field::Descriptor:
        if (!same_descriptor(descriptor_view(a.descriptor()), descriptor_view(b.descriptor()))) return false;
        break;
      case Field::Params:
        if (!same_params(a.params(), b.params())) return false;
        break;
      case Field::Inputs:
        if (with_inputs && !same_ids(a.inputs(), b.inputs())) return false;
        break;
      case Field::Members:
        if (!same_members(a.members(), b.members())) return false;
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------- hashing

// Chains field hashes: each field is hashed with the running state as seed,
// so field order and boundaries both matter.
class FieldHasher {
 public:
  explicit FieldHasher(std::uint64_t seed) : h_(seed) {}
  void bytes(const void* data, std::size_t n) noexcept { h_ = XXH3_64bits_withSeed(data, n, h_); }
  void u64(std::uint64_t v) noexcept { bytes(&v, sizeof v); }
  // Length first, so "ab"+"c" and "a"+"bc" differ.
  void text(std::string_view s) noexcept {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  std::uint64_t value() const noexcept { return h_; }

 private:
  std::uint64_t h_;
};

// A hash that agrees with `same_node` for the same `with_inputs`.
template <class N>
std::uint64_t hash_fields(const N& node, std::uint64_t seed, bool with_inputs = true) {
  FieldHasher h(seed ^ (static_cast<std::uint64_t>(node.kind()) * 0xD6E8FEB86659FD93ULL));
  for (const Field f : fields_of(node.kind())) {
    switch (f) {
      case Field::Name: h.text(as_text(node.name())); break;
      case Field::Descriptor: {
        const DescriptorView d = descriptor_view(node.descriptor());
        for (const std::string_view t : d.texts()) h.text(t);
        h.u64(d.preprocessing_ref.has_value());
        if (d.preprocessing_ref) h.text(*d.preprocessing_ref);
        break;
      }
      case Field::Params:
        h.u64(node.params().size());
        for (const auto& e : node.params()) {
          h.text(as_text(e.key));
          const ValueView v = value_view(e.value);
          h.u64(static_cast<std::uint64_t>(v.kind()));
          if (v.kind() == ValueKind::Str) {
            h.text(v.as_str());
          } else {
            h.u64(identity_bits(v));
          }
        }
        break;
      case Field::Inputs:
        if (!with_inputs) break;
        h.u64(node.inputs().size());
        for (const auto x : node.inputs()) h.u64(static_cast<NodeId>(x));
        break;
      case Field::Members:
        h.u64(node.members().size());
        for (const auto& m : node.members()) {
          h.text(as_text(m.key));
          h.u64(m.refs.size());
          for (const StageRef r : m.refs) h.u64((r.index << 1) ^ (r.is_member ? 1 : 0) ^ (r.index >> 63));
        }
        break;
    }
  }
  return h.value();
}

// ---------------------------------------------------------------- drafts

// Borrowed drafts of node-like values. The buffers are reused call after
// call, so drafting a node allocates only while they grow. A draft is valid
// until the next call and while the node it borrows from lives.
class DraftBuffer {
 public:
  template <class N>
  const NodeDraft& of(const N& node) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node.inputs())>, std::vector<NodeId>>) {
      return with_inputs(node, std::span<const NodeId>(node.inputs()));
    } else {
      inputs_.assign(node.inputs().begin(), node.inputs().end());
      return with_inputs(node, std::span<const NodeId>(inputs_));
    }
  }

  // The node with its input list replaced (`inputs` must outlive the draft).
  template <class N>
  const NodeDraft& with_inputs(const N& node, std::span<const NodeId> inputs) {
    d_ = NodeDraft{};
    d_.node_kind = node.kind();
    params_.clear();
    members_.clear();
    refs_.clear();
    for (const Field f : fields_of(node.kind())) {
      switch (f) {
        case Field::Name: d_.name_text = as_text(node.name()); break;
        case Field::Descriptor: d_.descriptor_texts = descriptor_view(node.descriptor()); break;
        case Field::Params:
          for (const auto& e : node.params()) params_.push_back(ParamView{as_text(e.key), value_view(e.value)});
          d_.param_views = params_;
          break;
        case Field::Inputs: d_.input_ids = inputs; break;
        case Field::Members: {
          std::size_t total = 0;
          for (const auto& m : node.members()) total += m.refs.size();
          refs_.reserve(total);  // the spans below point into it
          for (const auto& m : node.members()) {
            const std::size_t first = refs_.size();
            for (const StageRef r : m.refs) refs_.push_back(r);
            members_.push_back(
                MemberDraft{as_text(m.key), std::span<const StageRef>(refs_).subspan(first, refs_.size() - first)});
          }
          d_.member_drafts = members_;
          break;
        }
      }
    }
    return d_;
  }

 private:
  NodeDraft d_;
  std::vector<ParamView> params_;
  std::vector<MemberDraft> members_;
  std::vector<StageRef> refs_;
  std::vector<NodeId> inputs_;
};

}  // namespace zorbant
