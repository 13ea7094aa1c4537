// The store side of the durable form: which nodes and outputs of a live
// store go into its blob, and how the store lock is held while writing it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ir_blob/blob_error.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace zorbant {

// An output id that names no node, or a store the format cannot hold.
// Both are refusals of the caller's request, never partial blobs.
using SerializeError = std::variant<BadNodeId, BlobTooLarge>;
std::string message(const SerializeError& error);

// Gives `size` writable bytes that the blob is written into, or throws.
// Called without the store lock held, so it may allocate a Python object.
using BlobAllocator = std::function<std::span<char>(std::size_t size)>;

// The blob of `store`, written into the memory `allocate` hands out. Without
// `outputs`, its output list is the store's marks; with `outputs`, exactly
// that list (order and repetitions kept), checked first against the node
// count so that a bad id fails before anything is allocated or written.
//
// The store lock is held once, to take the node count and the marks; the
// nodes below that count never change, so they are sized and written in
// place without it, and `allocate` runs without it too. Nodes added in the
// meantime are not part of the blob.
Expected<Ok, SerializeError> serialize_store_into(const Store& store, const std::optional<std::vector<NodeId>>& outputs,
                                                  const BlobAllocator& allocate);

// The same, into a new string.
Expected<std::string, SerializeError> serialize_store(const Store& store,
                                                      const std::optional<std::vector<NodeId>>& outputs);

}  // namespace zorbant
