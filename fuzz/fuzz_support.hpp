// What both fuzz targets share: a finding aborts with a short reason, so
// libFuzzer records the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ir_blob/blob.hpp"
#include "store/store.hpp"

namespace zorbant::fuzz {

[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) finding(what);
}

// The blob of a whole store with its marks.
inline std::string blob_of(const Store& store) {
  const Snapshot s = store.snapshot();
  auto bytes = encode_blob(s.nodes, s.outputs);
  // A decoded store came from 32-bit fields, so it always fits them.
  require(bytes.has_value(), "a decoded store re-encodes");
  return std::move(*bytes);
}

// Every blob that decodes re-encodes to bytes that decode to the same nodes
// and marks, and those bytes are a fixed point of the round trip.
inline void check_round_trip(const Store& store) {
  const std::string bytes = blob_of(store);
  auto again = decode_blob(std::string_view(bytes));
  require(again.has_value(), "re-encoded bytes decode");
  require((*again)->nodes() == store.nodes(), "the round trip keeps the nodes");
  require((*again)->outputs() == store.outputs(), "the round trip keeps the marks");
  require(blob_of(**again) == bytes, "re-encoding is a fixed point");
}

}  // namespace zorbant::fuzz
