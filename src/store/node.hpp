// The IR node model and its structural identity.
//
// A node is a plain value: it owns its texts, lists and maps outright and
// refers to other nodes only by `NodeId`. Nodes are built through the
// factory functions below, which keep the fields that a kind does not have
// empty; identity and hashing look only at the fields of the node's kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/errors.hpp"

namespace zorbant {

// ---------------------------------------------------------------- params

enum class ValueKind : std::uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3 };

// The bit pattern that identifies a float: its IEEE-754 bits, with every NaN
// folded onto one quiet NaN. 0.0 and -0.0 stay distinct.
std::uint64_t canonical_bits(double value) noexcept;
std::uint64_t float_bits(double value) noexcept;
double float_from_bits(std::uint64_t bits) noexcept;

class ParamValue {
 public:
  // The alternatives are declared in ordinal order, so index() is the kind.
  using Storage = std::variant<std::int64_t, double, bool, std::string>;

  ParamValue() : v_(std::int64_t{0}) {}
  static ParamValue integer(std::int64_t i) { return ParamValue(Storage(std::in_place_index<0>, i)); }
  static ParamValue floating(double d) { return ParamValue(Storage(std::in_place_index<1>, d)); }
  static ParamValue boolean(bool b) { return ParamValue(Storage(std::in_place_index<2>, b)); }
  static ParamValue text(std::string s) {
    return ParamValue(Storage(std::in_place_index<3>, std::move(s)));
  }

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  std::int64_t as_int() const { return std::get<0>(v_); }
  double as_float() const { return std::get<1>(v_); }
  bool as_bool() const { return std::get<2>(v_); }
  const std::string& as_str() const { return std::get<3>(v_); }

  friend bool operator==(const ParamValue& a, const ParamValue& b) noexcept;

 private:
  explicit ParamValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct ParamEntry {
  std::string key;
  ParamValue value;
  friend bool operator==(const ParamEntry&, const ParamEntry&) = default;
};

// Always sorted ascending by key bytes (unsigned). Whoever builds a map
// calls `sort_params`; everything else walks it in that order.
using ParamMap = std::vector<ParamEntry>;

// Stable, so repeated keys (possible only from a durable form) keep their order.
void sort_params(ParamMap& params);

// ---------------------------------------------------------------- payloads

struct PayloadDescriptor {
  std::string kind;
  std::string content_hash;
  std::string framework;
  std::string version;
  std::string io_schema;
  std::optional<std::string> preprocessing_ref;
  friend bool operator==(const PayloadDescriptor&, const PayloadDescriptor&) = default;
};

struct StageRef {
  bool is_member = false;
  std::uint64_t index = 0;
  friend bool operator==(const StageRef&, const StageRef&) = default;
};

struct StageMember {
  std::string key;
  std::vector<StageRef> refs;
  friend bool operator==(const StageMember&, const StageMember&) = default;
};

// ---------------------------------------------------------------- nodes

enum class NodeKind : std::uint8_t {
  Source = 0,
  Op = 1,
  Reduction = 2,
  External = 3,
  Stage = 4,
  Exchange = 5,
};
inline constexpr std::uint8_t kNodeKindCount = 6;

// A deep-copying owner. Only External nodes carry a descriptor, so keeping
// it behind a pointer keeps every other node small.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  explicit operator bool() const noexcept { return p_ != nullptr; }
  const T& operator*() const {
    ensure(p_ != nullptr, "empty box dereferenced");
    return *p_;
  }
  const T* operator->() const { return &**this; }

 private:
  std::unique_ptr<T> p_;
};

class Node {
 public:
  static Node source(std::string name, ParamMap params);
  static Node op(std::string name, ParamMap params, std::vector<NodeId> inputs);
  static Node reduction(std::string name, ParamMap params, std::vector<NodeId> inputs);
  static Node external(PayloadDescriptor descriptor, ParamMap params, std::vector<NodeId> inputs);
  static Node stage(std::vector<NodeId> inputs, std::vector<StageMember> members);
  static Node exchange(ParamMap params, std::vector<NodeId> inputs);

  NodeKind kind() const noexcept { return kind_; }
  bool is_op() const noexcept { return kind_ == NodeKind::Op; }
  // Every kind but Op bounds stages and is emitted as a copy of itself.
  bool is_boundary() const noexcept { return kind_ != NodeKind::Op; }

  // Empty for kinds without a name (External, Stage, Exchange).
  const std::string& name() const noexcept { return name_; }
  // Empty for a Stage.
  const ParamMap& params() const noexcept { return params_; }
  // Empty for a Source.
  const std::vector<NodeId>& inputs() const noexcept { return inputs_; }
  // Only for an External; an internal failure otherwise.
  const PayloadDescriptor& descriptor() const { return *descriptor_; }
  // Empty unless a Stage.
  const std::vector<StageMember>& members() const noexcept { return members_; }

  // A copy with the input list replaced; a Source keeps having none.
  Node with_inputs(std::vector<NodeId> inputs) const&;
  // The same, reusing this node's texts and maps instead of copying them.
  Node with_inputs(std::vector<NodeId> inputs) &&;

  friend bool operator==(const Node& a, const Node& b) noexcept;

 private:
  Node() = default;

  NodeKind kind_ = NodeKind::Source;
  std::string name_;
  ParamMap params_;
  std::vector<NodeId> inputs_;
  Box<PayloadDescriptor> descriptor_;
  std::vector<StageMember> members_;
};

// A fresh seed per call, derived from one random draw per process.
std::uint64_t random_hash_seed() noexcept;

}  // namespace zorbant
