/*
 * Builds the text of both refusals from their stored fields, so a number is formatted only when a
 * message is asked for.
 */
#include "ir_blob/blob_error.hpp"

namespace zorbant {

std::string BlobError::message() const {
  switch (kind) {
    case BlobErrorKind::BadMagic:
      return "not a zorbant IR blob (bad magic/version)";
    case BlobErrorKind::Truncated:
      return "truncated zorbant IR blob";
    case BlobErrorKind::InvalidTag: {
      // `StageRef` takes the last branch, as would any context added later; `Param` with number 9
      // gives "invalid param tag 9".
      const char* word = context == TagContext::Node    ? "node"
                         : context == TagContext::Param ? "param"
                                                        : "stage-ref";
      return std::string("invalid ") + word + " tag " + std::to_string(number);
    }
    case BlobErrorKind::InvalidUtf8:
      return "invalid utf-8 in zorbant IR blob";
    case BlobErrorKind::NodeRefOutOfRange:
      return "node reference " + std::to_string(number) + " out of range";
  }
  // Reached only if `kind` holds none of the named enumerators, since every case returns.
  return "malformed zorbant IR blob";
}

std::string BlobTooLarge::message() const {
  return "cannot write a zorbant IR blob: " + field + " is " + std::to_string(value) +
         ", more than the format's 32-bit limit of 4294967295";
}

}  // namespace zorbant
