// Byte-level vocabulary shared by the blob writer and reader: the magic,
// field widths, and little-endian loads and stores that compile to plain
// moves on little-endian hosts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "store/node.hpp"

namespace zorbant::blob {

inline constexpr char kMagic[4] = {'Z', 'I', 'R', '1'};

// The one-byte tags of the durable form. They are fixed by the format, not by
// the in-memory enums; the enums use the same numbers so that a tag is a
// plain cast. Each tag is declared through `fixed_tag`, which does not
// compile where the enum numbers its kind otherwise, so a reordered enum
// cannot silently change what is written.
template <class Kind>
consteval std::uint8_t fixed_tag(Kind kind, std::uint8_t tag) {
  if (static_cast<std::uint8_t>(kind) != tag) throw "the enum numbers this kind as the format tags it";
  return tag;
}

inline constexpr std::uint8_t kSourceTag = fixed_tag(NodeKind::Source, 0);
inline constexpr std::uint8_t kOpTag = fixed_tag(NodeKind::Op, 1);
inline constexpr std::uint8_t kReductionTag = fixed_tag(NodeKind::Reduction, 2);
inline constexpr std::uint8_t kExternalTag = fixed_tag(NodeKind::External, 3);
inline constexpr std::uint8_t kStageTag = fixed_tag(NodeKind::Stage, 4);
inline constexpr std::uint8_t kExchangeTag = fixed_tag(NodeKind::Exchange, 5);
inline constexpr std::uint8_t kNodeTagCount = 6;
static_assert(kNodeKindCount == kNodeTagCount, "every node kind has its tag");

inline constexpr std::uint8_t kIntTag = fixed_tag(ValueKind::Int, 0);
inline constexpr std::uint8_t kFloatTag = fixed_tag(ValueKind::Float, 1);
inline constexpr std::uint8_t kBoolTag = fixed_tag(ValueKind::Bool, 2);
inline constexpr std::uint8_t kStrTag = fixed_tag(ValueKind::Str, 3);

// A stage reference names either one of the stage's inputs or an earlier member.
inline constexpr std::uint8_t kInputRefTag = 0;
inline constexpr std::uint8_t kMemberRefTag = 1;

constexpr std::uint8_t tag_of(NodeKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
constexpr std::uint8_t tag_of(ValueKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
constexpr std::uint8_t ref_tag(bool is_member) noexcept { return is_member ? kMemberRefTag : kInputRefTag; }

// Smallest encodings, used to bound how much a count read from a blob may
// make the reader reserve.
inline constexpr std::size_t kIdBytes = 8;
inline constexpr std::size_t kMinParamEntryBytes = 4 + 1 + 1;  // empty key, tag, bool
inline constexpr std::size_t kMinMemberBytes = 4 + 4;          // empty key, no refs
inline constexpr std::size_t kRefBytes = 1 + 4;
inline constexpr std::size_t kMinNodeBytes = 1 + 4 + 4;  // a Source: tag, empty name, no params

inline constexpr bool kHostIsLittle = std::endian::native == std::endian::little;
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

template <class T>
inline T to_little(T v) noexcept {
  if constexpr (kHostIsLittle || sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <class T>
inline void store_le(unsigned char* p, T v) noexcept {
  v = to_little(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
inline T load_le(const unsigned char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return to_little(v);
}

}  // namespace zorbant::blob
