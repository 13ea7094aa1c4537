// Strict UTF-8 validation for texts read from blobs.
#pragma once

#include <string_view>

namespace zorbant {

// Well-formed UTF-8 in the strict sense: no overlong forms, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no stray or missing
// continuation bytes. Runs of ASCII are checked eight bytes at a time.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace zorbant
