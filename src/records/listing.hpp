// The text listing of a graph, one line per node in the manner of a
// compiler's IR dump:
//
//   %2 = mul(%0, %1)
//   %3 = add(%2) {scalar=1.0, side="r"}
//   %4 = stage[m0 = mul(in0, in1); m1 = relu(m0)](%0, %1)  ; output
//
// Parameter values are written exactly: floats with the digits of the DOT
// text (and ".0" when integral, so that 1.0 and 1 stay apart), texts in the
// same quoted form. A text longer than kMaxTextChars code points is cut and
// says how much was left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record_index.hpp"

namespace zorbant::records {

inline constexpr std::size_t kMaxTextChars = 64;

// Appends node `id`'s line, ended by a line feed. Fails only on a stage
// member whose key cannot be read, with the node view's message.
std::optional<std::string> append_line(std::string& out, const RecordIndex& index, std::uint32_t id, bool output);

}  // namespace zorbant::records
