// The two ways the durable form can refuse: a byte string that is not a
// well-formed blob (`BlobError`, from the reader) and a store that the
// format's 32-bit fields cannot hold (`BlobTooLarge`, from the writer).
#pragma once

#include <cstdint>
#include <string>

namespace zorbant {

enum class BlobErrorKind : std::uint8_t { BadMagic, Truncated, InvalidTag, InvalidUtf8, NodeRefOutOfRange };

// Where an unknown tag byte was met; names the tag in the message.
enum class TagContext : std::uint8_t { Node, Param, StageRef };

struct BlobError {
  BlobErrorKind kind;
  TagContext context = TagContext::Node;  // InvalidTag only
  std::uint64_t number = 0;               // the tag byte, or the offending reference

  static BlobError bad_magic() { return {BlobErrorKind::BadMagic}; }
  static BlobError truncated() { return {BlobErrorKind::Truncated}; }
  static BlobError invalid_tag(TagContext where, std::uint8_t tag) {
    return {BlobErrorKind::InvalidTag, where, tag};
  }
  static BlobError invalid_utf8() { return {BlobErrorKind::InvalidUtf8}; }
  static BlobError node_ref_out_of_range(std::uint64_t ref) {
    return {BlobErrorKind::NodeRefOutOfRange, TagContext::Node, ref};
  }

  std::string message() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;
};

// A count, length or stage reference index above 2^32 - 1. Writing it
// truncated would silently corrupt the durable form, so the writer refuses.
struct BlobTooLarge {
  std::string field;  // what does not fit, e.g. "the input count of node 7"
  std::uint64_t value;

  std::string message() const;
  friend bool operator==(const BlobTooLarge&, const BlobTooLarge&) = default;
};

}  // namespace zorbant
