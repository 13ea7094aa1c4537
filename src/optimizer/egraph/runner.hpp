// Equality saturation: applies a list of rules to an e-graph, iteration by
// iteration, until nothing changes or a limit is reached.
//
// One iteration searches every rule that is not suspended, in order,
// against the e-graph as it stands when the iteration starts, then applies
// all matches, then rebuilds (restores congruence). The limits are checked
// at the start of every iteration and again between rules; the rebuild
// runs at the end of every iteration, the one a limit stops included, so
// the e-graph is always left congruent.
//
// Back-off: a rule whose matches in one iteration number more than
// match_limit * 2^k, where k counts its earlier suspensions, is not applied
// in that iteration and is not searched again for ban_length * 2^k
// iterations. A rule that explodes therefore cannot starve the others, and
// still gets its turn with a doubled budget. When an iteration merges
// nothing while a rule is suspended, every suspension is shortened by the
// same amount so that the earliest ends with the next iteration: waiting
// would change nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "optimizer/egraph/egraph.hpp"
#include "optimizer/egraph/rewrite.hpp"

namespace zorbant::egraph {

enum class StopReason : std::uint8_t { Saturated, IterationLimit, NodeLimit, TimeLimit };
std::string_view to_string(StopReason reason) noexcept;

struct RunLimits {
  std::uint64_t iteration_limit = 12;
  // The run stops once the e-graph holds more e-nodes than this (counted
  // as EGraph::node_count counts them).
  std::size_t node_limit = 1'000'000;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(5);
};

struct Backoff {
  std::size_t match_limit = 1000;
  std::uint64_t ban_length = 5;
};

// What happened to one rule in one iteration.
struct RuleStep {
  bool searched = false;
  std::size_t matches = 0;  // as far as counted: a search stops past the threshold
  bool applied = false;
  bool suspended = false;  // suspended by this iteration's search
  std::size_t merges = 0;  // merges made by applying it (congruence not included)
};

struct IterationReport {
  std::vector<RuleStep> rules;
  std::uint64_t merges = 0;  // every merge of the iteration, congruence included
  std::size_t nodes = 0;     // e-graph size at the end of the iteration
  std::size_t classes = 0;
  // Where the iteration's time went.
  std::chrono::nanoseconds search_time{0};
  std::chrono::nanoseconds apply_time{0};
  std::chrono::nanoseconds rebuild_time{0};
};

struct RunReport {
  StopReason stop = StopReason::Saturated;
  std::uint64_t iterations = 0;
  std::size_t nodes = 0;
  std::size_t classes = 0;
  std::chrono::nanoseconds elapsed{0};
  std::vector<IterationReport> history;
};

// How rules that match single e-nodes are searched: only against the
// e-nodes that can still make a difference, or every time against all of
// them. Both give the same run, merge for merge; the full search is there
// to show it.
enum class Matching : std::uint8_t { Incremental, Full };

class Runner {
 public:
  explicit Runner(RunLimits limits = {}, Backoff backoff = {}, Matching matching = Matching::Incremental)
      : limits_(limits), backoff_(backoff), matching_(matching) {}

  RunReport run(EGraph& graph, std::span<const Rewrite> rules) const;

 private:
  RunLimits limits_;
  Backoff backoff_;
  Matching matching_;
};

}  // namespace zorbant::egraph
