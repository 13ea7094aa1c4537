#include "optimizer/keys/keys.hpp"

#include "store/node_fields.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace zorbant {

namespace {

// The four characters that structure a key, and what each one becomes.
constexpr bool is_structural(char c) noexcept { return c == '%' || c == ';' || c == '=' || c == '|'; }

const char* escape_of(char c) noexcept {
  switch (c) {
    case '%': return "%25";
    case ';': return "%3B";
    case '=': return "%3D";
    default: return "%7C";
  }
}

// Keys are built in two passes over the same description: one that only
// counts bytes and one that writes them, so the output string is allocated
// exactly once. Both passes run the same template, so they cannot disagree.
class Counter {
 public:
  void put(char) noexcept { ++n_; }
  void put(std::string_view s) noexcept { n_ += s.size(); }
  void put_escaped(std::string_view s) noexcept {
    std::size_t extra = 0;
    for (const char c : s) extra += is_structural(c) ? 2 : 0;
    n_ += s.size() + extra;
  }
  std::size_t size() const noexcept { return n_; }

 private:
  std::size_t n_ = 0;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void put(char c) { out_.push_back(c); }
  void put(std::string_view s) { out_.append(s); }
  void put_escaped(std::string_view s) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!is_structural(s[i])) continue;
      out_.append(s.data() + start, i - start);
      out_.append(escape_of(s[i]), 3);
      start = i + 1;
    }
    out_.append(s.data() + start, s.size() - start);
  }

 private:
  std::string& out_;
};

template <class Sink>
void emit_value(Sink& sink, const ValueView& value) {
  switch (value.kind()) {
    case ValueKind::Int: {
      std::array<char, 24> buf;
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value.as_int());
      sink.put('i');
      sink.put(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
      break;
    }
    case ValueKind::Float: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::array<char, 17> buf;
      buf[0] = 'f';
      std::uint64_t bits = canonical_bits(value.as_float());
      for (int i = 16; i >= 1; --i) {
        buf[static_cast<std::size_t>(i)] = kHex[bits & 0xF];
        bits >>= 4;
      }
      sink.put(std::string_view(buf.data(), buf.size()));
      break;
    }
    case ValueKind::Bool:
      sink.put(value.as_bool() ? std::string_view("btrue") : std::string_view("bfalse"));
      break;
    case ValueKind::Str:
      sink.put('s');
      sink.put_escaped(value.as_str());
      break;
  }
}

template <class Sink, class P>
void emit_params(Sink& sink, const P& params) {
  bool first = true;
  for (const auto& entry : params) {
    if (!first) sink.put(';');
    first = false;
    sink.put_escaped(as_text(entry.key));
    sink.put('=');
    emit_value(sink, value_view(entry.value));
  }
}

template <class Sink, class N>
void emit_key(Sink& sink, const N& node) {
  switch (node.kind()) {
    case NodeKind::Source:
      sink.put("src|");
      sink.put_escaped(as_text(node.name()));
      break;
    case NodeKind::Op:
      sink.put(kOperationKeyHead);
      sink.put_escaped(as_text(node.name()));
      break;
    case NodeKind::Reduction:
      sink.put("red|");
      sink.put_escaped(as_text(node.name()));
      break;
    case NodeKind::External: {
      // Descriptor fields go in verbatim: they are opaque, and the durable
      // form has always written them this way.
      const DescriptorView d = descriptor_view(node.descriptor());
      sink.put("ext|");
      sink.put(d.kind);
      sink.put('|');
      sink.put(d.content_hash);
      sink.put('|');
      sink.put(d.framework);
      sink.put('|');
      sink.put(d.version);
      sink.put('|');
      sink.put(d.io_schema);
      sink.put('|');
      sink.put(d.preprocessing_ref ? *d.preprocessing_ref : std::string_view("-"));
      break;
    }
    case NodeKind::Stage: {
      std::array<char, 24> buf;
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), node.members().size());
      sink.put("stage|");
      sink.put(std::string_view(buf.data(), static_cast<std::size_t>(res.ptr - buf.data())));
      return;  // a Stage key never carries parameters
    }
    case NodeKind::Exchange:
      sink.put("exch");
      break;
  }
  if (!node.params().empty()) {
    sink.put('|');
    emit_params(sink, node.params());
  }
}

// Parses R of an "f" value: optional "+", one or more hex digits, < 2^64.
std::optional<std::uint64_t> parse_hex_bits(std::string_view r) {
  if (!r.empty() && r.front() == '+') r.remove_prefix(1);
  if (r.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto res = std::from_chars(r.data(), r.data() + r.size(), value, 16);
  if (res.ec != std::errc() || res.ptr != r.data() + r.size()) return std::nullopt;
  return value;
}

// Parses R of an "i" value: optional "+" or "-", one or more decimal digits.
std::optional<std::int64_t> parse_decimal(std::string_view r) {
  if (!r.empty() && r.front() == '+') {
    r.remove_prefix(1);
    // from_chars would take a second sign; the format allows only one.
    if (!r.empty() && r.front() == '-') return std::nullopt;
  }
  if (r.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto res = std::from_chars(r.data(), r.data() + r.size(), value, 10);
  if (res.ec != std::errc() || res.ptr != r.data() + r.size()) return std::nullopt;
  return value;
}

std::optional<ParamValue> parse_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string_view r = text.substr(1);
  switch (text.front()) {
    case 'b':
      if (r == "true") return ParamValue::boolean(true);
      if (r == "false") return ParamValue::boolean(false);
      return std::nullopt;
    case 'f':
      if (const auto bits = parse_hex_bits(r)) return ParamValue::floating(float_from_bits(*bits));
      return std::nullopt;
    case 'i':
      if (const auto i = parse_decimal(r)) return ParamValue::integer(*i);
      return std::nullopt;
    case 's':
      return ParamValue::text(unescape_key_text(r));
    default:
      return std::nullopt;
  }
}

// Runs `emit` twice: once to count the bytes, once to write them into a
// string reserved to exactly that size.
template <class Emit>
std::string sized_text(Emit&& emit) {
  Counter counter;
  emit(counter);
  std::string out;
  out.reserve(counter.size());
  Writer writer(out);
  emit(writer);
  return out;
}

}  // namespace

std::string operation_key(const Node& node) {
  return sized_text([&](auto& sink) { emit_key(sink, node); });
}

std::string operation_key(const NodeRef& node) {
  return sized_text([&](auto& sink) { emit_key(sink, node); });
}

std::string operation_key(const NodeDraft& node) {
  return sized_text([&](auto& sink) { emit_key(sink, node); });
}

std::string escape_key_text(std::string_view text) {
  // One left-to-right pass gives the same text as the four replacement
  // passes: "%" goes first there, and no inserted sequence holds ";", "="
  // or "|", so no later pass ever sees what an earlier one wrote.
  return sized_text([&](auto& sink) { sink.put_escaped(text); });
}

std::string unescape_key_text(std::string_view text) {
  // One pass is equivalent to the four ordered passes "%7C", "%3D", "%3B",
  // "%25": no suffix of one sequence begins another, so occurrences never
  // overlap, and the characters the first three passes write ("|", "=",
  // ";") occur in no sequence, so they cannot create new occurrences.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '%' && i + 3 <= text.size()) {
      const char a = text[i + 1];
      const char b = text[i + 2];
      char decoded = 0;
      if (a == '7' && b == 'C') decoded = '|';
      else if (a == '3' && b == 'D') decoded = '=';
      else if (a == '3' && b == 'B') decoded = ';';
      else if (a == '2' && b == '5') decoded = '%';
      if (decoded != 0) {
        out.push_back(decoded);
        i += 3;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::optional<ParamMap> parse_params(std::string_view text) {
  ParamMap map;
  if (text.empty()) return map;
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = text.find(';', start);
    const std::string_view piece =
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = parse_value(piece.substr(eq + 1));
    if (!value) return std::nullopt;
    map.push_back(ParamEntry{unescape_key_text(piece.substr(0, eq)), std::move(*value)});
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  sort_params(map);
  return map;
}

std::optional<MemberToken> parse_member_token(std::string_view text) {
  const std::size_t first = text.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(0, first);
  if (kind != "op" && kind != "red") return std::nullopt;
  const std::string_view after = text.substr(first + 1);
  const std::size_t second = after.find('|');
  MemberToken token;
  token.kind = std::string(kind);
  if (second == std::string_view::npos) {
    token.name = unescape_key_text(after);
    return token;
  }
  token.name = unescape_key_text(after.substr(0, second));
  auto params = parse_params(after.substr(second + 1));
  if (!params) return std::nullopt;
  token.params = std::move(*params);
  return token;
}

}  // namespace zorbant
