/*
 * Gives each distinct text or descriptor one 32-bit id, its position in the pool. A value is
 * hashed, looked up, and appended only on a miss; the spot where the look-up ended goes on to
 * `append_indexed`, so a new value is probed for once.
 */
#include "store/text_pool.hpp"

#include <cstring>
#include <string>

#include "store/known_texts.hpp"
#include "store/node_fields.hpp"  // xxHash, inlined

namespace zorbant {

namespace {
// One id is kept free in each pool, for "absent".
constexpr std::uint64_t kMaxPoolEntries = 0xFFFFFFFFu;
}  // namespace

TableFull TableFull::more_than(std::uint64_t limit, std::string_view what) {
  return TableFull{"a graph cannot hold more than " + std::to_string(limit) + " " + std::string(what), limit};
}

// ---------------------------------------------------------------- texts

TextPool::TextPool(std::uint64_t seed) : seed_(seed) {}

std::uint64_t TextPool::hash_of(std::string_view text) const noexcept {
  return XXH3_64bits_withSeed(text.data(), text.size(), seed_);
}

std::optional<std::uint32_t> TextPool::find(std::string_view text) const {
  const auto spot = index_.find(Probe{text}, hash_of(text));
  if (spot.found()) return spot.pos;
  return std::nullopt;
}


Expected<std::uint32_t, TableFull> TextPool::intern(std::string_view text) {
  const std::uint64_t h = hash_of(text);
  const auto spot = index_.find(Probe{text}, h);
  if (spot.found()) return spot.pos;
  // Ids 0 to 4294967294 are used up at this size; 4294967295 is the one kept free.
  if (entries_.size() >= kMaxPoolEntries) return Unexpected{TableFull::more_than(kMaxPoolEntries, "distinct texts")};
  const auto mark = bytes_.mark();
  char* data = bytes_.allocate(text.size());
  // An empty view may hold a null pointer, which `memcpy` must not get even for zero bytes.
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  // A throw leaves entries and index unchanged, so giving back the bytes restores the pool's
  // contents.
  try {
    return append_indexed(entries_, Entry{data, text.size()}, index_, h, spot);
  } catch (...) {
    bytes_.rollback(mark);
    throw;
  }
}

// ---------------------------------------------------------------- descriptors

std::uint64_t DescriptorPool::hash_of(const Texts& texts) const noexcept {
  // Six 32-bit ids without padding, so equal descriptors have equal bytes and hash alike.
  return XXH3_64bits_withSeed(texts.data(), sizeof(Texts), seed_);
}

std::optional<std::uint32_t> DescriptorPool::find(const Texts& texts) const {
  const auto spot = index_.find(Probe{&texts}, hash_of(texts));
  if (spot.found()) return spot.pos;
  return std::nullopt;
}

Expected<std::uint32_t, TableFull> DescriptorPool::intern(const Texts& texts) {
  const std::uint64_t h = hash_of(texts);
  const auto spot = index_.find(Probe{&texts}, h);
  if (spot.found()) return spot.pos;
  if (entries_.size() >= kMaxPoolEntries) return Unexpected{TableFull::more_than(kMaxPoolEntries, "distinct descriptors")};
  return append_indexed(entries_, Entry{texts}, index_, h, spot);
}

std::optional<std::uint32_t> KnownTexts::find_long(std::uint64_t table, std::string_view text) const noexcept {
  // Only one slot is tried: a miss means it holds another table's entry or another text.
  const LongEntry& e = long_entries_[long_slot(table, text)];
  if (e.table == table && e.size == text.size() && std::memcmp(e.bytes, text.data(), text.size()) == 0) return e.id;
  return std::nullopt;
}

}  // namespace zorbant
