// The reader of the durable form: blob bytes to a new store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ir_blob/blob_error.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace zorbant {

// Rebuilds a store from blob bytes. Nodes and outputs go through the
// store's own intern and mark_output (under one holding of the new store's
// lock), exactly as if added one by one, so
// a blob written from a store gives back the same ids. Checks run in reading
// order, so of several faults the first in byte order is the one reported.
// Bytes after the output list are ignored. Counts read from the blob never
// make the reader reserve more than the remaining bytes could hold.
Expected<std::unique_ptr<Store>, BlobError> decode_blob(std::string_view bytes);
Expected<std::unique_ptr<Store>, BlobError> decode_blob(std::span<const std::uint8_t> bytes);

}  // namespace zorbant
