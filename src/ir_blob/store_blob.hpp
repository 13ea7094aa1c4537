// The store side of the durable form: which nodes and outputs of a live
// store go into its blob, and how the store lock is held while taking them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ir_blob/blob_error.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace zorbant {

// An output id that names no node, or a store the format cannot hold.
// Both are refusals of the caller's request, never partial blobs.
using SerializeError = std::variant<BadNodeId, BlobTooLarge>;
std::string message(const SerializeError& error);

// The blob of `store`. Without `outputs`, its output list is the store's
// marks; with `outputs`, exactly that list (order and repetitions kept),
// checked first against the node count so that a bad id fails before
// anything is copied or written. The lock is held only while copying; the
// encoding works on the copy, which is safe because a store only grows.
Expected<std::string, SerializeError> serialize_store(const Store& store,
                                                      const std::optional<std::vector<NodeId>>& outputs);

}  // namespace zorbant
