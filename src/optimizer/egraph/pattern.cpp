#include "optimizer/egraph/pattern.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace zorbant::egraph {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_delimiter(char c) noexcept { return is_blank(c) || c == '(' || c == ')' || c == '"'; }

struct Token {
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
        if (pos_ == text_.size()) return Unexpected(PatternError{"unterminated quoted symbol", start});
        const char d = text_[pos_++];
        if (d == '"') break;
        if (d == '\\') {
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
    return Token{Token::Atom, std::string(text_.substr(start, pos_ - start)), start};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool needs_quotes(std::string_view symbol) {
  return symbol.empty() || symbol.front() == '?' ||
         std::any_of(symbol.begin(), symbol.end(), [](char c) { return is_delimiter(c) || c == '\\'; });
}

}  // namespace

Expected<Pattern, PatternError> Pattern::parse(std::string_view text) {
  Pattern p;
  // One frame per open list: its operator (once read) and its children.
  struct Frame {
    std::optional<std::string> symbol;
    std::vector<std::uint32_t> children;
    std::size_t offset;
  };
  std::vector<Frame> open;
  std::optional<std::uint32_t> root;
  Lexer lexer(text);

  const auto variable_index = [&p](std::string_view name) {
    const auto it = std::find(p.variables_.begin(), p.variables_.end(), name);
    if (it != p.variables_.end()) return static_cast<std::uint32_t>(it - p.variables_.begin());
    p.variables_.emplace_back(name);
    return static_cast<std::uint32_t>(p.variables_.size() - 1);
  };
  // Places a finished term: as a child of the innermost open list, or as
  // the whole pattern.
  const auto place = [&](std::uint32_t term, std::size_t offset) -> std::optional<PatternError> {
    if (!open.empty()) {
      open.back().children.push_back(term);
      return std::nullopt;
    }
    if (root) return PatternError{"unexpected text after the pattern", offset};
    root = term;
    return std::nullopt;
  };

  while (true) {
    auto token = lexer.next();
    if (!token) return Unexpected(std::move(token).error());
    Token& t = *token;
    if (t.kind == Token::End) break;
    if (root && open.empty()) return Unexpected(PatternError{"unexpected text after the pattern", t.offset});
    switch (t.kind) {
      case Token::Open:
        if (!open.empty() && !open.back().symbol) {
          return Unexpected(PatternError{"an operator symbol is expected, not a list", t.offset});
        }
        open.push_back(Frame{std::nullopt, {}, t.offset});
        break;
      case Token::Close: {
        if (open.empty()) return Unexpected(PatternError{"unbalanced \")\"", t.offset});
        Frame frame = std::move(open.back());
        open.pop_back();
        if (!frame.symbol) return Unexpected(PatternError{"empty list: an operator symbol is expected", frame.offset});
        Term term;
        term.symbol = std::move(*frame.symbol);
        term.first_child = static_cast<std::uint32_t>(p.child_refs_.size());
        term.arity = static_cast<std::uint32_t>(frame.children.size());
        p.child_refs_.insert(p.child_refs_.end(), frame.children.begin(), frame.children.end());
        p.terms_.push_back(std::move(term));
        if (auto e = place(static_cast<std::uint32_t>(p.terms_.size() - 1), frame.offset)) return Unexpected(*e);
        break;
      }
      case Token::Atom:
      case Token::Quoted: {
        const bool variable = t.kind == Token::Atom && t.text.front() == '?';
        if (variable && t.text.size() == 1) {
          return Unexpected(PatternError{"pattern variable without a name", t.offset});
        }
        if (!open.empty() && !open.back().symbol) {
          if (variable) return Unexpected(PatternError{"an operator symbol is expected, not a variable", t.offset});
          open.back().symbol = std::move(t.text);
          break;
        }
        Term term;
        if (variable) {
          term.is_variable = true;
          term.variable = variable_index(std::string_view(t.text).substr(1));
        } else {
          term.symbol = std::move(t.text);
          term.first_child = static_cast<std::uint32_t>(p.child_refs_.size());
        }
        p.terms_.push_back(std::move(term));
        if (auto e = place(static_cast<std::uint32_t>(p.terms_.size() - 1), t.offset)) return Unexpected(*e);
        break;
      }
      case Token::End:
        break;
    }
  }
  if (!open.empty()) return Unexpected(PatternError{"unclosed \"(\"", open.back().offset});
  if (!root) return Unexpected(PatternError{"empty pattern", text.size()});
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
    std::string out = "(" + symbol;
    for (std::uint32_t k = 0; k < t.arity; ++k) out += " " + texts[child_refs_[t.first_child + k]];
    out += ")";
    texts[i] = std::move(out);
  }
  return std::move(texts.back());
}

}  // namespace zorbant::egraph
