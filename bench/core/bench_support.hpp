// What the core's benchmarks share: the median of repeated timings and the
// reading of their optional positional arguments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zorbant::bench {

// The median, not the mean: on a shared machine one slowed-down run would
// drag a mean along. Zero for no timings.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of `v` with its least and greatest, for a line such as
// "1.234 s (min 1.200, max 1.300)". Zeros for no timings.
struct Spread {
  double median, min, max;
};
inline Spread spread(const std::vector<double>& v) {
  if (v.empty()) return {0.0, 0.0, 0.0};
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {median(v), *lo, *hi};
}

// Optional positional arguments, each with a default when it is absent.
class Args {
 public:
  Args(int argc, char** argv) : values_(argv + std::min(argc, 1), argv + argc) {}

  std::string text(std::size_t i, std::string_view fallback) const {
    return i < values_.size() ? values_[i] : std::string(fallback);
  }

  // A whole decimal number; anything else ends the program with a message,
  // so that a typo never runs a benchmark of another size.
  std::uint64_t count(std::size_t i, std::uint64_t fallback) const {
    if (i >= values_.size()) return fallback;
    const std::string& s = values_[i];
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || s[0] == '-' || *end != '\0') {
      std::fprintf(stderr, "argument %zu: expected a count, got \"%s\"\n", i + 1, s.c_str());
      std::exit(2);
    }
    return v;
  }

  bool is(std::size_t i, std::string_view word) const { return i < values_.size() && values_[i] == word; }

 private:
  std::vector<std::string> values_;
};

}  // namespace zorbant::bench
