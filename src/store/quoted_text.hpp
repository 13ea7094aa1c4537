// The quoted, escaped text form shared by the DOT labels and error messages:
// a double quote, the text with backslash and double quote escaped, tab,
// carriage return, line feed and NUL as \t \r \n \0, every other control,
// unprintable or combining code point as \u{hex}, and a closing quote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorbant {

// `text` is valid UTF-8 (every text in the system is checked on the way in).
std::string quote_text(std::string_view text);

// Whether the code point is written as \u{...}: general category Cc, Cf,
// Cs, Co, Cn, Zl, Zp or Zs (U+0020 excepted), or Grapheme_Extend.
bool needs_unicode_escape(std::uint32_t code_point) noexcept;

}  // namespace zorbant
