// How a long computation lets its caller abandon it.
//
// The caller hands in a check; the core runs it between the phases of a
// computation and, through `poll`, every few milliseconds inside their
// loops. The check abandons the computation by throwing, and whatever it
// throws leaves the core unchanged: every point that calls it holds no
// lock of ours, and everything the computation owns unwinds with it.
//
// One object serves one computation on one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorbant {

class Interrupt {
 public:
  using Check = void (*)(void* context);

  Interrupt(Check check, void* context) noexcept : check_(check), context_(context), last_(Clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Runs the check now.
  void check() {
    last_ = Clock::now();
    check_(context_);
  }

  // Cheap enough for the innermost loop: reads the clock once every
  // kStride calls, and runs the check once kInterval has passed.
  void poll() {
    if ((++calls_ & (kStride - 1)) != 0) return;
    if (Clock::now() - last_ >= kInterval) check();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kStride = 64;  // a power of two
  static constexpr std::chrono::milliseconds kInterval{2};

  Check check_;
  void* context_;
  std::uint32_t calls_ = 0;
  Clock::time_point last_;
};

// The two ways the core calls an optional interrupt.
inline void check_interrupt(Interrupt* interrupt) {
  if (interrupt != nullptr) interrupt->check();
}
inline void poll_interrupt(Interrupt* interrupt) {
  if (interrupt != nullptr) interrupt->poll();
}

}  // namespace zorbant
