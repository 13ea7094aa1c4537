// The processor time of the calling thread.
#pragma once

#include <time.h>

#include <chrono>

namespace zorbant {

// On a busy machine this stays what the work costs, while elapsed time
// grows with the load.
inline std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace zorbant
