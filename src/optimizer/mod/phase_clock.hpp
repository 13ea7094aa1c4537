// Adds the time of consecutive phases to a `ReductionTimings`.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/cpu_clock.hpp"
#include "optimizer/mod/pipeline.hpp"

namespace zorbant {

class PhaseClock {
 public:
  explicit PhaseClock(ReductionTimings* timings) : timings_(timings) {
    if (timings_ != nullptr) read(wall_, cpu_);
  }

  // Charges the time since the previous lap (or construction) to `phase`.
  void lap(std::uint64_t PhaseTimes::*phase) {
    if (timings_ == nullptr) return;
    std::uint64_t wall = 0, cpu = 0;
    read(wall, cpu);
    timings_->wall.*phase += wall - wall_;
    timings_->cpu.*phase += cpu - cpu_;
    wall_ = wall;
    cpu_ = cpu;
  }

 private:
  static void read(std::uint64_t& wall, std::uint64_t& cpu) {
    wall = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
    cpu = static_cast<std::uint64_t>(thread_cpu_time().count());
  }

  ReductionTimings* timings_;
  std::uint64_t wall_ = 0;
  std::uint64_t cpu_ = 0;
};

}  // namespace zorbant
