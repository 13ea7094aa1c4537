// Byte-level vocabulary shared by the blob writer and reader: the magic,
// field widths, and little-endian loads and stores that compile to plain
// moves on little-endian hosts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zorbant::blob {

inline constexpr char kMagic[4] = {'Z', 'I', 'R', '1'};
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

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
