/*
 * Builds nodes of each kind and defines when parameter values count as equal. Each factory starts
 * from an empty node, sets the kind and moves in just the fields that kind has, which is what
 * keeps the others empty. The factories take parameters in the order given, so sort_params has to
 * run before them. Float equality rests on canonical_bits, and the hash seeds at the end stand
 * apart from the node code.
 */
#include "store/node.hpp"

#include "store/node_fields.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>


namespace zorbant {

std::uint64_t float_bits(double value) noexcept { return std::bit_cast<std::uint64_t>(value); }

double float_from_bits(std::uint64_t bits) noexcept { return std::bit_cast<double>(bits); }

// A NaN of any sign or payload gives the same pattern: 0x7FF8000000000001 becomes
// 0x7FF8000000000000.
std::uint64_t canonical_bits(double value) noexcept {
  return std::isnan(value) ? 0x7FF8000000000000ULL : float_bits(value);
}

bool operator==(const ParamValue& a, const ParamValue& b) noexcept {
  // The kinds must match before the accessors run, since std::get throws on the wrong alternative
  // and this function is noexcept. It also keeps Int 1, Float 1.0 and Bool true apart.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case ValueKind::Int: return a.as_int() == b.as_int();
    // Comparing with == on doubles would do the reverse in both special cases: NaN would differ
    // from itself, and 0.0 would equal -0.0.
    case ValueKind::Float: return canonical_bits(a.as_float()) == canonical_bits(b.as_float());
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Str: return a.as_str() == b.as_str();
  }
  return false;
}

// A key that starts with byte 0xC3 therefore sorts after one that starts with z (0x7A), even where
// char is signed.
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
  // A Reduction has the same fields as an Op, so only the kind differs.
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
  // For a Source the given list is dropped without an error.
  if (kind_ != NodeKind::Source) copy.inputs_ = std::move(inputs);
  return copy;
}

// Chosen when called on an rvalue, as in std::move(node).with_inputs(...); the node called on is
// left moved-from.
Node Node::with_inputs(std::vector<NodeId> inputs) && {
  Node moved = std::move(*this);
  if (moved.kind_ != NodeKind::Source) moved.inputs_ = std::move(inputs);
  return moved;
}

bool operator==(const Node& a, const Node& b) noexcept { return same_node(a, b); }

std::uint64_t random_hash_seed() noexcept {
  // Drawn once, on the first call; initialisation of a function static is thread-safe. The clock
  // is mixed in because the standard lets random_device be a deterministic generator.
  static const std::uint64_t process_seed = [] {
    std::random_device rd;
    const std::uint64_t hi = rd(), lo = rd();
    return (hi << 32) ^ lo ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: fetch_add alone gives concurrent calls different numbers, and no
  // other data is published through the counter.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return XXH3_64bits_withSeed(&n, sizeof n, process_seed);
}

}  // namespace zorbant
