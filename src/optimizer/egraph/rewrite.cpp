#include "optimizer/egraph/rewrite.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace zorbant::egraph {

std::uint32_t Rewrite::symbol_index(const std::string& text) {
  const auto it = std::find(symbols_.begin(), symbols_.end(), text);
  if (it != symbols_.end()) return static_cast<std::uint32_t>(it - symbols_.begin());
  symbols_.push_back(text);
  return static_cast<std::uint32_t>(symbols_.size() - 1);
}

Expected<Rewrite, PatternError> Rewrite::compile(std::string name, std::string_view left,
                                                 std::string_view right) {
  auto lhs = Pattern::parse(left);
  if (!lhs) return Unexpected(std::move(lhs).error());
  auto rhs = Pattern::parse(right);
  if (!rhs) return Unexpected(std::move(rhs).error());

  Rewrite rule;
  rule.name_ = std::move(name);
  rule.left_ = std::move(*lhs);
  rule.right_ = std::move(*rhs);
  const Pattern& l = rule.left_;
  const Pattern& r = rule.right_;
  if (l.terms()[l.root()].is_variable) {
    return Unexpected(PatternError{"the left pattern must be an operator, not a variable", 0});
  }

  // The left pattern, depth first from the root. A variable's first
  // occurrence names its register; every later one becomes a Compare,
  // emitted as soon as both registers are bound so mismatches prune early.
  rule.variable_register_.assign(l.variables().size(), kNone);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> todo{{l.root(), 0}};  // (term, register)
  while (!todo.empty()) {
    const auto [term_index, reg] = todo.back();
    todo.pop_back();
    const Pattern::Term& term = l.terms()[term_index];
    const std::uint32_t out = rule.registers_;
    rule.registers_ += term.arity;
    rule.program_.push_back(Instruction{Instruction::Bind, reg, rule.symbol_index(term.symbol), term.arity, out});
    for (std::uint32_t k = 0; k < term.arity; ++k) {
      const std::uint32_t child = l.child_refs()[term.first_child + k];
      const Pattern::Term& c = l.terms()[child];
      if (!c.is_variable) {
        todo.emplace_back(child, out + k);
      } else if (rule.variable_register_[c.variable] == kNone) {
        rule.variable_register_[c.variable] = out + k;
      } else {
        rule.program_.push_back(
            Instruction{Instruction::Compare, rule.variable_register_[c.variable], 0, 0, out + k});
      }
    }
  }

  // The right pattern, in its post-order, with its variables renamed to
  // the left pattern's.
  rule.right_symbol_.assign(r.terms().size(), kNone);
  rule.right_variable_.assign(r.terms().size(), kNone);
  for (std::size_t i = 0; i < r.terms().size(); ++i) {
    const Pattern::Term& term = r.terms()[i];
    if (!term.is_variable) {
      rule.right_symbol_[i] = rule.symbol_index(term.symbol);
      continue;
    }
    const std::string& var = r.variables()[term.variable];
    const auto it = std::find(l.variables().begin(), l.variables().end(), var);
    if (it == l.variables().end()) {
      return Unexpected(PatternError{"variable ?" + var + " of the right pattern is not bound by the left pattern", 0});
    }
    rule.right_variable_[i] = static_cast<std::uint32_t>(it - l.variables().begin());
  }
  return rule;
}

BoundRewrite::BoundRewrite(const Rewrite& rule, EGraph& graph) : rule_(&rule) {
  symbol_ids_.reserve(rule.symbols_.size());
  for (const std::string& s : rule.symbols_) symbol_ids_.push_back(graph.intern(s));
}

SymbolId BoundRewrite::root_symbol() const noexcept { return symbol_ids_[rule_->program_.front().symbol]; }

// One search of a rule: runs the matching program from each candidate root
// e-node, backtracking through the nested Binds without recursion.
class BoundRewrite::Matcher {
 public:
  Matcher(const BoundRewrite& bound, const EGraph& graph, std::size_t limit, Matches& out)
      : bound_(bound), rule_(*bound.rule_), program_(rule_.program_), graph_(graph), limit_(limit), out_(out),
        regs_(rule_.registers_) {
    out_.stride = static_cast<std::uint32_t>(1 + rule_.variable_register_.size());
  }

  std::size_t found() const noexcept { return found_; }

  // Appends every match whose root is `candidate`, a live e-node with the
  // root's symbol and arity. False once more than the limit were found.
  bool match_from(ENodeId candidate) {
    // After rebuilding, the stored children of live e-nodes are canonical,
    // so registers hold roots and compare as plain integers.
    regs_[0] = graph_.find(candidate);
    load(candidate, program_.front().out);
    choices_.clear();
    std::size_t pc = 1;
    while (true) {
      if (pc == program_.size()) {
        if (!yield()) return false;
      } else if (step(pc)) {
        ++pc;
        continue;
      }
      // The program failed or yielded: resume the latest open choice.
      const std::optional<std::size_t> resumed = backtrack();
      if (!resumed) return true;
      pc = *resumed;
    }
  }

 private:
  // Choice points of the nested Binds: the instruction, the ring's start
  // and the next e-node to try.
  struct Choice {
    std::uint32_t pc;
    ENodeId start;
    ENodeId next;
  };

  bool fits(ENodeId n, SymbolId sym, std::uint32_t arity) const {
    return graph_.is_live(n) && graph_.symbol(n) == sym && graph_.arity(n) == arity;
  }

  void load(ENodeId n, std::uint32_t out_reg) {
    const auto kids = graph_.children(n);
    for (std::size_t k = 0; k < kids.size(); ++k) regs_[out_reg + k] = kids[k];
  }

  // Records the match in the registers; false once past the limit.
  bool yield() {
    out_.data.push_back(regs_[0]);
    for (const std::uint32_t reg : rule_.variable_register_) out_.data.push_back(regs_[reg]);
    return ++found_ <= limit_;
  }

  // The first fitting e-node of a ring from `from` up to (not including)
  // `start`, or kNone.
  ENodeId scan(ENodeId from, ENodeId start, SymbolId sym, std::uint32_t arity) const {
    for (ENodeId n = from; n != start; n = graph_.next_in_class(n)) {
      if (fits(n, sym, arity)) return n;
    }
    return kNone;
  }

  // Runs the instruction at `pc`; false when it finds nothing.
  bool step(std::size_t pc) {
    const Rewrite::Instruction& ins = program_[pc];
    if (ins.kind == Rewrite::Instruction::Compare) return regs_[ins.in] == regs_[ins.out];
    const SymbolId sym = bound_.symbol_ids_[ins.symbol];
    const ENodeId start = regs_[ins.in];
    const ENodeId hit = fits(start, sym, ins.arity) ? start : scan(graph_.next_in_class(start), start, sym, ins.arity);
    if (hit == kNone) return false;
    load(hit, ins.out);
    choices_.push_back(Choice{static_cast<std::uint32_t>(pc), start, graph_.next_in_class(hit)});
    return true;
  }

  // Takes the next alternative of the latest choice point that has one and
  // returns the instruction to go on with; nothing when none is left.
  std::optional<std::size_t> backtrack() {
    while (!choices_.empty()) {
      Choice& ch = choices_.back();
      const Rewrite::Instruction& ins = program_[ch.pc];
      const ENodeId hit = scan(ch.next, ch.start, bound_.symbol_ids_[ins.symbol], ins.arity);
      if (hit == kNone) {
        choices_.pop_back();
        continue;
      }
      load(hit, ins.out);
      ch.next = graph_.next_in_class(hit);
      return ch.pc + 1;
    }
    return std::nullopt;
  }

  const BoundRewrite& bound_;
  const Rewrite& rule_;
  const std::vector<Rewrite::Instruction>& program_;
  const EGraph& graph_;
  const std::size_t limit_;
  Matches& out_;
  std::vector<ClassId> regs_;
  std::vector<Choice> choices_;
  std::size_t found_ = 0;
};

namespace {

// A symbol's e-nodes lie spread over the whole e-graph, too far apart for
// the hardware to see a stream: fetch the records of the candidates a few
// ahead, and the child lists of the nearer ones, whose records are in by
// then.
void prefetch_candidates(const EGraph& graph, std::span<const ENodeId> candidates, std::size_t k) {
  constexpr std::size_t kD = 2 * kPrefetchDistance;
  if (k + 2 * kD < candidates.size()) graph.prefetch_node(candidates[k + 2 * kD]);
  if (k + kD < candidates.size()) graph.prefetch_children(candidates[k + kD]);
}

}  // namespace

std::size_t BoundRewrite::search(const EGraph& graph, std::size_t limit, Matches& out, std::size_t from) const {
  ensure(graph.is_clean(), "search on an e-graph that is not rebuilt");
  Matcher matcher(*this, graph, limit, out);
  const Rewrite::Instruction& root = rule_->program_.front();
  const std::span<const ENodeId> all = graph.nodes_with_symbol(root_symbol());
  const std::span<const ENodeId> candidates = all.subspan(std::min(from, all.size()));
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    graph.poll_interrupt();
    prefetch_candidates(graph, candidates, k);
    const ENodeId candidate = candidates[k];
    if (!graph.is_live(candidate) || graph.arity(candidate) != root.arity) continue;
    if (!matcher.match_from(candidate)) break;
  }
  return matcher.found();
}

void BoundRewrite::prepend_earlier_matches(const EGraph& graph, std::size_t to, Matches& out) const {
  ensure(matches_one_enode(), "only single e-node matches are re-created");
  Matches earlier;
  Matcher matcher(*this, graph, std::numeric_limits<std::size_t>::max(), earlier);
  const Rewrite::Instruction& root = rule_->program_.front();
  const std::span<const ENodeId> all = graph.nodes_with_symbol(root_symbol());
  const std::span<const ENodeId> candidates = all.first(std::min(to, all.size()));
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    graph.poll_interrupt();
    prefetch_candidates(graph, candidates, k);
    const ENodeId candidate = candidates[k];
    if (!graph.is_live(candidate) || graph.arity(candidate) != root.arity) continue;
    matcher.match_from(candidate);
  }
  earlier.data.insert(earlier.data.end(), out.data.begin(), out.data.end());
  earlier.stride = out.stride;
  out = std::move(earlier);
}

bool BoundRewrite::reapplying_is_idle() const noexcept {
  const Pattern& right = rule_->right_;
  return right.terms()[right.root()].is_variable;
}

bool BoundRewrite::undoes_itself() const noexcept {
  const Rewrite& rule = *rule_;
  if (!matches_one_enode()) return false;
  const Pattern& left = rule.left_;
  const Pattern& right = rule.right_;
  const Pattern::Term& l = left.terms()[left.root()];
  const Pattern::Term& r = right.terms()[right.root()];
  if (r.is_variable || r.symbol != l.symbol || r.arity != l.arity) return false;
  // sigma(i): the left child position whose variable the right side puts
  // at position i. Applying the rule twice puts child sigma(sigma(i)) there.
  std::vector<std::uint32_t> sigma(r.arity);
  for (std::uint32_t i = 0; i < r.arity; ++i) {
    const std::uint32_t term = right.child_refs()[r.first_child + i];
    if (!right.terms()[term].is_variable) return false;
    const std::uint32_t variable = rule.right_variable_[term];
    std::uint32_t k = 0;
    while (k < l.arity && left.terms()[left.child_refs()[l.first_child + k]].variable != variable) ++k;
    if (k == l.arity) return false;
    sigma[i] = k;
  }
  for (std::uint32_t i = 0; i < r.arity; ++i) {
    if (sigma[sigma[i]] != i) return false;
  }
  return true;
}

namespace {

// The class `cls` when one of its first few live e-nodes is sym(kids...)
// with kids canonical; kNone otherwise. Only a bounded prefix of the ring
// is looked at, so a huge class costs no more than a hash-cons probe.
// `matched`, when given, holds the children of the e-node the match was
// found at, which a class of one e-node must be: that e-node is compared
// without reading its child list, a cache miss on a large graph.
ClassId find_in_class(EGraph& graph, ClassId cls, SymbolId sym, std::vector<ClassId>& kids,
                      std::span<const ClassId> matched) {
  constexpr int kLookAhead = 4;
  // With no merge since the search, the match's classes are still roots.
  const bool clean = graph.is_clean();
  const ClassId root = clean ? cls : graph.find(cls);
  if (!clean) {
    for (ClassId& k : kids) k = graph.find(k);
  }
  const auto same_children = [&kids](std::span<const ClassId> ch) {
    // Stored children may be stale until the next rebuild; a stale one
    // never equals a canonical id, so this only errs towards a miss.
    bool same = ch.size() == kids.size();
    for (std::size_t k = 0; same && k < kids.size(); ++k) same = ch[k] == kids[k];
    return same;
  };
  // Classes only grow, and applying changes no stored children: a class
  // that is one e-node now was that e-node alone when it matched.
  if (!matched.empty() && graph.next_in_class(root) == root) {
    return graph.is_live(root) && graph.symbol(root) == sym && same_children(matched) ? root : kNone;
  }
  ENodeId n = root;
  for (int step = 0; step < kLookAhead; ++step) {
    if (graph.is_live(n) && graph.symbol(n) == sym && same_children(graph.children(n))) return root;
    n = graph.next_in_class(n);
    if (n == root) break;
  }
  return kNone;
}

// The prefetch pipeline of `BoundRewrite::apply` for a right pattern of
// one operator over variables, whose reads are known from the match alone.
// One stage per line a match's application reads, each run this many
// matches ahead of the match applied and reading what the stage before it
// brought in, so that the misses of consecutive matches overlap instead of
// following one another. The distances are declared here and only here.
struct ApplyStages {
  static constexpr std::size_t kD = kPrefetchDistance;
  // The records of the matched class and of the instance's children.
  static constexpr std::size_t kRecords = 5 * kD;
  // The records their union-find words point to, for the classes that
  // earlier matches of this pass have absorbed.
  static constexpr std::size_t kParents = 4 * kD;
  // The matched e-node's children and its ring successor; the instance,
  // canonical now, is hashed and its hash-cons slot loaded.
  static constexpr std::size_t kHashed = 3 * kD;
  // The e-node found in that slot (or the use lists that appending the
  // instance writes) and the successor's children.
  static constexpr std::size_t kCandidate = 2 * kD;
  // That e-node's children.
  static constexpr std::size_t kCandidateChildren = kD;
  // Hashed instances kept: a power of two above the hashing stage's distance.
  static constexpr std::size_t kRing = 4 * kD;
  static_assert(kRing > kHashed && (kRing & (kRing - 1)) == 0);
};

// Runs the stages of `ApplyStages` ahead of each match. `instance(m,
// canonical, kids)` gives match m's instance children (through the
// union-find when `canonical`); `alone_in_class(c)` whether class c is its
// matched e-node alone.
template <class Instance, class AloneInClass>
class LookAhead : ApplyStages {
 public:
  LookAhead(const EGraph& reader, const Matches& matches, SymbolId top_symbol, std::uint32_t arity,
            Instance& instance, AloneInClass& alone_in_class)
      : reader_(reader),
        matches_(matches),
        top_symbol_(top_symbol),
        arity_(arity),
        instance_(instance),
        alone_in_class_(alone_in_class) {}

  // Every stage, for the match `m` is about to be applied.
  void at(std::size_t m) {
    const std::size_t count = matches_.count();
    if (m + kRecords < count) fetch_records(m + kRecords);
    if (m + kParents < count) fetch_parents(m + kParents);
    if (m + kHashed < count) hash_instance(m + kHashed);
    if (m + kCandidate < count) fetch_candidate(m + kCandidate);
    if (m + kCandidateChildren < count) fetch_hashed(m + kCandidateChildren, true);
  }

  // The hash of the canonical instance `kids` of match m: the hashing
  // stage's, while the instance's children are still those classes.
  std::uint64_t hash_of_instance(std::size_t m, SymbolId sym, std::span<const ClassId> kids) const {
    const Hashed& h = hashed_[m % kRing];
    if (h.match == m && std::equal(kids.begin(), kids.end(), h.kids.begin())) return h.hash;
    return EGraph::hash_of(sym, kids);
  }

 private:
  // The instance of a match as the hashing stage found it canonical, and
  // its hash.
  struct Hashed {
    std::size_t match = std::numeric_limits<std::size_t>::max();
    std::array<ClassId, 4> kids;
    std::uint64_t hash;
  };

  ClassId matched(std::size_t k) const noexcept { return matches_.data[k * matches_.stride]; }

  void fetch_records(std::size_t k) {
    std::array<ClassId, 4> kids;
    reader_.prefetch_node(matched(k));
    for (const ClassId c : instance_(k, false, kids)) reader_.prefetch_node(c);
  }
  void fetch_parents(std::size_t k) {
    std::array<ClassId, 4> kids;
    reader_.prefetch_parent(matched(k));
    for (const ClassId c : instance_(k, false, kids)) reader_.prefetch_parent(c);
  }
  void hash_instance(std::size_t k) {
    const ClassId m = matched(k);
    if (m < reader_.node_count() && !alone_in_class_(m)) {
      reader_.prefetch_children(m);
      reader_.prefetch_node(reader_.next_in_class(m));
    }
    Hashed& next = hashed_[k % kRing];
    next.match = k;
    next.hash = EGraph::hash_of(top_symbol_, instance_(k, true, next.kids));
    reader_.prefetch(next.hash);
  }
  void fetch_candidate(std::size_t k) {
    const ClassId m = matched(k);
    if (m < reader_.node_count() && !alone_in_class_(m)) reader_.prefetch_children(reader_.next_in_class(m));
    fetch_hashed(k, false);
  }
  // The first matches of a pass were never hashed: their later stages are
  // left out.
  void fetch_hashed(std::size_t k, bool its_children) {
    const Hashed& h = hashed_[k % kRing];
    if (h.match == k) reader_.prefetch_equal(h.hash, std::span<const ClassId>(h.kids.data(), arity_), its_children);
  }

  const EGraph& reader_;
  const Matches& matches_;
  SymbolId top_symbol_;
  std::uint32_t arity_;
  Instance& instance_;
  AloneInClass& alone_in_class_;
  std::array<Hashed, kRing> hashed_;
};

}  // namespace

std::size_t BoundRewrite::apply(EGraph& graph, const Matches& matches) const {
  const Rewrite& rule = *rule_;
  const Pattern& right = rule.right_;
  const std::size_t terms = right.terms().size();
  std::vector<ClassId> value(terms);
  std::vector<ClassId> kids;
  std::size_t merges = 0;

  // When the right pattern is one operator over variables (as in every
  // commutation), what applying a match reads is fetched ahead in stages
  // (see `ApplyStages`).
  const Pattern::Term& top = right.terms()[right.root()];
  bool flat = !top.is_variable && top.arity <= 4;
  for (std::uint32_t k = 0; flat && k < top.arity; ++k) {
    flat = right.terms()[right.child_refs()[top.first_child + k]].is_variable;
  }
  const SymbolId top_symbol = flat ? symbol_ids_[rule.right_symbol_[right.root()]] : 0;
  const EGraph& reader = graph;
  // A match of a single e-node holds that e-node's children: child k is the
  // class of the variable at position k.
  std::array<std::uint32_t, 4> matched_variable{};
  const std::uint32_t matched_arity = matches_one_enode() && root_arity() <= 4 ? root_arity() : 0;
  for (std::uint32_t k = 0; k < matched_arity; ++k) {
    const auto& registers = rule.variable_register_;
    const auto it = std::find(registers.begin(), registers.end(), rule.program_.front().out + k);
    matched_variable[k] = static_cast<std::uint32_t>(it - registers.begin());
  }
  const auto alone_in_class = [&](ClassId matched) {
    return matched_arity != 0 && reader.next_in_class(matched) == matched;
  };
  // The instance's children as classes stand now; `canonical` maps them
  // through the union-find, which only the later stages may read.
  const auto instance = [&](std::size_t m, bool canonical, std::array<ClassId, 4>& kids) {
    const ClassId* match = matches.data.data() + m * matches.stride;
    for (std::uint32_t k = 0; k < top.arity; ++k) {
      const ClassId c = match[1 + rule.right_variable_[right.child_refs()[top.first_child + k]]];
      kids[k] = canonical && c < reader.node_count() ? reader.find(c) : c;
    }
    return std::span<const ClassId>(kids.data(), top.arity);
  };
  LookAhead look_ahead(reader, matches, top_symbol, top.arity, instance, alone_in_class);

  std::array<ClassId, 4> matched_children;
  for (std::size_t m = 0; m < matches.count(); ++m) {
    graph.poll_interrupt();
    const ClassId* match = matches.data.data() + m * matches.stride;
    if (flat) look_ahead.at(m);
    for (std::uint32_t k = 0; k < matched_arity; ++k) matched_children[k] = match[1 + matched_variable[k]];
    for (std::size_t i = 0; i < terms; ++i) {
      const Pattern::Term& term = right.terms()[i];
      if (term.is_variable) {
        value[i] = match[1 + rule.right_variable_[i]];
        continue;
      }
      kids.clear();
      for (std::uint32_t k = 0; k < term.arity; ++k) kids.push_back(value[right.child_refs()[term.first_child + k]]);
      const SymbolId sym = symbol_ids_[rule.right_symbol_[i]];
      if (i == right.root()) {
        // Once a rule has been applied, the instance it asks for usually
        // sits in the matched class already: look there before probing the
        // hash-cons, which costs a cache miss on a large graph.
        const ClassId existing =
            find_in_class(graph, match[0], sym, kids, std::span<const ClassId>(matched_children.data(), matched_arity));
        if (existing != kNone) {
          value[i] = existing;
          continue;
        }
        // The look-up above left the children canonical.
        if (flat) {
          value[i] = graph.add_canonical(sym, kids, look_ahead.hash_of_instance(m, sym, kids));
          continue;
        }
      }
      value[i] = graph.add(sym, kids);
    }
    // An e-node that already existed in the matched class (the common case
    // once a rule has been applied) needs no merge.
    const ClassId result = value[right.root()];
    if (result != match[0] && graph.merge(match[0], result)) ++merges;
  }
  return merges;
}

}  // namespace zorbant::egraph
