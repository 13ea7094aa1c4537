// Patterns: terms over operator symbols and "?"-prefixed pattern variables,
// written as s-expressions, for example "(op|add ?a (op|mul ?b ?a))".
//
// Syntax. Atoms are separated by blanks (space, tab, line feed, carriage
// return) and parentheses. A parenthesised list is an operator applied to
// sub-patterns: its first element is the operator symbol, the rest are the
// children in order. An atom beginning with "?" is a pattern variable
// (the name after the "?" must not be empty); any other atom is an operator
// symbol with no children. A symbol containing blanks, parentheses or
// quotes can be written in double quotes, with \" and \\ as escapes.
// Everything else in a symbol ("|", ";", "=", "%") is ordinary text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace zorbant::egraph {

struct PatternError {
  std::string message;
  std::size_t offset = 0;  // byte offset in the pattern text
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// A pattern as a flat list of terms in post-order: children come before
// their parent, and the root is the last term.
class Pattern {
 public:
  struct Term {
    bool is_variable = false;
    std::uint32_t variable = 0;     // variable: index into variables()
    std::string symbol;             // operator: its text
    std::uint32_t first_child = 0;  // operator: index into child_refs()
    std::uint32_t arity = 0;        // operator: number of children
  };

  static Expected<Pattern, PatternError> parse(std::string_view text);

  const std::vector<Term>& terms() const noexcept { return terms_; }
  std::uint32_t root() const noexcept { return static_cast<std::uint32_t>(terms_.size() - 1); }
  // Term indices of the children of each operator term, in order.
  const std::vector<std::uint32_t>& child_refs() const noexcept { return child_refs_; }
  // Variable names without the "?", in order of first appearance.
  const std::vector<std::string>& variables() const noexcept { return variables_; }

  // The canonical text of the pattern (single blanks, symbols quoted only
  // where they must be).
  std::string to_string() const;

 private:
  std::vector<Term> terms_;
  std::vector<std::uint32_t> child_refs_;
  std::vector<std::string> variables_;
};

}  // namespace zorbant::egraph
