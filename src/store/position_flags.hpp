// Membership of positions as one flag per position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/errors.hpp"

namespace zorbant {

// Flag i is set when i occurs in `positions`. Built in one pass, so asking
// whether a node is an output costs the same for one mark or a million, and
// walking nodes in order reads the flags sequentially. Every position must
// be below `count`; one that is not is an internal failure named by `what`.
inline std::vector<bool> position_flags(std::span<const std::uint64_t> positions, std::size_t count,
                                        std::string_view what) {
  std::vector<bool> flags(count, false);
  for (const std::uint64_t p : positions) {
    if (p >= count) {
      internal_failure(std::string(what) + " " + std::to_string(p) + " is beyond the " + std::to_string(count) +
                       " nodes");
    }
    flags[p] = true;
  }
  return flags;
}

}  // namespace zorbant
