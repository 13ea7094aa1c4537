#include "optimizer/mod/keyed_graph.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/errors.hpp"
#include "base/ids.hpp"
#include "base/large_pages.hpp"
#include "optimizer/keys/keys.hpp"
#include "store/node_fields.hpp"
#include "store/slot_index.hpp"

namespace zorbant {
namespace {

// ------------------------------------------------------------ boundary content
//
// A boundary node is emitted as a copy of itself, so the pipeline must get
// its full content back after the engine has reduced it to a symbol. The
// operation key cannot serve as that identity on its own: an External key
// writes the descriptor fields unescaped (a "|" inside a field, or a
// preprocessing_ref "-" against an absent one, gives equal keys), and a
// Stage key carries only the member count. Keying boundary nodes by their
// key alone would merge different payloads, or give one Stage node the
// members of another, whenever a store that already holds such nodes is
// reduced - reducing a reduced store again is ordinary use.
//
// So within one reduction a boundary node is identified by its content
// (everything but its inputs). The engine still sees one symbol per
// content: the operation key itself for the first content with that key,
// and the key with a "#n" suffix, chosen not to equal any key or symbol of
// this run, for each further content that shares it. This keeps apart
// exactly the nodes that differ, and it keeps the engine's input identical
// to the plain keys whenever no two different reachable boundary nodes
// share a key, so nothing else changes. Suffixed symbols never leave the
// pipeline: boundary nodes are emitted from their content, and Stage
// members carry Op keys, which are never suffixed (an Op key is injective,
// and no boundary key begins with "op|", so no rewrite rule can match a
// suffixed symbol either).

// A content (see `ContentOf`) as the node it holds, and a node as its
// content.
const Node& deref(const Node* n) noexcept { return *n; }
const NodeRef& deref(const NodeRef& n) noexcept { return n; }
const Node* content_of_node(const Node& n) noexcept { return &n; }
NodeRef content_of_node(const NodeRef& n) noexcept { return n; }

// Content identity: within one table the encoded words answer it; owning
// nodes are compared field by field.
std::uint64_t content_hash(const Node* n, std::uint64_t seed) { return hash_fields(*n, seed, false); }
std::uint64_t content_hash(const NodeRef& n, std::uint64_t seed) { return n.content_hash(seed); }
bool same_content(const Node* a, const Node* b) { return same_node(*a, *b, false); }
bool same_content(const NodeRef& a, const NodeRef& b) { return a.same_content(b); }

// The symbol of every distinct content of one reduction. A key is a
// function of the content, so it is built once per content, not once per
// node, and interned into the reduction's symbols; a boundary content whose
// key an earlier different content holds gets a suffixed symbol once every
// key is known.
template <class Content>
class ContentSymbols {
 public:
  ContentSymbols(KeySymbols& symbols, std::uint64_t seed) : symbols_(symbols), seed_(seed) {}
  ContentSymbols(const ContentSymbols&) = delete;  // the index points here
  ContentSymbols& operator=(const ContentSymbols&) = delete;

  // The content id of `node`, which must outlive this table.
  std::uint32_t add(const Content& node) {
    if constexpr (std::is_same_v<Content, NodeRef>) {
      // Most nodes have a name and no parameters, and such a content is its
      // kind and name alone: its id is kept by the name's text id, with no
      // hash and no probe. The index never holds these contents, and no
      // other content can equal one of them.
      if (std::vector<std::uint32_t>* by_head = plain_ids(node)) {
        const std::uint32_t head = node.head();
        if (head >= by_head->size()) {
          by_head->resize(std::max<std::uint64_t>(std::uint64_t{head} + 1, 2 * by_head->size()), kNone);
        }
        std::uint32_t& id = (*by_head)[head];
        if (id == kNone) id = enter(node);
        return id;
      }
    }
    const std::uint64_t h = content_hash(node, seed_);
    const auto spot = index_.find(Probe{&node}, h);
    if (spot.found()) return spot.pos;
    index_.reserve_one_more();
    const std::uint32_t id = enter(node);
    index_.insert(id, h);
    return id;
  }

  // Gives every content that shares its key with an earlier one a symbol of
  // its own, one that equals no key or symbol of this reduction.
  void assign_symbols() {
    for (Pending& p : pending_) {
      std::string symbol;
      for (std::uint64_t n = p.first_suffix;; ++n) {
        symbol = p.key + "#" + std::to_string(n);
        if (!symbols_.find(symbol)) break;
      }
      const std::uint32_t s = symbols_.intern(symbol);
      if (s >= owner_.size()) owner_.resize(std::uint64_t{s} + 1, kNone);
      owner_[s] = p.id;
      symbol_[p.id] = s;
    }
    pending_.clear();
  }

  std::uint32_t symbol_of(std::uint32_t content) const noexcept { return symbol_[content]; }
  // Some content is a Stage node.
  bool has_stage() const noexcept { return has_stage_; }

  // By symbol, the content a boundary node of that symbol is emitted as
  // (none for an operation's symbol). The content index is dropped.
  std::vector<Content> take_boundary_contents() {
    std::vector<Content> by_symbol(symbols_.size());
    for (std::uint64_t s = 0; s < owner_.size(); ++s) {
      if (owner_[s] != kNone) by_symbol[s] = contents_[owner_[s]];
    }
    return by_symbol;
  }

 private:
  template <class, class>
  friend class ::zorbant::SlotIndex;
  struct Probe {
    const Content* node;
  };
  struct Pending {
    std::uint32_t id;
    std::string key;
    std::uint64_t first_suffix;
  };
  bool matches(const Probe& p, std::uint32_t id) const { return same_content(*p.node, contents_[id]); }

  // The content ids by name id of `node`'s kind, when `node` is named and
  // has no parameters; none otherwise.
  std::vector<std::uint32_t>* plain_ids(const NodeRef& node) {
    const NodeKind kind = node.kind();
    if (kind != NodeKind::Source && kind != NodeKind::Op && kind != NodeKind::Reduction) return nullptr;
    if (!node.params().empty()) return nullptr;
    return &plain_[static_cast<std::size_t>(kind)];
  }

  // Gives `node`, a content not seen before, the next content id and its
  // symbol (or a place among those waiting for one).
  std::uint32_t enter(const Content& node) {
    ensure(contents_.size() < kMax32 - 1, "a reduction has fewer than 2^32 - 1 contents");
    const auto id = static_cast<std::uint32_t>(contents_.size());
    contents_.push_back(node);
    const std::string key = operation_key(deref(node));
    const std::uint32_t s = symbols_.intern(key);
    if (s >= owner_.size()) owner_.resize(std::uint64_t{s} + 1, kNone);
    has_stage_ = has_stage_ || deref(node).kind() == NodeKind::Stage;
    if (!deref(node).is_boundary()) {
      symbol_.push_back(s);
    } else if (owner_[s] == kNone) {
      owner_[s] = id;
      symbol_.push_back(s);
    } else {
      // The n-th content under one key asks for the suffix "#n" first.
      const std::uint64_t n = ++sharing_[owner_[s]];
      pending_.push_back(Pending{id, key, n + 1});
      symbol_.push_back(kNone);
    }
    return id;
  }

  KeySymbols& symbols_;
  std::uint64_t seed_;
  std::vector<Content> contents_;      // by content id
  std::vector<std::uint32_t> symbol_;  // by content id; kNone until assigned
  std::vector<std::uint32_t> owner_;   // by symbol: the boundary content it stands for
  // First content id under a key -> how many later contents share that key.
  boost::unordered_flat_map<std::uint32_t, std::uint64_t> sharing_;
  std::vector<Pending> pending_;
  // By kind (Source, Op, Reduction) and name id: the content id of the
  // named content without parameters, kNone before it is seen.
  std::array<std::vector<std::uint32_t>, 3> plain_;
  bool has_stage_ = false;
  SlotIndex<ContentSymbols, Probe> index_{this};
};

// The engine's input: one node per reachable node, with the symbol of its
// content: its operation key, or its own symbol when it is a boundary node
// whose key an earlier different content already holds.
template <class Nodes>
KeyedContents<ContentOf<Nodes>> keyed_contents(const Nodes& nodes, Reachable reached, KeySymbols& symbols,
                                               std::uint64_t seed, std::uint64_t input_room, Interrupt* interrupt) {
  ensure(reached.input_slots < kMax32, "a reduced graph has fewer than 2^32 inputs in all");
  KeyedContents<ContentOf<Nodes>> out;
  ContentSymbols<ContentOf<Nodes>> contents(symbols, seed);
  SymbolGraph& keyed = out.graph;
  keyed.reserve(reached.count, std::max(input_room, reached.input_slots));
  // An engine may take the inputs' buffer over and read it at random places.
  advise_large_pages(keyed.inputs.data(), keyed.inputs.capacity() * sizeof(std::uint32_t));
  keyed.outputs = std::move(reached.outputs);
  reached.for_each([&](std::uint64_t id) {
    poll_interrupt(interrupt);
    const auto& node = nodes[id];
    // Every input is earlier and reached: the walk has checked both.
    for (const auto x : node.inputs()) keyed.inputs.push_back(reached.position(x));
    // The content id for now; its symbol once every key is known.
    keyed.close_node(contents.add(content_of_node(node)));
  });
  reached = {};
  contents.assign_symbols();
  for (std::uint32_t& s : keyed.symbol) s = contents.symbol_of(s);
  out.boundary_contents = contents.take_boundary_contents();
  out.has_stage = contents.has_stage();
  return out;
}

}  // namespace

KeyedContents<const Node*> keyed_graph(std::span<const Node> nodes, Reachable reached, KeySymbols& symbols,
                                       std::uint64_t seed, std::uint64_t input_room, Interrupt* interrupt) {
  return keyed_contents(nodes, std::move(reached), symbols, seed, input_room, interrupt);
}

KeyedContents<NodeRef> keyed_graph(const TableView& nodes, Reachable reached, KeySymbols& symbols,
                                   std::uint64_t seed, std::uint64_t input_room, Interrupt* interrupt) {
  return keyed_contents(nodes, std::move(reached), symbols, seed, input_room, interrupt);
}

}  // namespace zorbant
