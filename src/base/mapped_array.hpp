// A growable array of trivially copyable elements in pages of its own.
//
// A vector that doubles copies what it holds into a fresh block each time,
// and every page of that block is faulted in first: the pages written by
// the copy are the old ones over again. Here the mapping is grown where it
// is (or moved by the kernel, which moves the page tables, not the bytes),
// so an element's page is faulted once, when it is first written. A large
// array also asks for large pages, so that its pages cost one fault per
// large page instead of one per small one.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "base/large_pages.hpp"

namespace zorbant {

template <class T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  ~MappedArray() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t capacity() const noexcept { return bytes_ / sizeof(T); }
  const T* data() const noexcept { return data_; }
  const T& operator[](std::uint64_t i) const noexcept { return data_[i]; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }

  // Room for `n` elements in all. If memory runs out, throws
  // std::bad_alloc and the array is as it was.
  void reserve(std::uint64_t n) {
    if (n <= capacity()) return;
    // Doubling at least, so that a run of small reservations maps anew
    // only a logarithmic number of times.
    std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 2 * bytes_);
    const std::size_t unit = bytes >= kLargeFrom ? kLargePage : kSmallPage;
    bytes = (bytes + unit - 1) / unit * unit;
    void* p = data_ == nullptr ? map_pages(bytes) : grown(bytes);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    // The whole mapping, not only its unwritten part: a hint on part of it
    // splits it into two regions of different kinds, and the kernel grows
    // only a range that lies in one region.
    if (bytes >= kLargeFrom) advise_large_pages_whole(data_, bytes);
    bytes_ = bytes;
  }

  // Room must have been made for it.
  void push_back(const T& value) noexcept { data_[size_++] = value; }

  // Drops the elements from `n` on; the pages stay, for the next ones.
  void shrink_to(std::uint64_t n) noexcept { size_ = std::min(size_, n); }

 private:
  static constexpr std::size_t kSmallPage = std::size_t{4} << 10;
  // Below this, a large page would mostly hold nothing yet.
  static constexpr std::size_t kLargeFrom = std::size_t{4} << 20;

  // The mapping grown to `bytes`, where it is or moved by the kernel; or,
  // where the kernel will not (a neighbour's hint may still have split the
  // range), a fresh mapping with the elements copied over. Null when there
  // is no room; the old mapping is then untouched.
  void* grown(std::size_t bytes) noexcept {
    void* p = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return p;
    p = map_pages(bytes);
    if (p == nullptr) return nullptr;
    std::memcpy(p, data_, size_ * sizeof(T));
    ::munmap(data_, bytes_);
    return p;
  }

  T* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace zorbant
