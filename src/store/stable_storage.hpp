// Append-only storage whose elements never move once written.
//
// A table grows while other threads read what it held when they looked:
// elements live in fixed-size chunks reached through a directory that is
// allocated once and never reallocated, so a reader that learned the count
// under the owner's lock can read every element below it afterwards without
// the lock. Growing writes only slots at or beyond the count and directory
// entries no reader of that count uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace zorbant {

// Up to 2^33 trivially copyable elements in chunks of 2^11.
template <class T>
class StableArray {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr unsigned kChunkBits = 11;
  static constexpr unsigned kPageBits = 11;
  static constexpr unsigned kTopBits = 11;
  static constexpr std::uint64_t kChunk = std::uint64_t{1} << kChunkBits;
  static constexpr std::uint64_t kPage = std::uint64_t{1} << kPageBits;

  struct Page {
    std::unique_ptr<T[]> chunks[kPage];
  };

 public:
  static constexpr std::uint64_t kCapacity = std::uint64_t{1} << (kChunkBits + kPageBits + kTopBits);

  StableArray() = default;
  StableArray(const StableArray&) = delete;
  StableArray& operator=(const StableArray&) = delete;

  std::uint64_t size() const noexcept { return size_; }

  const T& operator[](std::uint64_t i) const noexcept {
    return top_[i >> (kChunkBits + kPageBits)]->chunks[(i >> kChunkBits) & (kPage - 1)][i & (kChunk - 1)];
  }

  // Makes room for one more element; `push_back` cannot fail afterwards.
  // What it allocates stays allocated if a later step of the caller fails,
  // so the room is there for the next try.
  void reserve_one_more() {
    // Inline: all but one push in a chunk's worth find room at once.
    if ((size_ & (kChunk - 1)) != 0) return;
    add_chunk();
  }

  void push_back(const T& value) noexcept {
    T* slot = &top_[size_ >> (kChunkBits + kPageBits)]->chunks[(size_ >> kChunkBits) & (kPage - 1)][size_ & (kChunk - 1)];
    *slot = value;
    ++size_;
  }

  void pop_back() noexcept { --size_; }

 private:
  // The chunk for the element at `size_`, which starts a chunk.
  [[gnu::noinline]] void add_chunk() {
    const std::uint64_t i = size_;
    if (!top_) top_ = std::make_unique<std::unique_ptr<Page>[]>(std::size_t{1} << kTopBits);
    std::unique_ptr<Page>& page = top_[i >> (kChunkBits + kPageBits)];
    if (!page) page = std::make_unique<Page>();
    std::unique_ptr<T[]>& chunk = page->chunks[(i >> kChunkBits) & (kPage - 1)];
    if (!chunk) chunk = std::make_unique_for_overwrite<T[]>(kChunk);
  }

  std::unique_ptr<std::unique_ptr<Page>[]> top_;
  std::uint64_t size_ = 0;
};

// A bump allocator of stable blocks: the variable-length parts of records
// (input lists, parameter entries, member lists, text bytes) are written
// here once and referred to by pointer. Nothing is freed before the arena.
template <class T>
class Arena {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t kBlock = (std::size_t{64} << 10) / sizeof(T);

 public:
  struct Mark {
    std::size_t blocks;
    T* block;
    std::size_t used;
    std::size_t capacity;
  };

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `n` contiguous elements, uninitialised.
  // Inline, with the new block out of line: every record's lists come
  // from here, and all but one call in thousands fit the block at hand.
  T* allocate(std::size_t n) {
    if (n > capacity_ - used_) [[unlikely]] add_block(n);
    T* p = block_ + used_;
    used_ += n;
    return p;
  }

  Mark mark() const noexcept { return {blocks_.size(), block_, used_, capacity_}; }

  // Forgets everything allocated since `m`.
  void rollback(const Mark& m) noexcept {
    while (blocks_.size() > m.blocks) blocks_.pop_back();
    block_ = m.block;
    used_ = m.used;
    capacity_ = m.capacity;
  }

 private:
  // A block of room for at least `n` elements, which becomes the one at hand.
  [[gnu::noinline]] void add_block(std::size_t n) {
    const std::size_t size = std::max(n, kBlock);
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : blocks_.size() * 2);
    blocks_.push_back(std::make_unique_for_overwrite<T[]>(size));  // cannot throw after the reserve
    block_ = blocks_.back().get();
    used_ = 0;
    capacity_ = size;
  }

  std::vector<std::unique_ptr<T[]>> blocks_;
  T* block_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace zorbant
