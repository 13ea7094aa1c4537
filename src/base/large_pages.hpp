// Large pages for large tables that are read at random places.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zorbant {

// A look-up lands on a random place, and with small pages nearly every one
// of them also misses the address cache, so a large table asks for large
// pages: for the whole aligned stretches inside `bytes` from `data`, which
// costs no padding. Only a hint; call it before the memory is first
// written, so that it is backed by large pages from the start.
inline void advise_large_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace zorbant
