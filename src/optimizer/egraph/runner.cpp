#include "optimizer/egraph/runner.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zorbant::egraph {

std::string_view to_string(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::Saturated: return "saturated";
    case StopReason::IterationLimit: return "iteration limit";
    case StopReason::NodeLimit: return "node limit";
    case StopReason::TimeLimit: return "time limit";
  }
  return "unknown";
}

namespace {

// x * 2^k, saturating instead of wrapping around.
std::uint64_t scaled(std::uint64_t x, std::uint64_t k) noexcept {
  if (x == 0) return 0;
  if (k >= 64 || x > (UINT64_MAX >> k)) return UINT64_MAX;
  return x << k;
}

struct Schedule {
  std::uint64_t times_suspended = 0;
  std::uint64_t suspended_until = 0;  // first iteration in which it is searched again
};

}  // namespace

RunReport Runner::run(EGraph& graph, std::span<const Rewrite> rules) const {
  using Clock = std::chrono::steady_clock;
  RunReport report;
  graph.rebuild();

  std::vector<BoundRewrite> bound;
  bound.reserve(rules.size());
  std::vector<SymbolId> roots;
  for (const Rewrite& rule : rules) {
    bound.emplace_back(rule, graph);
    roots.push_back(bound.back().root_symbol());
  }
  graph.watch_symbols(roots);
  std::vector<Schedule> schedule(rules.size());
  std::vector<Matches> matches(rules.size());

  const Clock::time_point start = Clock::now();
  const auto limit_reached = [&]() -> std::optional<StopReason> {
    if (graph.node_count() > limits_.node_limit) return StopReason::NodeLimit;
    if (Clock::now() - start > limits_.time_limit) return StopReason::TimeLimit;
    return std::nullopt;
  };

  for (std::uint64_t it = 0;; ++it) {
    graph.poll_interrupt();
    if (it >= limits_.iteration_limit) {
      report.stop = StopReason::IterationLimit;
      break;
    }
    std::optional<StopReason> stop = limit_reached();
    if (stop) {
      report.stop = *stop;
      break;
    }

    IterationReport step;
    step.rules.resize(rules.size());
    const std::uint64_t merges_before = graph.merge_count();

    // Search every rule against the e-graph as it stands now.
    const Clock::time_point search_start = Clock::now();
    bool first = true;
    for (std::size_t r = 0; r < rules.size() && !stop; ++r) {
      matches[r].clear();
      if (schedule[r].suspended_until > it) continue;
      if (!first && (stop = limit_reached())) break;
      first = false;
      const std::size_t threshold = scaled(backoff_.match_limit, schedule[r].times_suspended);
      const std::size_t found = bound[r].search(graph, threshold, matches[r]);
      step.rules[r].searched = true;
      step.rules[r].matches = found;
      if (found > threshold) {
        const std::uint64_t ban = scaled(backoff_.ban_length, schedule[r].times_suspended);
        schedule[r].suspended_until = ban > UINT64_MAX - it ? UINT64_MAX : it + ban;
        ++schedule[r].times_suspended;
        step.rules[r].suspended = true;
        matches[r].clear();
      }
    }

    // Apply them all; a limit reached while searching skips this.
    const Clock::time_point apply_start = Clock::now();
    first = true;
    for (std::size_t r = 0; r < rules.size() && !stop; ++r) {
      if (!step.rules[r].searched || step.rules[r].suspended) continue;
      if (!first && (stop = limit_reached())) break;
      first = false;
      step.rules[r].merges = bound[r].apply(graph, matches[r]);
      step.rules[r].applied = true;
    }

    const Clock::time_point rebuild_start = Clock::now();
    graph.rebuild();
    const Clock::time_point rebuild_end = Clock::now();
    step.search_time = apply_start - search_start;
    step.apply_time = rebuild_start - apply_start;
    step.rebuild_time = rebuild_end - rebuild_start;
    step.merges = graph.merge_count() - merges_before;
    step.nodes = graph.node_count();
    step.classes = graph.class_count();
    report.history.push_back(std::move(step));
    report.iterations = it + 1;
    if (stop) {
      report.stop = *stop;
      break;
    }
    if (report.history.back().merges != 0) continue;

    // Nothing merged: done, unless some rule sat this iteration out.
    std::uint64_t earliest = UINT64_MAX;
    for (const Schedule& s : schedule) {
      if (s.suspended_until > it) earliest = std::min(earliest, s.suspended_until);
    }
    if (earliest == UINT64_MAX) {
      report.stop = StopReason::Saturated;
      break;
    }
    const std::uint64_t shift = earliest - (it + 1);
    for (Schedule& s : schedule) {
      if (s.suspended_until > it) s.suspended_until -= shift;
    }
  }

  report.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  report.nodes = graph.node_count();
  report.classes = graph.class_count();
  return report;
}

}  // namespace zorbant::egraph
