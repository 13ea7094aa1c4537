// Fuzz target: the blob reader on arbitrary bytes, with the round trip
// checked for every input that decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = zorbant::decode_blob(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    // Refusals carry a message; building it must not fail either.
    (void)decoded.error().message();
    return 0;
  }
  zorbant::fuzz::check_round_trip(**decoded);
  return 0;
}
