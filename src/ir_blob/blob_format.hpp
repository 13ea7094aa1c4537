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
// plain cast, and the asserts below keep a reordered enum from silently
// changing what is written.
inline constexpr std::uint8_t kSourceTag = 0;
inline constexpr std::uint8_t kOpTag = 1;
inline constexpr std::uint8_t kReductionTag = 2;
inline constexpr std::uint8_t kExternalTag = 3;
inline constexpr std::uint8_t kStageTag = 4;
inline constexpr std::uint8_t kExchangeTag = 5;
inline constexpr std::uint8_t kNodeTagCount = 6;

inline constexpr std::uint8_t kIntTag = 0;
inline constexpr std::uint8_t kFloatTag = 1;
inline constexpr std::uint8_t kBoolTag = 2;
inline constexpr std::uint8_t kStrTag = 3;

// A stage reference names either one of the stage's inputs or an earlier member.
inline constexpr std::uint8_t kInputRefTag = 0;
inline constexpr std::uint8_t kMemberRefTag = 1;

static_assert(static_cast<std::uint8_t>(NodeKind::Source) == kSourceTag &&
              static_cast<std::uint8_t>(NodeKind::Op) == kOpTag &&
              static_cast<std::uint8_t>(NodeKind::Reduction) == kReductionTag &&
              static_cast<std::uint8_t>(NodeKind::External) == kExternalTag &&
              static_cast<std::uint8_t>(NodeKind::Stage) == kStageTag &&
              static_cast<std::uint8_t>(NodeKind::Exchange) == kExchangeTag && kNodeKindCount == kNodeTagCount);
static_assert(static_cast<std::uint8_t>(ValueKind::Int) == kIntTag &&
              static_cast<std::uint8_t>(ValueKind::Float) == kFloatTag &&
              static_cast<std::uint8_t>(ValueKind::Bool) == kBoolTag &&
              static_cast<std::uint8_t>(ValueKind::Str) == kStrTag);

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
