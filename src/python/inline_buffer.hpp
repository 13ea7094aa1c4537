// A growable array that keeps its first N elements inside the object, so
// that converting the arguments of a typical call allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

namespace zorbant::py {

template <class T, std::size_t N>
class InlineBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineBuffer() = default;
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }

  // Room for `n` elements in all; a hint, never a promise to fill them.
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  // Room for one more element, so that the next push cannot fail.
  void reserve_one_more() {
    if (size_ == capacity_) grow(capacity_ * 2);
  }
  void push_back(const T& value) {
    reserve_one_more();
    data_[size_++] = value;
  }
  // A push into room already reserved.
  void push_back_reserved(const T& value) noexcept { data_[size_++] = value; }
  void clear() noexcept { size_ = 0; }

 private:
  void grow(std::size_t n) {
    auto bigger = std::make_unique_for_overwrite<T[]>(n);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = n;
  }

  // Left uninitialised: a call that converts two ids must not first clear
  // room for sixteen (or for eight parameter entries).
  union Room {
    Room() noexcept {}
    T items[N];
  };
  Room inline_;
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_.items;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace zorbant::py
