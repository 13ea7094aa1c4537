#include "store/node.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zorbant {

std::uint64_t float_bits(double value) noexcept { return std::bit_cast<std::uint64_t>(value); }

double float_from_bits(std::uint64_t bits) noexcept { return std::bit_cast<double>(bits); }

std::uint64_t canonical_bits(double value) noexcept {
  return std::isnan(value) ? 0x7FF8000000000000ULL : float_bits(value);
}

bool operator==(const ParamValue& a, const ParamValue& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case ValueKind::Int: return a.as_int() == b.as_int();
    case ValueKind::Float: return canonical_bits(a.as_float()) == canonical_bits(b.as_float());
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Str: return a.as_str() == b.as_str();
  }
  return false;
}

void sort_params(ParamMap& params) {
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::stable_sort(params.begin(), params.end(),
                   [](const ParamEntry& x, const ParamEntry& y) { return x.key < y.key; });
}

// ---------------------------------------------------------------- nodes

Node Node::source(std::string name, ParamMap params) {
  Node n;
  n.kind_ = NodeKind::Source;
  n.name_ = std::move(name);
  n.params_ = std::move(params);
  return n;
}

Node Node::op(std::string name, ParamMap params, std::vector<NodeId> inputs) {
  Node n;
  n.kind_ = NodeKind::Op;
  n.name_ = std::move(name);
  n.params_ = std::move(params);
  n.inputs_ = std::move(inputs);
  return n;
}

Node Node::reduction(std::string name, ParamMap params, std::vector<NodeId> inputs) {
  Node n = op(std::move(name), std::move(params), std::move(inputs));
  n.kind_ = NodeKind::Reduction;
  return n;
}

Node Node::external(PayloadDescriptor descriptor, ParamMap params, std::vector<NodeId> inputs) {
  Node n;
  n.kind_ = NodeKind::External;
  n.descriptor_ = Box<PayloadDescriptor>(std::move(descriptor));
  n.params_ = std::move(params);
  n.inputs_ = std::move(inputs);
  return n;
}

Node Node::stage(std::vector<NodeId> inputs, std::vector<StageMember> members) {
  Node n;
  n.kind_ = NodeKind::Stage;
  n.inputs_ = std::move(inputs);
  n.members_ = std::move(members);
  return n;
}

Node Node::exchange(ParamMap params, std::vector<NodeId> inputs) {
  Node n;
  n.kind_ = NodeKind::Exchange;
  n.params_ = std::move(params);
  n.inputs_ = std::move(inputs);
  return n;
}

Node Node::with_inputs(std::vector<NodeId> inputs) const& {
  Node copy = *this;
  if (kind_ != NodeKind::Source) copy.inputs_ = std::move(inputs);
  return copy;
}

Node Node::with_inputs(std::vector<NodeId> inputs) && {
  Node moved = std::move(*this);
  if (moved.kind_ != NodeKind::Source) moved.inputs_ = std::move(inputs);
  return moved;
}

bool operator==(const Node& a, const Node& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NodeKind::Source:
      return a.name_ == b.name_ && a.params_ == b.params_;
    case NodeKind::Op:
    case NodeKind::Reduction:
      return a.name_ == b.name_ && a.params_ == b.params_ && a.inputs_ == b.inputs_;
    case NodeKind::External:
      return *a.descriptor_ == *b.descriptor_ && a.params_ == b.params_ && a.inputs_ == b.inputs_;
    case NodeKind::Stage:
      return a.inputs_ == b.inputs_ && a.members_ == b.members_;
    case NodeKind::Exchange:
      return a.params_ == b.params_ && a.inputs_ == b.inputs_;
  }
  return false;
}

// ---------------------------------------------------------------- hashing

namespace {

// Chains field hashes: each field is hashed with the running state as seed,
// so field order and boundaries both matter.
class Hasher {
 public:
  explicit Hasher(std::uint64_t seed) : h_(seed) {}

  void bytes(const void* data, std::size_t n) noexcept { h_ = XXH3_64bits_withSeed(data, n, h_); }
  void u64(std::uint64_t v) noexcept { bytes(&v, sizeof v); }
  // Length first, so "ab"+"c" and "a"+"bc" differ.
  void text(std::string_view s) noexcept {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  void ids(const std::vector<NodeId>& v) noexcept {
    u64(v.size());
    bytes(v.data(), v.size() * sizeof(NodeId));
  }
  void params(const ParamMap& map) noexcept {
    u64(map.size());
    for (const ParamEntry& e : map) {
      text(e.key);
      const ValueKind k = e.value.kind();
      switch (k) {
        case ValueKind::Int: u64(static_cast<std::uint64_t>(e.value.as_int())); break;
        case ValueKind::Float: u64(canonical_bits(e.value.as_float()) ^ 0x9E3779B97F4A7C15ULL); break;
        case ValueKind::Bool: u64(e.value.as_bool() ? 0xB001ULL : 0xB000ULL); break;
        case ValueKind::Str: text(e.value.as_str()); break;
      }
    }
  }
  std::uint64_t value() const noexcept { return h_; }

 private:
  std::uint64_t h_;
};

}  // namespace

std::uint64_t hash_node(const Node& node, std::uint64_t seed) noexcept {
  Hasher h(seed ^ (static_cast<std::uint64_t>(node.kind()) * 0xD6E8FEB86659FD93ULL));
  switch (node.kind()) {
    case NodeKind::Source:
      h.text(node.name());
      h.params(node.params());
      break;
    case NodeKind::Op:
    case NodeKind::Reduction:
      h.text(node.name());
      h.params(node.params());
      h.ids(node.inputs());
      break;
    case NodeKind::External: {
      const PayloadDescriptor& d = node.descriptor();
      h.text(d.kind);
      h.text(d.content_hash);
      h.text(d.framework);
      h.text(d.version);
      h.text(d.io_schema);
      h.u64(d.preprocessing_ref.has_value());
      if (d.preprocessing_ref) h.text(*d.preprocessing_ref);
      h.params(node.params());
      h.ids(node.inputs());
      break;
    }
    case NodeKind::Stage:
      h.ids(node.inputs());
      h.u64(node.members().size());
      for (const StageMember& m : node.members()) {
        h.text(m.key);
        h.u64(m.refs.size());
        for (const StageRef& r : m.refs) h.u64((r.index << 1) ^ (r.is_member ? 1 : 0) ^ (r.index >> 63));
      }
      break;
    case NodeKind::Exchange:
      h.params(node.params());
      h.ids(node.inputs());
      break;
  }
  return h.value();
}

std::uint64_t random_hash_seed() noexcept {
  static const std::uint64_t process_seed = [] {
    std::random_device rd;
    const std::uint64_t hi = rd(), lo = rd();
    return (hi << 32) ^ lo ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return XXH3_64bits_withSeed(&n, sizeof n, process_seed);
}

}  // namespace zorbant
