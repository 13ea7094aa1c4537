// What one run of the reduction pipeline did with each node it was given,
// for the lineage of a reduction: where every node went, and which nodes
// the rewrite rules could have merged.
//
// The pipeline fills a record only when it is handed one; without one it
// does nothing more than it always did. Every table is indexed by a
// position of the phase that produced it, so the lineage composes them:
// node id -> reachable position -> canonical position -> emitted node
// (and member) -> reduced store id.
#pragma once

#include <cstdint>
#include <vector>

namespace zorbant {

struct PipelineRecord {
  // Asked for by the caller: also keep what explanations need (the symbol
  // of every reachable node and what each symbol means to the rules).
  bool want_symbols = false;

  // By node id, one bit each: reached from the outputs. Bit id % 64 of
  // word id / 64.
  std::vector<std::uint64_t> reached_bits;
  // By reachable position (reached ids in ascending order): the canonical
  // position its class ended in.
  std::vector<std::uint32_t> canonical_of;
  // By canonical position: the node emitted for it, and its member index
  // in that Stage node (kNoMember for a boundary node, emitted as itself).
  std::vector<std::uint32_t> emitted_of;
  std::vector<std::uint32_t> member_of;
  // By emitted position: its id in the reduced store. Empty when every
  // emitted node got its own position as id, which is the common case.
  std::vector<std::uint32_t> reduced_id_of;

  // With `want_symbols`: by reachable position, the symbol the engine saw
  // (one per distinct content), and by symbol, what the rules make of it.
  std::vector<std::uint32_t> symbol_of;
  std::vector<std::uint8_t> symbol_rule;

  static constexpr std::uint32_t kNoMember = 0xFFFFFFFFu;
  // `symbol_rule` values: no rule applies, a commutation rule (index
  // kCommuteBase + i for the i-th commutative name, for a node of two
  // inputs), an identity rule (kIdentityBase + i for the i-th identity
  // key, for a node of one input).
  static constexpr std::uint8_t kNoRule = 0xFF;
  static constexpr std::uint8_t kCommuteBase = 0;
  static constexpr std::uint8_t kIdentityBase = 8;
};

}  // namespace zorbant
