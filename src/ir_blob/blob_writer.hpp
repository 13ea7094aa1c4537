// The writer of the durable form: a node list and an output list to the
// canonical, little-endian, unpadded blob bytes (magic "ZIR1").
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "ir_blob/blob_error.hpp"
#include "store/errors.hpp"
#include "store/node.hpp"
#include "store/node_table.hpp"

namespace zorbant {

// The exact size of the blob of `nodes` (in id order) and `outputs`, or
// `BlobTooLarge` for the first count, length or stage reference index (in
// writing order) that does not fit its 32-bit field.
// Each function takes owning nodes or a view of a table.
Expected<std::size_t, BlobTooLarge> blob_size(std::span<const Node> nodes, std::span<const NodeId> outputs);
Expected<std::size_t, BlobTooLarge> blob_size(const TableView& nodes, std::span<const NodeId> outputs);

// Writes the blob into `out`, which must hold exactly `blob_size` bytes of
// the same lists (anything else is an internal failure). Every field has
// then been checked to fit, so writing cannot fail.
void write_blob(std::span<const Node> nodes, std::span<const NodeId> outputs, std::span<char> out);
void write_blob(const TableView& nodes, std::span<const NodeId> outputs, std::span<char> out);

// The blob bytes. The output ids are written as given, in order and with
// repetitions; they are not checked against the node list. The result is a
// pure function of the two lists. Fails only with `BlobTooLarge`.
Expected<std::string, BlobTooLarge> encode_blob(std::span<const Node> nodes, std::span<const NodeId> outputs);
Expected<std::string, BlobTooLarge> encode_blob(const TableView& nodes, std::span<const NodeId> outputs);

}  // namespace zorbant
