// Loading a cache line ahead of its use.
#pragma once

namespace zorbant {

// Starts loading the cache line that holds `p`. GCC takes
// `__builtin_prefetch` for an operation without effects and deletes code
// that does nothing else (a function or a loop that only prefetches), so on
// x86-64 it is an instruction the compiler must keep.
inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace zorbant
