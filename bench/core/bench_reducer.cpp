// The incremental reducer in the core alone: a 1,000,000-node store grown
// 1,000 nodes at a time with a step after each batch, the per-node step cost
// near several sizes (medians of the steps around each size), then finalize
// against the one-shot pipeline on the same nodes.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/incremental/reducer_state.hpp"
#include "optimizer/mod/pipeline.hpp"
#include "store/store.hpp"

using namespace zorbant;
using zorbant::bench::median;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process: on a machine shared with other work it
// moves far less than elapsed time.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Recent values feed mostly fresh operations, with the redundancy folding
// removes: scalar identities, operands in the other order, repeats.
class Tracer {
 public:
  explicit Tracer(Store& store) : store_(store) {}

  void add_one() {
    const double roll = unit_(rng_);
    if (roll < 0.02 || recent_.size() < 2) {
      push(*store_.intern(Node::source("in" + std::to_string(recent_.size()), {})));
      return;
    }
    const NodeId a = pick(), b = pick();
    const auto scalar = [](double v, const char* side) {
      return ParamMap{{"scalar", ParamValue::floating(v)}, {"side", ParamValue::text(side)}};
    };
    if (roll < 0.15) {
      push(*store_.intern(Node::op("add", scalar(0.0, "r"), {a})));
    } else if (roll < 0.25) {
      push(*store_.intern(Node::op("mul", scalar(1.0, "l"), {a})));
    } else if (roll < 0.45) {
      const char* name = kCommutative[rng_() % 3];
      store_.intern(Node::op(name, {}, {a, b}));
      push(*store_.intern(Node::op(name, {}, {b, a})));
    } else if (roll < 0.55) {
      push(*store_.intern(Node::reduction("sum", {{"axis", ParamValue::integer(static_cast<std::int64_t>(rng_() % 3))}}, {a})));
    } else {
      const char* name = kUnary[rng_() % 4];
      push(*store_.intern(roll < 0.8 ? Node::op(name, {}, {a, b}) : Node::op(name, {}, {a})));
    }
  }

  std::vector<NodeId> last(std::size_t n) const {
    return {recent_.end() - static_cast<std::ptrdiff_t>(std::min(n, recent_.size())), recent_.end()};
  }

 private:
  static constexpr const char* kCommutative[] = {"add", "mul", "maximum"};
  static constexpr const char* kUnary[] = {"relu", "neg", "exp", "sub"};

  NodeId pick() { return recent_[recent_.size() - 1 - rng_() % std::min<std::size_t>(64, recent_.size())]; }
  void push(NodeId id) { recent_.push_back(id); }

  Store& store_;
  std::mt19937_64 rng_{20261215};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::vector<NodeId> recent_;
};

}  // namespace

int main(int argc, char** argv) {
  // An optional first argument sets the size, to see where the cost levels off.
  const std::uint64_t kTotal = bench::Args(argc, argv).count(0, 1'000'000);
  constexpr std::uint64_t kBatch = 1'000;
  constexpr std::uint64_t kWindow = 20;
  Store store;
  Tracer tracer(store);
  ReducerState reducer;
  struct StepCost {
    std::uint64_t size;  // store size after the step
    double wall;         // seconds per node
    double cpu;
  };
  std::vector<StepCost> per_node;
  while (store.node_count() < kTotal) {
    const std::uint64_t target = std::min(kTotal, store.node_count() + kBatch);
    while (store.node_count() < target) tracer.add_one();
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const auto consumed = static_cast<double>(*reducer.step(store));
    const double cpu = cpu_seconds() - cpu_start;
    per_node.push_back({store.node_count(), seconds_since(start) / consumed, cpu / consumed});
  }
  std::printf("graph: %llu nodes, canonical form %llu nodes\n", static_cast<unsigned long long>(store.node_count()),
              static_cast<unsigned long long>(reducer.canonical_count()));
  std::printf("per-node step cost (median over the %llu steps ending near each size):\n",
              static_cast<unsigned long long>(kWindow));
  for (const std::uint64_t size : {10'000ULL, 100'000ULL, 300'000ULL, 1'000'000ULL, 3'000'000ULL, 10'000'000ULL}) {
    if (size > kTotal) break;
    std::vector<double> wall, cpu;
    for (const StepCost& c : per_node) {
      if (c.size + kWindow * kBatch > size && c.size <= size) {
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
      }
    }
    std::printf("  at %9llu nodes: %6.0f ns/node elapsed, %6.0f ns/node processor time\n",
                static_cast<unsigned long long>(size), median(wall) * 1e9, median(cpu) * 1e9);
  }

  const std::vector<NodeId> outputs = tracer.last(16);
  std::vector<double> finalize_times, reduce_times;
  for (int run = 0; run < 3; ++run) {
    {
      const SaturationEngine engine;
      const double start = cpu_seconds();
      const auto result = reducer.finalize(store, outputs, false, engine);
      finalize_times.push_back(cpu_seconds() - start);
    }
    {
      const SaturationEngine engine;
      const double start = cpu_seconds();
      const std::vector<Node> nodes = store.nodes();
      const ReductionResult result = reduce_graph(nodes, outputs, engine, false);
      reduce_times.push_back(cpu_seconds() - start);
    }
  }
  const double f = median(finalize_times), r = median(reduce_times);
  std::printf("finalize (already stepped): %8.1f ms processor time, median of 3\n", f * 1e3);
  std::printf("one-shot pipeline:          %8.1f ms processor time, median of 3\n", r * 1e3);
  std::printf("one-shot / finalize: %.2fx\n", r / f);
  return 0;
}
