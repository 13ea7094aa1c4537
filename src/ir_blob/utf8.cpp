#include "ir_blob/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorbant {

namespace {

inline bool continuation(unsigned char b) noexcept { return (b & 0xC0u) == 0x80u; }

// The well-formed sequence a lead byte starts: its length (0 for a byte
// that starts none) and the range of its second byte. The range depends on
// the lead byte, which is what excludes overlong forms (E0, F0), surrogates
// (ED) and code points above U+10FFFF (F4, and leads F5..FF).
struct Lead {
  std::ptrdiff_t length;
  unsigned lo, hi;
};
inline Lead lead_of(unsigned char b0) noexcept {
  if (b0 >= 0xC2u && b0 <= 0xDFu) return {2, 0x80u, 0xBFu};
  if (b0 >= 0xE0u && b0 <= 0xEFu) return {3, b0 == 0xE0u ? 0xA0u : 0x80u, b0 == 0xEDu ? 0x9Fu : 0xBFu};
  if (b0 >= 0xF0u && b0 <= 0xF4u) return {4, b0 == 0xF0u ? 0x90u : 0x80u, b0 == 0xF4u ? 0x8Fu : 0xBFu};
  return {0, 0, 0};  // a continuation byte without a lead, C0, C1, or F5..FF
}

// Whether the `n` bytes at `p` (of `left`) are a sequence whose second byte
// lies in [lo, hi] and whose later bytes are continuation bytes.
inline bool sequence(const unsigned char* p, std::ptrdiff_t left, std::ptrdiff_t n, unsigned lo,
                     unsigned hi) noexcept {
  if (left < n || p[1] < lo || p[1] > hi) return false;
  for (std::ptrdiff_t k = 2; k < n; ++k) {
    if (!continuation(p[k])) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

  while (p < end) {
    // Most texts are names and keys in ASCII: skip them a word at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & kHighBits) break;
      p += 8;
    }
    if (p == end) break;

    const unsigned char b0 = *p;
    if (b0 < 0x80u) {
      ++p;
      continue;
    }
    const Lead lead = lead_of(b0);
    if (lead.length == 0 || !sequence(p, end - p, lead.length, lead.lo, lead.hi)) return false;
    p += lead.length;
  }
  return true;
}

}  // namespace zorbant
