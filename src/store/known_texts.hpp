// Caches of text ids that let a node be encoded without hashing its texts:
// the table's own cache of short texts, and a thread's cache of the ids
// that tables gave it (see `NodeTable::encode_known`).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "store/text_pool.hpp"

namespace zorbant {

// The ids of recently seen texts of up to eight bytes, in a small
// direct-mapped cache: such a text is its own key, so a hit costs a load
// and a compare where the pool would hash it and probe. Only texts the pool
// holds are entered, and a text id never changes, so an entry never goes
// stale.
class ShortTexts {
 public:
  static constexpr std::size_t kMaxBytes = 8;
  // A text of up to kMaxBytes bytes, whole, as a key.
  struct Key {
    std::uint64_t bytes;
    std::uint32_t size;
  };
  // The id of `text` (at most kMaxBytes long), interned through `pool` if
  // the cache has not seen it.
  Expected<std::uint32_t, TableFull> intern(TextPool& pool, std::string_view text) {
    return through(text, [&] { return pool.intern(text); });
  }
  // The id of `text` (at most kMaxBytes long) if `pool` holds it.
  std::optional<std::uint32_t> find(const TextPool& pool, std::string_view text) {
    return through(text, [&] { return pool.find(text); });
  }

 private:
  static constexpr unsigned kBits = 8;
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint32_t size = 0xFFFFFFFFu;  // no text: matches nothing
    std::uint32_t id = 0;
  };
  friend class KnownTexts;
  // Byte i of the text is byte i of the key. A copy of a length known only
  // at run time is a call, so on a little-endian machine the bytes are read
  // as two overlapping words of fixed size (or three single bytes), whose
  // shared bytes land in the same places; elsewhere byte by byte.
  static Key key_of(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t bytes = 0;
    if constexpr (std::endian::native == std::endian::little) {
      if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        bytes = lo | (std::uint64_t{hi} << (8 * (n - 4)));
      } else if (n > 0) {
        bytes = p[0] | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) bytes |= std::uint64_t{p[i]} << (8 * i);
    }
    return {bytes, static_cast<std::uint32_t>(n)};
  }
  // The cached id of `text`, else what `ask()` gives (an id or none),
  // remembered when it is an id.
  template <class Ask>
  auto through(std::string_view text, Ask&& ask) -> decltype(ask()) {
    const Key k = key_of(text);
    Entry& e = entries_[((k.bytes + k.size) * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    if (e.size == k.size && e.bytes == k.bytes) return e.id;
    auto id = ask();
    if (id) e = Entry{k.bytes, k.size, *id};
    return id;
  }
  std::array<Entry, std::size_t{1} << kBits> entries_{};
};

// The ids that tables gave to texts, each entry keyed by the table's serial
// and the text: what lets a node be encoded and hashed before its table's
// owner takes its lock (see `NodeTable::encode_known`). Only an id that a
// table gave for exactly those bytes is entered, and a table never changes
// or reuses a text id, so an entry never goes stale. Each thread keeps its
// own, so no entry is ever shared between threads.
//
// A text of up to ShortTexts::kMaxBytes bytes is its own key. A longer one
// (an operation name such as "aten::convolution") is kept as a pointer to
// the table's own copy of its bytes, which never move and live as long as
// the table; a look-up compares them only once the serial matches, and a
// serial names one table and is never used again, so a pointer of a table
// that is gone is never read.
class KnownTexts {
 public:
  // Inline, so that encoding a node looks up its short texts without a call.
  [[gnu::always_inline]] std::optional<std::uint32_t> find(std::uint64_t table, std::string_view text) const noexcept {
    if (text.size() > ShortTexts::kMaxBytes) return find_long(table, text);
    const ShortTexts::Key k = ShortTexts::key_of(text);
    const Entry& e = entries_[slot(table, k)];
    if (e.table == table && e.size == k.size && e.bytes == k.bytes) return e.id;
    return std::nullopt;
  }
  // `text` is the table's own copy of text `id` (`NodeTable::text(id)`).
  void remember(std::uint64_t table, std::string_view text, std::uint32_t id) noexcept {
    if (text.size() > ShortTexts::kMaxBytes) {
      long_entries_[long_slot(table, text)] = LongEntry{text.data(), table, text.size(), id};
      return;
    }
    const ShortTexts::Key k = ShortTexts::key_of(text);
    entries_[slot(table, k)] = Entry{k.bytes, table, k.size, id};
  }

 private:
  static constexpr unsigned kBits = 8;
  static constexpr unsigned kLongBits = 7;
  struct Entry {
    std::uint64_t bytes = 0;
    std::uint64_t table = 0;  // no table has serial 0: matches nothing
    std::uint32_t size = 0;
    std::uint32_t id = 0;
  };
  struct LongEntry {
    const char* bytes = nullptr;
    std::uint64_t table = 0;  // as above
    std::uint64_t size = 0;
    std::uint32_t id = 0;
  };
  static std::size_t slot(std::uint64_t table, const ShortTexts::Key& k) noexcept {
    return ((k.bytes + k.size + (table << 8)) * 0x9E3779B97F4A7C15ull) >> (64 - kBits);
  }
  // From the first and the last eight bytes (the text has more than eight)
  // and the length: names of one family share a prefix, and differ at the
  // end or in length. Texts that agree in all three only share a slot.
  static std::size_t long_slot(std::uint64_t table, std::string_view text) noexcept {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + text.size() - 8, 8);
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ tail ^ (text.size() << 56) ^ (table << 8);
    return (h * 0xC2B2AE3D27D4EB4Full) >> (64 - kLongBits);
  }
  std::optional<std::uint32_t> find_long(std::uint64_t table, std::string_view text) const noexcept;
  std::array<Entry, std::size_t{1} << kBits> entries_{};
  std::array<LongEntry, std::size_t{1} << kLongBits> long_entries_{};
};

}  // namespace zorbant
