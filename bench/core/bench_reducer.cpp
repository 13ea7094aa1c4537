// The incremental reducer in the core alone: a 1,000,000-node store grown
// 1,000 nodes at a time with a step after each batch, the per-node step cost
// near several sizes (medians of the steps around each size), then finalize
// against the one-shot pipeline on the same nodes, phase by phase.
//
// Usage: bench_reducer [blob-file [outputs-file] | nodes]
// With a blob file (bench/bench_reduce.py writes one of the standard graph)
// its nodes are appended in id order to a store that is stepped as it grows,
// and reduced against the ids of the outputs file (decimal, blank-separated),
// else the store's marks, else its last 16 nodes. With a number, a traced
// program of that many nodes is generated here.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ir_blob/blob_reader.hpp"
#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/incremental/reducer_state.hpp"
#include "optimizer/mod/pipeline.hpp"
#include "optimizer/mod/reduced_store.hpp"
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

// The phases of a reduction, for the split of finalize against the one-shot
// pipeline.
struct Phase {
  const char* name;
  std::uint64_t PhaseTimes::*field;
};
constexpr Phase kPhases[] = {
    {"reachability", &PhaseTimes::reachability}, {"keys", &PhaseTimes::keys},
    {"engine", &PhaseTimes::engine},             {"canonicalisation", &PhaseTimes::canonicalisation},
    {"fusion", &PhaseTimes::fusion},             {"building the store", &PhaseTimes::build},
};

std::unique_ptr<Store> read_blob(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = decode_blob(std::string_view(bytes));
  if (!decoded) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::move(decoded).value();
}

std::vector<NodeId> read_ids(const std::string& path) {
  std::ifstream in(path);
  std::vector<NodeId> ids;
  for (NodeId id; in >> id;) ids.push_back(id);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string what = args.text(0, "");
  std::unique_ptr<Store> source;  // a blob's store, appended node by node
  std::vector<NodeId> outputs;
  if (!what.empty() && !std::isdigit(static_cast<unsigned char>(what[0]))) {
    source = read_blob(what);
    outputs = args.text(1, "").empty() ? source->outputs() : read_ids(args.text(1, ""));
  }
  // Without a blob, an optional first argument sets the size, to see where
  // the cost levels off.
  const std::uint64_t kTotal = source ? source->node_count() : args.count(0, 1'000'000);
  constexpr std::uint64_t kBatch = 1'000;
  constexpr std::uint64_t kWindow = 20;
  Store store;
  Tracer tracer(store);
  DraftBuffer draft;
  const auto grow_to = [&](std::uint64_t target) {
    if (!source) {
      while (store.node_count() < target) tracer.add_one();
      return;
    }
    const TableView from = source->view();
    for (std::uint64_t id = store.node_count(); id < target; ++id) {
      if (*store.intern(draft.of(from[id])) != id) {
        std::fprintf(stderr, "the blob's store holds two equal nodes\n");
        std::exit(1);
      }
    }
  };
  ReducerState reducer;
  struct StepCost {
    std::uint64_t size;  // store size after the step
    double wall;         // seconds per node
    double cpu;
  };
  std::vector<StepCost> per_node;
  while (store.node_count() < kTotal) {
    grow_to(std::min(kTotal, store.node_count() + kBatch));
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const auto consumed = static_cast<double>(*reducer.step(store));
    const double cpu = cpu_seconds() - cpu_start;
    per_node.push_back({store.node_count(), seconds_since(start) / consumed, cpu / consumed});
  }
  double step_cpu = 0;
  for (const StepCost& c : per_node) step_cpu += c.cpu * static_cast<double>(std::min(kBatch, c.size));
  std::printf("graph: %s, %llu nodes, canonical form %llu nodes, steps %.3f s processor time in all (%.0f ns/node)\n",
              source ? what.c_str() : "generated", static_cast<unsigned long long>(store.node_count()),
              static_cast<unsigned long long>(reducer.canonical_count()), step_cpu,
              step_cpu / static_cast<double>(std::max<std::uint64_t>(1, store.node_count())) * 1e9);
  std::printf("per-node step cost (median over the %llu steps ending near each size):\n",
              static_cast<unsigned long long>(kWindow));
  std::vector<std::uint64_t> sizes;
  for (const std::uint64_t size : {10'000ULL, 100'000ULL, 300'000ULL, 1'000'000ULL, 3'000'000ULL, 10'000'000ULL}) {
    if (size < kTotal) sizes.push_back(size);
  }
  sizes.push_back(kTotal);
  for (const std::uint64_t size : sizes) {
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

  if (outputs.empty()) outputs = source ? std::vector<NodeId>{store.node_count() - 1} : tracer.last(16);
  std::vector<double> finalize_times, reduce_times;
  std::vector<ReductionTimings> finalize_phases, reduce_phases;
  for (int run = 0; run < 3; ++run) {
    {
      ReductionTimings t;
      const double start = cpu_seconds();
      const auto result = reducer.finalize_to_store(store, outputs, false, &t);
      finalize_times.push_back(cpu_seconds() - start);
      finalize_phases.push_back(t);
    }
    {
      ReductionTimings t;
      const SaturationEngine engine;
      const double start = cpu_seconds();
      const auto result = reduce_outputs(store, outputs, engine, false, &t);
      reduce_times.push_back(cpu_seconds() - start);
      reduce_phases.push_back(t);
    }
  }
  const double f = median(finalize_times), r = median(reduce_times);
  std::printf("processor time, medians of 3 (%zu outputs)   finalize  one-shot\n", outputs.size());
  for (const Phase& p : kPhases) {
    std::vector<double> fin, red;
    for (const ReductionTimings& t : finalize_phases) fin.push_back(static_cast<double>(t.cpu.*p.field) * 1e-9);
    for (const ReductionTimings& t : reduce_phases) red.push_back(static_cast<double>(t.cpu.*p.field) * 1e-9);
    std::printf("  %-20s %28.3f %9.3f\n", p.name, median(fin), median(red));
  }
  std::printf("  %-20s %28.3f %9.3f\n", "total", f, r);
  std::printf("one-shot / finalize: %.2fx\n", r / f);
  return 0;
}
