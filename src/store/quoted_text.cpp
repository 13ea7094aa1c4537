#include "store/quoted_text.hpp"

#include <algorithm>
#include <iterator>

namespace zorbant {

namespace {

struct CodePointRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

#include "unicode_tables.inc"

constexpr std::uint32_t kInvalidByte = 0xFFFFFFFF;

// Decodes one code point of valid UTF-8 at `i`, advancing `i`. A byte that
// does not start a sequence is taken alone as `kInvalidByte`, so even text
// that slipped past validation can never make the loop run away, nor make
// the quoted form invalid UTF-8.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  std::uint32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const int c = cont(static_cast<std::size_t>(k));
    if (c < 0) {
      len = 0;
      break;
    }
    cp = (cp << 6) | static_cast<std::uint32_t>(c);
  }
  // Overlong forms would be copied through verbatim; refuse them too.
  static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (len == 0 || cp < kMinForLength[len] || cp > 0x10FFFF) {
    i += 1;
    return kInvalidByte;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_hex(std::string& out, std::uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

bool needs_unicode_escape(std::uint32_t cp) noexcept {
  const auto* end = std::end(kEscapedRanges);
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                    [](std::uint32_t v, const CodePointRange& r) { return v < r.lo; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->hi;
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp == kInvalidByte) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
    } else if (needs_unicode_escape(cp)) {
      out += "\\u{";
      append_hex(out, cp);
      out.push_back('}');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zorbant
