// Adds the wall-clock time of consecutive phases to a `ReductionTimings`.
#pragma once

#include <chrono>
#include <cstdint>

#include "optimizer/mod/pipeline.hpp"

namespace zorbant {

class PhaseClock {
 public:
  explicit PhaseClock(ReductionTimings* timings) : timings_(timings), mark_(now()) {}

  // Charges the time since the previous lap (or construction) to `field`.
  void lap(std::uint64_t ReductionTimings::*field) {
    if (timings_ == nullptr) return;
    const auto t = now();
    timings_->*field += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - mark_).count());
    mark_ = t;
  }

 private:
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

  ReductionTimings* timings_;
  std::chrono::steady_clock::time_point mark_;
};

}  // namespace zorbant
