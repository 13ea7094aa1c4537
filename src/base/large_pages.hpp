// Pages of a table's own, and large pages for large tables that are read
// at random places.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zorbant {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// `bytes` of fresh pages in a mapping of their own: the kernel hands them
// out zeroed and backs each only when it is first written. Null when there
// is no room; `munmap` gives them back.
inline void* map_pages(std::size_t bytes) noexcept {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// A look-up lands on a random place, and with small pages nearly every one
// of them also misses the address cache, so a large table asks for large
// pages: for the whole aligned stretches inside `bytes` from `data`, which
// costs no padding. Only a hint; call it before the memory is first
// written, so that it is backed by large pages from the start.
inline void advise_large_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLargePage - 1) & ~std::uintptr_t{kLargePage - 1};
  const std::uintptr_t last = (begin + bytes) & ~std::uintptr_t{kLargePage - 1};
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The same hint for a whole mapping of our own, `bytes` from its start,
// which keeps it one region: a mapping that is to be grown in place must
// not be split by a hint on part of it.
inline void advise_large_pages_whole(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  ::madvise(data, bytes, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace zorbant
