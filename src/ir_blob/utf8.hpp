// Strict UTF-8 validation for texts read from blobs.
#pragma once

#include <string_view>

namespace zorbant {

// Well-formed UTF-8 in the strict sense: no overlong forms, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no stray or missing
// continuation bytes. Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view text) noexcept;

// The same answer, with short ASCII texts (most names, keys and values)
// settled inline, without a call.
inline bool is_valid_utf8_inline(std::string_view text) noexcept {
  if (text.size() <= 16) {
    unsigned char any = 0;
    for (const char c : text) any |= static_cast<unsigned char>(c);
    if (any < 0x80u) return true;
  }
  return is_valid_utf8(text);
}

}  // namespace zorbant
