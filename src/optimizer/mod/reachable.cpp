#include "optimizer/mod/reachable.hpp"

#include <algorithm>
#include <string>

#include "base/errors.hpp"
#include "base/ids.hpp"

namespace zorbant {
namespace {

// An explicit stack, so that deep graphs cannot exhaust the call stack. It
// serves graphs that break the order of inputs, and gives their failures.
template <class Nodes>
std::vector<bool> reached_by_search(const Nodes& nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  const std::uint64_t n = nodes.size();
  std::vector<bool> visited(n, false);
  std::vector<NodeId> stack(outputs.begin(), outputs.end());
  while (!stack.empty()) {
    poll_interrupt(interrupt);
    const NodeId id = stack.back();
    stack.pop_back();
    if (id >= n) internal_failure("reduction reaches only nodes of the graph, not id " + std::to_string(id));
    if (visited[id]) continue;
    visited[id] = true;
    for (const auto x : nodes[id].inputs()) {
      if (x >= n || !visited[x]) stack.push_back(x);
    }
  }
  for (NodeId id = 0; id < n; ++id) {
    for (const auto x : nodes[id].inputs()) {
      if (visited[id] && x >= id) {
        internal_failure("node " + std::to_string(id) + " uses only earlier nodes, not " + std::to_string(x));
      }
    }
  }
  return visited;
}

// Whether the first `n` bits are all set.
bool every_bit_set(std::span<const std::uint64_t> bits, std::uint64_t n) noexcept {
  const std::uint64_t full = n / 64;
  for (std::uint64_t w = 0; w < full; ++w) {
    if (bits[w] != ~std::uint64_t{0}) return false;
  }
  const std::uint64_t rest = n % 64;
  return rest == 0 || bits[full] == (std::uint64_t{1} << rest) - 1;
}

// Every input names an earlier node, so one walk down from the largest
// output meets each node after all of its users: a node is reached when a
// reached user has marked it by then. The walk reads the table in memory
// order, where a search would jump to each input. A graph that breaks the
// order is searched instead, which also reports it.
template <class Nodes>
Reachable reachable_in_order(const Nodes& nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  const std::uint64_t n = nodes.size();
  ensure(n < kMax32, "a reduced graph has fewer than 2^32 nodes");
  Reachable reached;
  reached.bits.assign((n + 63) / 64, 0);
  const auto mark = [&](std::uint64_t id) { reached.bits[id >> 6] |= std::uint64_t{1} << (id & 63); };
  bool ordered = true;
  std::uint64_t top = 0;
  for (const NodeId o : outputs) {
    if (o >= n) {
      ordered = false;
      break;
    }
    mark(o);
    top = std::max<std::uint64_t>(top, o + 1);
  }
  // Counts reached node `id` and its inputs, reaching them too when
  // `mark_inputs`; false when an input is not earlier than its user.
  const auto visit = [&](std::uint64_t id, bool mark_inputs) {
    const auto inputs = nodes[id].inputs();
    ++reached.count;
    reached.input_slots += inputs.size();
    for (const auto x : inputs) {
      if (x >= id) return false;
      if (mark_inputs) mark(x);
    }
    return true;
  };
  if (ordered && every_bit_set(reached.bits, n)) {
    // Every id is an output (a whole graph reduced against every id): there
    // is nothing to search, only inputs to count and their order to check,
    // front to back.
    for (std::uint64_t id = 0; ordered && id < n; ++id) {
      poll_interrupt(interrupt);
      ordered = visit(id, false);
    }
    top = 0;  // walked already
  }
  for (std::uint64_t w = (top + 63) / 64; ordered && w-- > 0;) {
    // Bits below the one taken may be set while this word is worked on.
    std::uint64_t pending = ~std::uint64_t{0};
    for (std::uint64_t word; ordered && (word = reached.bits[w] & pending) != 0;) {
      poll_interrupt(interrupt);
      const unsigned b = 63 - static_cast<unsigned>(std::countl_zero(word));
      pending = (std::uint64_t{1} << b) - 1;
      ordered = visit(w * 64 + b, true);
    }
  }
  if (!ordered) {
    const std::vector<bool> visited = reached_by_search(nodes, outputs, interrupt);
    std::fill(reached.bits.begin(), reached.bits.end(), 0);
    reached.count = 0;
    reached.input_slots = 0;
    for (NodeId id = 0; id < n; ++id) {
      if (!visited[id]) continue;
      mark(id);
      ++reached.count;
      reached.input_slots += nodes[id].inputs().size();
    }
  }

  reached.below.resize(reached.bits.size());
  std::uint32_t running = 0;
  for (std::uint64_t w = 0; w < reached.bits.size(); ++w) {
    reached.below[w] = running;
    running += Reachable::ones(reached.bits[w]);
  }
  reached.outputs.reserve(outputs.size());
  for (const NodeId o : outputs) reached.outputs.push_back(reached.position(o));
  return reached;
}

}  // namespace

Reachable reachable_in_id_order(std::span<const Node> nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  return reachable_in_order(nodes, outputs, interrupt);
}

Reachable reachable_in_id_order(const TableView& nodes, std::span<const NodeId> outputs, Interrupt* interrupt) {
  return reachable_in_order(nodes, outputs, interrupt);
}

}  // namespace zorbant
