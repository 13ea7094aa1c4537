#include "optimizer/mod/store_sink.hpp"

#include "base/errors.hpp"
#include "store/errors.hpp"

namespace zorbant {

void StoreSink::boundary(std::uint64_t i, std::span<const std::uint32_t> inputs) {
  ids_.assign(inputs.begin(), inputs.end());
  const NodeRef& content = boundary_contents_[canonical_.symbol[i]];
  // Its texts are mapped to the new store's once each, not looked up per node.
  placed(store_.append_encoded(ids_, [&](NodeTable& table, NodeTable::Encoded& out) {
    return encode_from(table, *content.table(), content.position(), ids_, texts_, out);
  }));
}

void StoreSink::stage(std::span<const std::uint32_t> inputs, std::span<const std::uint32_t> member_symbols,
                      std::span<const std::uint32_t> ref_begin, std::span<const StageRef> refs) {
  keys_.clear();
  for (const std::uint32_t s : member_symbols) {
    std::uint32_t& text = text_of_symbol_[s];
    if (text == kNone) {
      auto id = store_.intern_text(symbols_.text(s));
      if (!id) internal_failure("a reduced graph fits a table: " + id.error().message());
      text = *id;
    }
    keys_.push_back(text);
  }
  placed(store_.append_stage(inputs, keys_, ref_begin, refs));
}

void StoreSink::placed(const Expected<NodeId, InternError>& id) {
  if (!id.has_value()) {
    // A reduced graph is never larger than the one it came from.
    ensure(!id.error().full, "a reduced graph fits a table: " + id.error().message());
    internal_failure("reduced graph references only earlier nodes: " + id.error().message());
  }
  ensure(*id == next_, "an emitted node is new in the reduced store");
  ++next_;
}

}  // namespace zorbant
