// A fixed number of trivially copyable elements that start as all zero
// bits, for tables whose empty slot is zero.
//
// A large array gets pages of its own, which the kernel hands out zeroed
// and backs only as they are first written, and it asks for large pages:
// the heap, once it has seen large blocks freed (each doubling of a table
// leaves one behind), would serve it from memory it has and clear that
// first, a pass over the whole table before it is filled. A small one comes
// from the heap, so that many small tables do not each hold a mapping.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "base/large_pages.hpp"

namespace zorbant {

template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  // Throws std::bad_alloc when there is no room.
  explicit ZeroedArray(std::size_t count) : count_(count) {
    void* p = own_pages() ? map_pages(bytes()) : std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    if (own_pages()) advise_large_pages(data_, bytes());
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~ZeroedArray() { release(); }

  std::size_t size() const noexcept { return count_; }
  T* get() const noexcept { return data_; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  static constexpr std::size_t kOwnPagesFrom = std::size_t{1} << 20;
  std::size_t bytes() const noexcept { return count_ * sizeof(T); }
  bool own_pages() const noexcept { return bytes() >= kOwnPagesFrom; }
  void release() noexcept {
    if (data_ == nullptr) return;
    if (own_pages()) {
      ::munmap(data_, bytes());
    } else {
      std::free(data_);
    }
  }

  T* data_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace zorbant
