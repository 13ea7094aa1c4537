// The rewrite engine of the reduction: equality saturation with the
// commutation rules of eight binary operations and four scalar identities,
// on an e-graph whose operator symbols are whole operation keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "optimizer/egraph/rewrite.hpp"
#include "optimizer/egraph/runner.hpp"
#include "optimizer/engine/rewrite_engine.hpp"
#include "optimizer/interrupt.hpp"

namespace zorbant {

// What a run did, for tests and benchmarks; the reduction never looks at it.
struct SaturationRun {
  KeyedGraph graph;
  egraph::RunReport report;
  std::chrono::nanoseconds insert_time{0};    // building the e-graph
  std::chrono::nanoseconds readback_time{0};  // building the result from the classes
  // The processor time of the calling thread in the saturation run, which
  // on a busy machine stays what the work costs while elapsed time grows.
  std::chrono::nanoseconds saturation_cpu{0};
};

class SaturationEngine final : public RewriteEngine {
 public:
  // Compiles the twelve rules: "commute-{name}" for add, mul, and, or, eq,
  // ne, maximum, minimum, then "identity-0" to "identity-3". `interrupt`,
  // when given, is polled throughout every run.
  explicit SaturationEngine(Interrupt* interrupt = nullptr);

  // One node per equality class, the first of each class in input order.
  KeyedGraph run(const KeyedGraph& graph) const override;
  // The same, with the run's stop reason, iterations and e-graph size.
  SaturationRun run_with_stats(const KeyedGraph& graph) const;
  // The same over symbols, without a detour through records; the answer
  // says whether it is congruence-closed.
  SymbolGraph run_symbols(SymbolGraph&& graph, KeySymbols& symbols) const override;
  // The e-graph takes the inputs over as its child lists, which the copies
  // the rules add grow by at most a quarter.
  std::uint64_t input_room(std::uint64_t input_slots) const noexcept override;

  const std::vector<egraph::Rewrite>& rules() const noexcept { return rules_; }
  std::uint64_t iteration_limit() const noexcept { return iteration_limit_; }

 private:
  // The run itself; `stats`, when given, receives the run's figures.
  SymbolGraph run_flat(SymbolGraph graph, const KeySymbols& symbols, SaturationRun* stats) const;

  std::vector<egraph::Rewrite> rules_;
  std::uint64_t iteration_limit_ = 12;
  Interrupt* interrupt_;
};

}  // namespace zorbant
