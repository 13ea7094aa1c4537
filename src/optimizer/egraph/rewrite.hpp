// Rewrite rules: a name and two patterns, the left one searched for and the
// right one declared equal to each match. Patterns are compiled once, into
// a small matching program over registers that hold classes; binding a rule
// to an e-graph only resolves its symbols to that graph's symbol ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "optimizer/egraph/egraph.hpp"
#include "optimizer/egraph/pattern.hpp"
#include "base/errors.hpp"

namespace zorbant::egraph {

// Matches of one rule, flat: per match the class of the matched term, then
// one class per pattern variable of the left pattern.
struct Matches {
  std::uint32_t stride = 1;
  std::vector<ClassId> data;
  std::size_t count() const noexcept { return data.size() / stride; }
  void clear() noexcept { data.clear(); }
};

class Rewrite {
 public:
  // Fails on malformed pattern text, on a left pattern that is a bare
  // variable (it would match every class), and on a right pattern that
  // uses a variable the left one does not bind.
  static Expected<Rewrite, PatternError> compile(std::string name, std::string_view left,
                                                 std::string_view right);

  const std::string& name() const noexcept { return name_; }
  const Pattern& left() const noexcept { return left_; }
  const Pattern& right() const noexcept { return right_; }

 private:
  friend class BoundRewrite;

  // The matching program. Register 0 holds the class of the matched term.
  // Bind tries every live e-node of the class in register `in` whose symbol
  // and arity fit, putting its children into registers out..out+arity-1;
  // Compare requires two registers to hold one class. The first
  // instruction is always the Bind of the root, which the search replaces
  // by a walk over the e-graph's list of e-nodes with the root symbol.
  struct Instruction {
    enum Kind : std::uint8_t { Bind, Compare } kind;
    std::uint32_t in = 0;      // Bind: register of the class; Compare: first register
    std::uint32_t symbol = 0;  // Bind: index into symbols_
    std::uint32_t arity = 0;   // Bind
    std::uint32_t out = 0;     // Bind: first output register; Compare: second register
  };

  Rewrite() = default;
  std::uint32_t symbol_index(const std::string& text);

  std::string name_;
  Pattern left_;
  Pattern right_;
  std::vector<std::string> symbols_;  // every distinct symbol of both patterns
  std::vector<Instruction> program_;
  std::uint32_t registers_ = 1;
  std::vector<std::uint32_t> variable_register_;  // left variable -> register
  std::vector<std::uint32_t> right_symbol_;       // right term -> index into symbols_
  std::vector<std::uint32_t> right_variable_;     // right term -> left variable
};

// A rule resolved against one e-graph. It keeps a reference to the rule.
class BoundRewrite {
 public:
  // Interns the rule's symbols in `graph`. The search walks the e-graph's
  // list of e-nodes with the root symbol, which must be watched.
  BoundRewrite(const Rewrite& rule, EGraph& graph);
  SymbolId root_symbol() const noexcept;

  const Rewrite& rule() const noexcept { return *rule_; }

  // True when the left pattern is one operator over distinct variables:
  // then every live e-node with the root symbol and arity is exactly one
  // match, which depends on that e-node alone.
  bool matches_one_enode() const noexcept { return rule_->program_.size() == 1; }
  std::uint32_t root_arity() const noexcept { return rule_->program_.front().arity; }

  // Appends the matches in the e-graph as it stands (it must be rebuilt),
  // stopping early once more than `limit` were found. Returns how many were
  // found, limit + 1 at most. Only the root candidates from index `from` of
  // the e-graph's list of e-nodes with the root symbol are tried.
  std::size_t search(const EGraph& graph, std::size_t limit, Matches& out, std::size_t from = 0) const;
  // For a rule matching single e-nodes, between a search and the rebuild
  // after it: puts the matches of the root candidates before index `to`
  // in front of `out`, as the search would have found them. Applying the
  // phase's additions and merges changes no stored children and no e-node's
  // liveness, so those matches are still known; a class may have been
  // absorbed since, which applying a match resolves anyway.
  void prepend_earlier_matches(const EGraph& graph, std::size_t to, Matches& out) const;
  // True when applying a match of this rule once more, after it was
  // applied and the e-graph rebuilt, adds and merges nothing whatever
  // happened since: its right side is a bare variable, whose class is
  // merged with the match's already.
  bool reapplying_is_idle() const noexcept;
  // True when the right side is the left one with its variables swapped
  // in pairs (or left in place), as in a commutation: the rule applied to
  // the e-node it added for a match asks for the matched e-node again, so
  // once rebuilt, the e-nodes it added give idle matches like the ones it
  // has applied.
  bool undoes_itself() const noexcept;

  // Adds the right pattern of every match and merges it with the matched
  // class. Returns the number of merges that joined two classes.
  std::size_t apply(EGraph& graph, const Matches& matches) const;

 private:
  class Matcher;

  const Rewrite* rule_;
  std::vector<SymbolId> symbol_ids_;  // index into the rule's symbols -> id in the graph
};

}  // namespace zorbant::egraph
