/*
 * Converts pattern text to a flat post-order term list and back. Pattern::parse pulls tokens one
 * at a time from a Lexer and hands them to a TermBuilder, which writes directly into the new
 * pattern's vectors and keeps a stack of open lists. The first error from either ends the parse.
 * The builder's finish has to follow the last token, because only it detects unclosed lists and
 * empty text. In the other direction, to_string walks the terms in order and quotes symbols so
 * that the lexer reads them back unchanged.
 */
#include "optimizer/egraph/pattern.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace zorbant::egraph {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_delimiter(char c) noexcept { return is_blank(c) || c == '(' || c == ')' || c == '"'; }

struct Token {
  // Quoted stays apart from Atom so that "?a" in quotes is read as a symbol, not as a variable.
  enum Kind { Open, Close, Atom, Quoted, End } kind;
  std::string text;
  std::size_t offset;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Expected<Token, PatternError> next() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    const std::size_t start = pos_;
    if (pos_ == text_.size()) return Token{Token::End, {}, start};
    const char c = text_[pos_];
    if (c == '(') return ++pos_, Token{Token::Open, {}, start};
    if (c == ')') return ++pos_, Token{Token::Close, {}, start};
    if (c == '"') {
      std::string out;
      ++pos_;
      while (true) {
        // The offset is that of the opening quote, not of the end of the text.
        if (pos_ == text_.size()) return Unexpected(PatternError{"unterminated quoted symbol", start});
        const char d = text_[pos_++];
        if (d == '"') break;
        if (d == '\\') {
          // The size test comes first so a trailing backslash reads nothing past the end; pos_ is
          // already past the backslash, hence pos_ - 1 in the error.
          if (pos_ == text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) {
            return Unexpected(PatternError{"unknown escape in quoted symbol", pos_ - 1});
          }
          out.push_back(text_[pos_++]);
        } else {
          out.push_back(d);
        }
      }
      return Token{Token::Quoted, std::move(out), start};
    }
    while (pos_ < text_.size() && !is_delimiter(text_[pos_])) ++pos_;
    // Never empty, since the first character is no delimiter; TermBuilder::atom relies on this
    // when it reads front().
    return Token{Token::Atom, std::string(text_.substr(start, pos_ - start)), start};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool needs_quotes(std::string_view symbol) {
  // An empty symbol would vanish and a leading "?" would turn it into a variable; a "?" further
  // in, as in a?b, needs no quotes.
  return symbol.empty() || symbol.front() == '?' ||
         std::any_of(symbol.begin(), symbol.end(), [](char c) { return is_delimiter(c) || c == '\\'; });
}

// Builds a pattern's terms in post-order from its tokens, with one frame
// per open list: its operator (once read) and its children.
class TermBuilder {
 public:
  using Term = Pattern::Term;
  TermBuilder(std::vector<Term>& terms, std::vector<std::uint32_t>& child_refs, std::vector<std::string>& variables)
      : terms_(terms), child_refs_(child_refs), variables_(variables) {}

  // Takes the next token before the end; an error ends the pattern.
  std::optional<PatternError> take(Token& t) {
    if (root_ && open_.empty()) return PatternError{"unexpected text after the pattern", t.offset};
    switch (t.kind) {
      case Token::Open:
        return open_list(t);
      case Token::Close:
        return close_list(t);
      case Token::Atom:
      case Token::Quoted:
        return atom(t);
      case Token::End:
        break;
    }
    return std::nullopt;
  }

  // The text ended at `end`: every list must be closed, and a term read.
  std::optional<PatternError> finish(std::size_t end) const {
    // Reports the innermost open list: "(f (g" gives offset 3.
    if (!open_.empty()) return PatternError{"unclosed \"(\"", open_.back().offset};
    if (!root_) return PatternError{"empty pattern", end};
    return std::nullopt;
  }

 private:
  struct Frame {
    // Unset until the operator is read, which keeps that state distinct from the legal empty
    // symbol "".
    std::optional<std::string> symbol;
    std::vector<std::uint32_t> children;
    std::size_t offset;
  };

  std::optional<PatternError> open_list(const Token& t) {
    if (!open_.empty() && !open_.back().symbol) {
      return PatternError{"an operator symbol is expected, not a list", t.offset};
    }
    open_.push_back(Frame{std::nullopt, {}, t.offset});
    return std::nullopt;
  }

  std::optional<PatternError> close_list(const Token& t) {
    if (open_.empty()) return PatternError{"unbalanced \")\"", t.offset};
    // The frame is taken off the stack first, so that place() sees the enclosing list as the
    // innermost one.
    Frame frame = std::move(open_.back());
    open_.pop_back();
    if (!frame.symbol) return PatternError{"empty list: an operator symbol is expected", frame.offset};
    Term term;
    term.symbol = std::move(*frame.symbol);
    term.first_child = static_cast<std::uint32_t>(child_refs_.size());
    term.arity = static_cast<std::uint32_t>(frame.children.size());
    // Children are copied only on closing, which keeps each list's references contiguous although
    // nested lists close earlier. For "(f ?a (g ?b ?a))" the terms are ?a, ?b, ?a, g, f; g stores
    // 1, 2 from index 0, then f stores 0, 3 from index 2.
    child_refs_.insert(child_refs_.end(), frame.children.begin(), frame.children.end());
    return place(std::move(term), frame.offset);
  }

  // A variable, a symbol without children, or the operator of the list
  // just opened.
  std::optional<PatternError> atom(Token& t) {
    const bool variable = t.kind == Token::Atom && t.text.front() == '?';
    if (variable && t.text.size() == 1) return PatternError{"pattern variable without a name", t.offset};
    if (!open_.empty() && !open_.back().symbol) {
      if (variable) return PatternError{"an operator symbol is expected, not a variable", t.offset};
      // An operator yields no term yet; close_list creates it once the children are known.
      open_.back().symbol = std::move(t.text);
      return std::nullopt;
    }
    Term term;
    if (variable) {
      term.is_variable = true;
      term.variable = variable_index(std::string_view(t.text).substr(1));
    } else {
      term.symbol = std::move(t.text);
      // Arity stays 0, so a bare symbol a gives the same term as the list "(a)".
      term.first_child = static_cast<std::uint32_t>(child_refs_.size());
    }
    return place(std::move(term), t.offset);
  }

  // Repeated names share an index: in "(f ?b ?a ?b)" the variables get 0, 1, 0, though each
  // occurrence is a term of its own.
  std::uint32_t variable_index(std::string_view name) {
    const auto it = std::find(variables_.begin(), variables_.end(), name);
    if (it != variables_.end()) return static_cast<std::uint32_t>(it - variables_.begin());
    variables_.emplace_back(name);
    return static_cast<std::uint32_t>(variables_.size() - 1);
  }

  // Appends a finished term and places it: as a child of the innermost
  // open list, or as the whole pattern.
  std::optional<PatternError> place(Term term, std::size_t offset) {
    terms_.push_back(std::move(term));
    const auto index = static_cast<std::uint32_t>(terms_.size() - 1);
    if (!open_.empty()) {
      open_.back().children.push_back(index);
      return std::nullopt;
    }
    if (root_) return PatternError{"unexpected text after the pattern", offset};
    root_ = index;
    return std::nullopt;
  }

  std::vector<Term>& terms_;
  std::vector<std::uint32_t>& child_refs_;
  std::vector<std::string>& variables_;
  std::vector<Frame> open_;
  std::optional<std::uint32_t> root_;
};

}  // namespace

Expected<Pattern, PatternError> Pattern::parse(std::string_view text) {
  Pattern p;
  TermBuilder builder(p.terms_, p.child_refs_, p.variables_);
  Lexer lexer(text);
  while (true) {
    auto token = lexer.next();
    if (!token) return Unexpected(std::move(token).error());
    // End must not reach take(), which would report it as unexpected text after a complete
    // pattern.
    if (token->kind == Token::End) break;
    if (auto e = builder.take(*token)) return Unexpected(std::move(*e));
  }
  if (auto e = builder.finish(text.size())) return Unexpected(std::move(*e));
  return p;
}

std::string Pattern::to_string() const {
  // Post-order terms make a bottom-up build easy: each term's text is
  // ready before its parent needs it.
  std::vector<std::string> texts(terms_.size());
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    const Term& t = terms_[i];
    if (t.is_variable) {
      texts[i] = "?" + variables_[t.variable];
      continue;
    }
    std::string symbol;
    if (needs_quotes(t.symbol)) {
      symbol.push_back('"');
      for (const char c : t.symbol) {
        if (c == '"' || c == '\\') symbol.push_back('\\');
        symbol.push_back(c);
      }
      symbol.push_back('"');
    } else {
      symbol = t.symbol;
    }
    // Symbols without children are parenthesised too, so a prints as "(a)".
    std::string out = "(" + symbol;
    for (std::uint32_t k = 0; k < t.arity; ++k) out += " " + texts[child_refs_[t.first_child + k]];
    out += ")";
    texts[i] = std::move(out);
  }
  // The last term is the root. At least one term is required, which a successful parse guarantees.
  return std::move(texts.back());
}

}  // namespace zorbant::egraph
