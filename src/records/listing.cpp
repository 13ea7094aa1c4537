/*
 * Renders records of a serialized store as readable text, one line for each call of append_line.
 * The line starts with the id, continues with a form that depends on the record's tag, and ends
 * with parameters and an optional output mark. All helpers append to the same caller-owned string,
 * and node and stage member parameters pass through the same writers, so they look alike. Only a
 * stage can fail, when a member key does not parse; the string is then cut back to where the line
 * began.
 */
#include "records/listing.hpp"

#include <charconv>
#include <cstring>

#include "ir_blob/blob_format.hpp"
#include "optimizer/keys/keys.hpp"
#include "store/float_text.hpp"
#include "store/node.hpp"
#include "store/quoted_text.hpp"

namespace zorbant::records {

namespace {

// The longest unsigned 64-bit value has 20 digits, so the buffer always suffices and the error
// code of to_chars needs no check.
void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The lowest value, -9223372036854775808, takes 20 characters with its sign.
void append_signed(std::string& out, std::int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The number of code points of valid UTF-8 text.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts code points. An é,
  // bytes C3 A9, adds one.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void append_text(std::string& out, std::string_view text) {
  // Text never has more code points than bytes, so short text skips the count.
  if (text.size() <= kMaxTextChars) {
    out += quote_text(text);
    return;
  }
  const std::size_t total = code_points(text);
  if (total <= kMaxTextChars) {
    out += quote_text(text);
    return;
  }
  std::size_t cut = 0;
  // Stops at the first byte of the first code point beyond the limit, so no sequence is split.
  // seen grows only on lead bytes, because the left test guards the increment. With a limit of 2,
  // "aéb" would stop at byte 3, keep "aé" and report one more char.
  for (std::size_t seen = 0; cut < text.size(); ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 && seen++ == kMaxTextChars) break;
  }
  out += quote_text(text.substr(0, cut));
  out += "...(+";
  append_number(out, total - kMaxTextChars);
  out += " chars)";
}

// Accepts ASCII letters, digits, underscores and dots, but no leading digit: "layer.0" is a word,
// while "0.layer" and empty text are not.
bool is_word(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Names and parameter keys read bare when they are plain words.
void append_name(std::string& out, std::string_view name) {
  if (is_word(name)) {
    out += name;
  } else {
    append_text(out, name);
  }
}

void append_float(std::string& out, double value) {
  // Marks where this number starts, so the scan below ignores earlier text. "-3" becomes "-3.0",
  // whereas output with a point or a letter stays as it is.
  const std::size_t from = out.size();
  append_float_display(out, value);
  // The DOT digits write 1.0 as "1": keep floats recognisable as floats.
  if (out.find_first_not_of("-0123456789", from) == std::string::npos) out += ".0";
}

// Writes the punctuation around parameters, while the caller appends each value to the same string
// after entry. The brace opens with the first entry, so an empty list leaves no trace; two entries
// give " {k=3, axis=1}".
class ParamWriter {
 public:
  explicit ParamWriter(std::string& out) : out_(out) {}
  void entry(std::string_view key) {
    out_ += first_ ? " {" : ", ";
    first_ = false;
    append_name(out_, key);
    out_ += '=';
  }
  void close() {
    if (!first_) out_ += '}';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_params(std::string& out, const RecordIndex& index, const Record& r) {
  ParamWriter w(out);
  // A cursor into the blob: index.param moves it past the entry it has read, so entries can only
  // be read in sequence.
  std::size_t at = r.params_at;
  for (std::uint32_t e = 0; e < r.param_count; ++e) {
    const ParamField p = index.param(at);
    w.entry(p.key);
    switch (p.tag) {
      case blob::kIntTag: append_signed(out, static_cast<std::int64_t>(p.bits)); break;
      case blob::kFloatTag: append_float(out, float_from_bits(p.bits)); break;
      case blob::kBoolTag: out += p.bits ? "true" : "false"; break;
      default: append_text(out, p.text);
    }
  }
  w.close();
}

// The same layout for parameters already decoded from a stage member's key.
void append_params(std::string& out, const ParamMap& params) {
  ParamWriter w(out);
  for (const ParamEntry& e : params) {
    w.entry(e.key);
    switch (e.value.kind()) {
      case ValueKind::Int: append_signed(out, e.value.as_int()); break;
      case ValueKind::Float: append_float(out, e.value.as_float()); break;
      case ValueKind::Bool: out += e.value.as_bool() ? "true" : "false"; break;
      case ValueKind::Str: append_text(out, e.value.as_str());
    }
  }
  w.close();
}

// The parentheses are written even without inputs; inputs 0 and 3 give "(%0, %3)".
void append_inputs(std::string& out, const RecordIndex& index, std::uint32_t id) {
  out += '(';
  for (std::uint32_t k = 0; k < index.input_count(id); ++k) {
    if (k) out += ", ";
    out += '%';
    append_number(out, index.input(id, k));
  }
  out += ')';
}

// Returns an error message, or nullopt on success. On failure out keeps the partial text, which
// append_line removes.
std::optional<std::string> append_members(std::string& out, const RecordIndex& index, const Record& r) {
  const std::string_view blob = index.blob();
  out += '[';
  std::size_t at = r.members_at;
  for (std::uint32_t j = 0; j < r.member_count; ++j) {
    const MemberField m = index.member(at);
    std::optional<MemberToken> token = parse_member_token(m.key);
    if (!token) return "unparseable stage member token " + quote_text(m.key);
    if (j) out += "; ";
    out += 'm';
    append_number(out, j);
    out += " = ";
    if (token->kind == "red") out += "reduction ";
    append_name(out, token->name);
    out += '(';
    for (std::uint32_t k = 0; k < m.ref_count; ++k) {
      // A ref is one tag byte followed by a four-byte little-endian slot. The slot may be
      // unaligned, so it is copied with memcpy and then converted to host order.
      const char* ref = blob.data() + m.refs_at + std::size_t{k} * blob::kRefBytes;
      std::uint32_t slot;
      std::memcpy(&slot, ref + 1, 4);
      if (k) out += ", ";
      // "m0" refers to the member printed as "m0 = " in this same stage, "in0" to a stage input.
      out += static_cast<std::uint8_t>(ref[0]) == blob::kMemberRefTag ? "m" : "in";
      append_number(out, blob::to_little(slot));
    }
    out += ')';
    append_params(out, token->params);
  }
  out += ']';
  return std::nullopt;
}

}  // namespace

// An op with id 2, input 1 and one parameter, marked as output, reads "%2 = relu(%1) {k=3}  ;
// output". Returns nullopt on success.
std::optional<std::string> append_line(std::string& out, const RecordIndex& index, std::uint32_t id, bool output) {
  const std::size_t line_start = out.size();
  const Record r = index.record(id);
  out += '%';
  append_number(out, id);
  out += " = ";
  switch (r.tag) {
    case blob::kSourceTag:
      out += "source ";
      append_name(out, r.name);
      break;
    case blob::kOpTag:
      append_name(out, r.name);
      append_inputs(out, index, id);
      break;
    case blob::kReductionTag:
      out += "reduction ";
      append_name(out, r.name);
      append_inputs(out, index, id);
      break;
    case blob::kExternalTag: {
      static constexpr std::string_view kFields[] = {"kind", "content_hash", "framework", "version", "io_schema"};
      out += "external[";
      for (std::size_t f = 0; f < 5; ++f) {
        if (f) out += ", ";
        out += kFields[f];
        out += '=';
        append_text(out, r.descriptor[f]);
      }
      if (r.preprocessing_ref) {
        out += ", preprocessing_ref=";
        append_text(out, *r.preprocessing_ref);
      }
      out += ']';
      append_inputs(out, index, id);
      break;
    }
    case blob::kStageTag:
      out += "stage";
      if (auto error = append_members(out, index, r)) {
        // Drops the unfinished line but keeps what the caller had already collected in out.
        out.resize(line_start);
        return error;
      }
      append_inputs(out, index, id);
      break;
    default:
      out += "exchange";
      append_inputs(out, index, id);
  }
  // A stage's parameters were already written with each member.
  if (r.tag != blob::kStageTag) append_params(out, index, r);
  if (output) out += "  ; output";
  out += '\n';
  return std::nullopt;
}

}  // namespace zorbant::records
