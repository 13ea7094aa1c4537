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

// The rules bound to one e-graph, with each one's back-off schedule and the
// matches of the iteration under way.
//
// A rule whose matches are single e-nodes is searched incrementally. Once
// it has been applied, the instance of its right side for every e-node it
// matched sits in that e-node's class, and merges only keep it there; so
// applying the match of such an e-node again adds nothing and merges
// nothing, however the e-graph changed since. Only e-nodes added after its
// last application can give a match that does anything, and those are the
// tail of the symbol's list, which is in order of addition. How many matches
// a full search would count, which the back-off needs, is the number of live
// e-nodes with the root symbol and arity, which the e-graph keeps. Skipping
// the matches that do nothing leaves every merge, e-node and id as a full
// search gives them, at a cost that follows what changed.
struct BoundRules {
  std::vector<BoundRewrite> bound;
  std::vector<Schedule> schedule;
  std::vector<Matches> matches;
  // Per rule, for rules matching single e-nodes: the length of the root
  // symbol's list when the rule was last applied (the candidates before it
  // are done), and when it was searched in the iteration under way.
  std::vector<std::size_t> applied_upto;
  std::vector<std::size_t> searched_upto;
  bool incremental = true;

  bool is_incremental(std::size_t r) const noexcept { return incremental && bound[r].matches_one_enode(); }
};

// What a full search would return: the matches found, limit + 1 at most.
// For a rule matching single e-nodes only the e-nodes added since its last
// application are tried, and none at all when the count alone says the
// rule is past its limit.
std::size_t search_rule(const EGraph& graph, BoundRules& rules, std::size_t r, std::size_t limit) {
  const BoundRewrite& rule = rules.bound[r];
  if (!rules.is_incremental(r)) return rule.search(graph, limit, rules.matches[r]);
  const std::size_t live = graph.live_with_symbol(rule.root_symbol(), rule.root_arity());
  if (live > limit) return limit + 1;
  rules.searched_upto[r] = graph.nodes_with_symbol(rule.root_symbol()).size();
  rule.search(graph, limit, rules.matches[r], rules.applied_upto[r]);
  return live;
}

// Searches every rule that is not sitting out against the e-graph as it
// stands now. A rule that finds more than its threshold is suspended for a
// ban that doubles each time, and its matches are dropped. Returns the limit
// that cut the search short, if one did.
template <class LimitCheck>
std::optional<StopReason> search_rules(EGraph& graph, BoundRules& rules, std::uint64_t it, const Backoff& backoff,
                                       IterationReport& step, const LimitCheck& limit_reached) {
  bool first = true;
  for (std::size_t r = 0; r < rules.bound.size(); ++r) {
    Schedule& schedule = rules.schedule[r];
    rules.matches[r].clear();
    if (schedule.suspended_until > it) continue;
    if (!first) {
      if (std::optional<StopReason> stop = limit_reached()) return stop;
    }
    first = false;
    const std::size_t threshold = scaled(backoff.match_limit, schedule.times_suspended);
    const std::size_t found = search_rule(graph, rules, r, threshold);
    step.rules[r].searched = true;
    step.rules[r].matches = found;
    if (found > threshold) {
      const std::uint64_t ban = scaled(backoff.ban_length, schedule.times_suspended);
      schedule.suspended_until = ban > UINT64_MAX - it ? UINT64_MAX : it + ban;
      ++schedule.times_suspended;
      step.rules[r].suspended = true;
      rules.matches[r].clear();
    }
  }
  return std::nullopt;
}

// Applies the matches of every rule searched and not suspended. Returns the
// limit that cut the application short, if one did.
template <class LimitCheck>
std::optional<StopReason> apply_rules(EGraph& graph, BoundRules& rules, IterationReport& step,
                                      const LimitCheck& limit_reached) {
  bool first = true;
  for (std::size_t r = 0; r < rules.bound.size(); ++r) {
    if (!step.rules[r].searched || step.rules[r].suspended) continue;
    if (!first) {
      if (std::optional<StopReason> stop = limit_reached()) return stop;
    }
    first = false;
    const BoundRewrite& rule = rules.bound[r];
    // The matches a search skipped do nothing only while no class they use
    // has been absorbed, that is up to the first merge since the rebuild:
    // they come first in the order of application, so an e-graph still
    // clean here keeps them idle. Otherwise they are applied as ever.
    const bool single = rules.is_incremental(r);
    if (single && rules.applied_upto[r] != 0 && !graph.is_clean() && !rule.reapplying_is_idle()) {
      rule.prepend_earlier_matches(graph, rules.applied_upto[r], rules.matches[r]);
    }
    const std::size_t listed = single ? graph.nodes_with_symbol(rule.root_symbol()).size() : 0;
    step.rules[r].merges = rule.apply(graph, rules.matches[r]);
    step.rules[r].applied = true;
    rules.applied_upto[r] = rules.searched_upto[r];
    // What a rule that undoes itself just added is done too, unless another
    // rule added e-nodes of its symbol in between.
    if (single && listed == rules.searched_upto[r] && rule.undoes_itself()) {
      rules.applied_upto[r] = graph.nodes_with_symbol(rule.root_symbol()).size();
    }
  }
  return std::nullopt;
}

// After an iteration `it` without merges: brings the earliest suspended rule
// forward to the next iteration, keeping the others' bans relative to it.
// False when no rule is suspended, which means the graph is saturated.
bool wake_earliest(std::vector<Schedule>& schedule, std::uint64_t it) {
  std::uint64_t earliest = UINT64_MAX;
  for (const Schedule& s : schedule) {
    if (s.suspended_until > it) earliest = std::min(earliest, s.suspended_until);
  }
  if (earliest == UINT64_MAX) return false;
  const std::uint64_t shift = earliest - (it + 1);
  for (Schedule& s : schedule) {
    if (s.suspended_until > it) s.suspended_until -= shift;
  }
  return true;
}

}  // namespace

RunReport Runner::run(EGraph& graph, std::span<const Rewrite> rules) const {
  using Clock = std::chrono::steady_clock;
  RunReport report;
  graph.rebuild();

  BoundRules bound;
  bound.bound.reserve(rules.size());
  std::vector<SymbolId> roots;
  for (const Rewrite& rule : rules) {
    bound.bound.emplace_back(rule, graph);
    roots.push_back(bound.bound.back().root_symbol());
  }
  graph.watch_symbols(roots);
  bound.schedule.resize(rules.size());
  bound.matches.resize(rules.size());
  bound.applied_upto.resize(rules.size(), 0);
  bound.searched_upto.resize(rules.size(), 0);
  bound.incremental = matching_ == Matching::Incremental;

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

    const Clock::time_point search_start = Clock::now();
    stop = search_rules(graph, bound, it, backoff_, step, limit_reached);
    // A limit reached while searching skips applying.
    const Clock::time_point apply_start = Clock::now();
    if (!stop) stop = apply_rules(graph, bound, step, limit_reached);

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
    // Nothing merged: done, unless some rule sat this iteration out.
    if (report.history.back().merges == 0 && !wake_earliest(bound.schedule, it)) {
      report.stop = StopReason::Saturated;
      break;
    }
  }

  report.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  report.nodes = graph.node_count();
  report.classes = graph.class_count();
  return report;
}

}  // namespace zorbant::egraph
