// The interned texts and payload descriptors of one node table: each once,
// with 32-bit ids, so that a node refers to them by id and two nodes are
// equal exactly when their words are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/errors.hpp"
#include "store/slot_index.hpp"
#include "store/stable_storage.hpp"

namespace zorbant {

// A table (or one of its counts) that would pass its limit.
struct TableFull {
  std::string text;
  std::uint64_t limit;  // the most it may hold
  static TableFull more_than(std::uint64_t limit, std::string_view what);
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const TableFull&, const TableFull&) = default;
};

// Interned texts of one table, each once, with 32-bit ids.
class TextPool {
 public:
  explicit TextPool(std::uint64_t seed);
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  std::optional<std::uint32_t> find(std::string_view text) const;
  // The id of `text`, adding it if new; `TableFull` past 2^32 - 2 texts.
  Expected<std::uint32_t, TableFull> intern(std::string_view text);

  std::string_view operator[](std::uint32_t id) const noexcept {
    const Entry& e = entries_[id];
    return {e.data, e.size};
  }
  std::uint64_t size() const noexcept { return entries_.size(); }

 private:
  template <class, class>
  friend class ::zorbant::SlotIndex;
  struct Entry {
    const char* data;
    std::uint64_t size;
  };
  struct Probe {
    std::string_view text;
  };
  bool matches(const Probe& p, std::uint32_t id) const noexcept { return (*this)[id] == p.text; }
  std::uint64_t hash_of(std::string_view text) const noexcept;

  std::uint64_t seed_;
  StableArray<Entry> entries_;
  Arena<char> bytes_;
  SlotIndex<TextPool, Probe> index_{this};
};

// Interned payload descriptors of one table: six text ids each (the last
// `kNone` for no preprocessing_ref), with 32-bit ids.
class DescriptorPool {
 public:
  using Texts = std::array<std::uint32_t, 6>;

  explicit DescriptorPool(std::uint64_t seed) : seed_(seed) {}
  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;

  std::optional<std::uint32_t> find(const Texts& texts) const;
  Expected<std::uint32_t, TableFull> intern(const Texts& texts);
  const Texts& operator[](std::uint32_t id) const noexcept { return entries_[id].texts; }
  std::uint64_t size() const noexcept { return entries_.size(); }

 private:
  template <class, class>
  friend class ::zorbant::SlotIndex;
  struct Entry {
    Texts texts;
  };
  struct Probe {
    const Texts* texts;
  };
  bool matches(const Probe& p, std::uint32_t id) const noexcept { return entries_[id].texts == *p.texts; }
  std::uint64_t hash_of(const Texts& texts) const noexcept;

  std::uint64_t seed_;
  StableArray<Entry> entries_;
  SlotIndex<DescriptorPool, Probe> index_{this};
};

// Appends `entry` to `entries` and enters its position into `index` where
// the look-up ended (`spot`). Both make their room first, so if memory runs
// out neither has changed; the room stays for the next try.
template <class Entries, class Entry, class Index>
std::uint32_t append_indexed(Entries& entries, const Entry& entry, Index& index, std::uint64_t hash,
                             const typename Index::Spot& spot) {
  index.reserve_one_more();
  entries.reserve_one_more();
  const auto pos = static_cast<std::uint32_t>(entries.size());
  entries.push_back(entry);
  index.insert(pos, hash, spot);
  return pos;
}

}  // namespace zorbant
