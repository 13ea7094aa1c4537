// The words of an encoded node, read and written through one view each:
// a parameter entry (`EntryView`) and the members of a Stage
// (`MemberCursor`, `write_ref`). The layout is drawn in node_table.hpp;
// every reader and writer of those words goes through here, so a change of
// layout is a change of this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/node_fields.hpp"

namespace zorbant {

// Words per parameter entry: key text id, value kind, low and high half of
// the value (a Str value is its text id; a Float keeps its stored bits).
inline constexpr std::size_t kEntryWords = 4;

class EntryView {
 public:
  explicit EntryView(const std::uint32_t* w) noexcept : w_(w) {}
  std::uint32_t key() const noexcept { return w_[0]; }
  ValueKind kind() const noexcept { return static_cast<ValueKind>(w_[1]); }
  std::uint32_t kind_word() const noexcept { return w_[1]; }
  std::uint32_t low() const noexcept { return w_[2]; }
  std::uint32_t high() const noexcept { return w_[3]; }
  std::uint64_t bits() const noexcept { return (std::uint64_t{w_[3]} << 32) | w_[2]; }
  // What identity compares and hashes: a Float by its canonical bits (every
  // NaN one value), any other value by its bits.
  std::uint64_t identity_bits() const noexcept {
    return kind() == ValueKind::Float ? canonical_bits(float_from_bits(bits())) : bits();
  }

  static void write(std::uint32_t* to, std::uint32_t key, ValueKind kind, std::uint32_t low,
                    std::uint32_t high) noexcept {
    to[0] = key;
    to[1] = static_cast<std::uint32_t>(kind);
    to[2] = low;
    to[3] = high;
  }
  static void write(std::uint32_t* to, std::uint32_t key, ValueKind kind, std::uint64_t bits) noexcept {
    write(to, key, kind, static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32));
  }

 private:
  const std::uint32_t* w_;
};

// A Stage's words after its inputs: the word count of the members, then
// per member its key text id, its reference count and two words per
// reference (index low, then index high with the member flag on top).
inline constexpr std::uint32_t kMemberFlag = 0x80000000u;

inline StageRef read_ref(const std::uint32_t* w) noexcept {
  return StageRef{(w[1] & kMemberFlag) != 0, (std::uint64_t{w[1] & ~kMemberFlag} << 32) | w[0]};
}
// Writes `r` at `to`; the next reference goes two words on.
inline std::uint32_t* write_ref(std::uint32_t* to, StageRef r) noexcept {
  to[0] = static_cast<std::uint32_t>(r.index);
  to[1] = static_cast<std::uint32_t>(r.index >> 32) | (r.is_member ? kMemberFlag : 0u);
  return to + 2;
}

// Walks the members of a Stage, from the first member's key word.
class MemberCursor {
 public:
  explicit MemberCursor(const std::uint32_t* w) noexcept : w_(w) {}
  std::uint32_t key() const noexcept { return w_[0]; }
  std::uint32_t ref_count() const noexcept { return w_[1]; }
  // The reference words of this member, two per reference.
  const std::uint32_t* refs() const noexcept { return w_ + 2; }
  // Words of this member in all: key, count and references.
  std::size_t size() const noexcept { return 2 + 2 * std::size_t{w_[1]}; }
  const std::uint32_t* at() const noexcept { return w_; }
  void next() noexcept { w_ += size(); }

 private:
  const std::uint32_t* w_;
};

// Two runs of parameter words, four per entry: equal keys and kinds, and
// equal values, floats by canonical bits.
inline bool same_param_words(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n_items) noexcept {
  for (std::uint32_t k = 0; k < n_items; ++k, a += kEntryWords, b += kEntryWords) {
    const EntryView x(a);
    const EntryView y(b);
    if (x.key() != y.key() || x.kind() != y.kind() || x.identity_bits() != y.identity_bits()) return false;
  }
  return true;
}

// `words` with the value of every float parameter (`n_items` entries of
// four words from `params_at`) replaced by its canonical bits, so that every
// NaN hashes alike; copied into `out` only when there is a float to change.
inline std::span<const std::uint32_t> canonical_floats(std::span<const std::uint32_t> words, bool has_float,
                                                std::uint32_t params_at, std::uint32_t n_items,
                                                std::vector<std::uint32_t>& out) {
  if (!has_float) return words;
  out.assign(words.begin(), words.end());
  std::uint32_t* e = out.data() + params_at;
  for (std::uint32_t k = 0; k < n_items; ++k, e += kEntryWords) {
    const EntryView entry(e);
    if (entry.kind() == ValueKind::Float) EntryView::write(e, entry.key(), entry.kind(), entry.identity_bits());
  }
  return out;
}

}  // namespace zorbant
