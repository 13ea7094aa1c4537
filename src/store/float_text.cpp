#include "store/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "store/errors.hpp"

namespace zorbant {

void append_float_display(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }

  // The scientific form of the shortest round-trip text gives the
  // significant digits and the decimal exponent separately; the positional
  // text is then only a matter of where the point goes.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ensure(ec == std::errc(), "float formatting overflowed its buffer");
  std::string_view text(buf, static_cast<std::size_t>(end - buf));

  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  ensure(e_pos != std::string_view::npos, "scientific float text without exponent");

  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  const auto parsed = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  ensure(parsed.ec == std::errc() && parsed.ptr == exp_text.data() + exp_text.size(),
         "malformed exponent in float text");

  // The shortest digits carry no trailing zeros, except the lone "0" that
  // cannot occur here because zero was handled above.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // `point` is how many digits stand before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string float_display(double value) {
  std::string out;
  append_float_display(out, value);
  return out;
}

}  // namespace zorbant
