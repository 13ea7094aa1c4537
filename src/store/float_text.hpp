// The display form of a binary64 value: the shortest decimal digits that
// read back as the same value, written positionally (never with an
// exponent) and padded with zeros, so "1" for 1.0, "0.0000001" for 1e-7,
// "1000000000000000000000" for 1e21; "-0", "NaN", "inf" and "-inf" for the
// special values.
#pragma once

#include <string>

namespace zorbant {

std::string float_display(double value);
void append_float_display(std::string& out, double value);

}  // namespace zorbant
