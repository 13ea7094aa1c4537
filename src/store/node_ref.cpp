/*
 * Turns nodes stored as 32-bit words in a table back into owning values, and hashes or compares
 * their content straight from those words. The deep copies build on each other: a table view
 * copies each node, and a node copies its parameters, descriptor or members through the views.
 * Hashing and comparing skip the leading input words and work on text and descriptor ids, which
 * mean something only inside one table.
 */
#include "store/node_ref.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "store/node_table.hpp"
#include "store/word_hash.hpp"

namespace zorbant {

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
  // For an External, `head` is a descriptor id, and the entry it selects holds six text ids, the
  // last `kNone` when there is no preprocessing_ref.
  const DescriptorPool::Texts& ids = t_->descriptors_[r.head];
  const TextPool& texts = t_->texts_;
  DescriptorView d{texts[ids[0]], texts[ids[1]], texts[ids[2]], texts[ids[3]], texts[ids[4]], std::nullopt};
  if (ids[5] != kNone) d.preprocessing_ref = texts[ids[5]];
  return d;
}

Node NodeRef::to_node() const {
  // Stored inputs are 32-bit positions, widened here to `NodeId`. A Source is stored with none, so
  // its case has nothing to pass on.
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
  const std::uint64_t s = mix_hash(seed ^ (std::uint64_t{static_cast<std::uint8_t>(r.kind)} << 56) ^
                              (std::uint64_t{r.head} << 24) ^ (std::uint64_t{r.n_items} << 3));
  // Readers may run while the table's owner appends, so the scratch is the
  // thread's own.
  thread_local std::vector<std::uint32_t> canonical;
  // Floats that compare equal may be stored with different bits, so they must be hashed in
  // canonical form to agree with `same_content`.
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
  // Equal `n_items` does not mean equal length for a Stage: one member with one reference takes 5
  // words here, with two references 7. The `memcmp` below relies on this check.
  if (wa.size() != wb.size()) return false;
  if (!a.has_float && !b.has_float) {
    return wa.empty() || std::memcmp(wa.data(), wb.data(), wa.size_bytes()) == 0;
  }
  // Only parameter encoding sets `has_float`, so a Stage never gets here and the words are
  // `n_items` parameter entries.
  return same_param_words(wa.data(), wb.data(), a.n_items);
}

std::vector<Node> TableView::to_nodes() const {
  std::vector<Node> out;
  out.reserve(size());
  for (const NodeRef n : *this) out.push_back(n.to_node());
  return out;
}

}  // namespace zorbant
