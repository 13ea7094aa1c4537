// The store-level reduction, phase by phase: copy, reachability, keys,
// engine, canonicalisation, fusion, building the reduced store.
//
// Usage: bench_reduce [blob-file|nodes] [runs]
// With a blob file (written by bench/bench_reduce.py from the graph it built
// through Python) the store is read from it and reduced against its marks,
// or against its last 1000 nodes when it has none. With a number, a graph of
// that many nodes is generated here: about a third commutative binary
// operations (half of them swapped duplicates of an earlier one), a few
// percent scalar identities, the rest other operations, reductions and
// sources, inputs mostly from the recent past.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ir_blob/blob_reader.hpp"
#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/mod/reduced_store.hpp"

using namespace zorbant;
using zorbant::bench::median;

namespace {

ParamMap scalar_side(double scalar, const char* side) {
  return ParamMap{{"scalar", ParamValue::floating(scalar)}, {"side", ParamValue::text(side)}};
}

// Grows the store until it holds `n` nodes, counting nodes and not loop turns: interning a node
// equal to an earlier one returns the existing id and leaves `node_count()` as it was. Such a turn
// keeps the same `i`, but the generator has moved on, so the next turn draws a different node.
std::unique_ptr<Store> generate(std::size_t n, std::uint64_t seed) {
  static const char* kCommutative[] = {"add", "mul", "and", "or", "eq", "ne", "maximum", "minimum"};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto store = std::make_unique<Store>();
  // Name and operands of a commutative node already drawn, kept so that a later turn can emit it
  // with the operands swapped. `name` points at a string literal, so copying the pointer is
  // enough.
  struct Twin {
    const char* name;
    NodeId a, b;
  };
  std::vector<Twin> commutative;
  // Needs `i` above zero, since both branches take a remainder by a bound derived from it. The
  // first 64 nodes are sources and never call this. For i = 100 the near branch gives 99 -
  // (0..63), that is ids 36 to 99, so an input always precedes its user.
  const auto earlier = [&](std::size_t i) -> NodeId {
    if (unit(rng) < 0.8) return i - 1 - rng() % std::min<std::size_t>(i, 64);
    return rng() % i;
  };
  while (store->node_count() < n) {
    const std::size_t i = store->node_count();
    const double r = unit(rng);
    Node node = Node::source("x" + std::to_string(i), {});
    if (i < 64 || r < 0.06) {
      // a source, as built above
    } else if (r < 0.40) {
      if (!commutative.empty() && unit(rng) < 0.5) {
        const Twin& t = commutative[rng() % commutative.size()];
        node = Node::op(t.name, {}, {t.b, t.a});
      } else {
        // The 8 must match the length of `kCommutative`. Only fresh pairs are recorded below, so a
        // swapped copy is never itself picked as a twin.
        const Twin t{kCommutative[rng() % 8], earlier(i), earlier(i)};
        node = Node::op(t.name, {}, {t.a, t.b});
        commutative.push_back(t);
      }
    } else if (r < 0.44) {
      const bool add = rng() % 2;
      node = Node::op(add ? "add" : "mul", scalar_side(add ? 0.0 : 1.0, rng() % 2 ? "l" : "r"), {earlier(i)});
    } else {
      // One to three inputs, drawn before the operation is chosen and whatever its name, so a relu
      // here can have three.
      std::vector<NodeId> inputs;
      const std::size_t arity = 1 + rng() % 3;
      for (std::size_t k = 0; k < arity; ++k) inputs.push_back(earlier(i));
      switch (rng() % 7) {
        case 0: node = Node::op("sub", {}, std::move(inputs)); break;
        case 1: node = Node::op("div", {}, std::move(inputs)); break;
        case 2: node = Node::op("relu", {}, std::move(inputs)); break;
        case 3: node = Node::op("exp", {}, std::move(inputs)); break;
        case 4: node = Node::op("matmul", {{"transpose", ParamValue::boolean(false)}}, std::move(inputs)); break;
        case 5: node = Node::reduction("sum", {{"axis", ParamValue::integer(0)}}, std::move(inputs)); break;
        default: node = Node::op("add", scalar_side(2.0, "r"), std::move(inputs)); break;
      }
    }
    store->intern(std::move(node));
  }
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string what = args.text(0, "");
  const int runs = static_cast<int>(args.count(1, 5));

  std::unique_ptr<Store> store;
  // The first character alone decides: a file whose name starts with a digit is taken for a node
  // count, and `args.count` then ends the program if other characters follow. The cast matters
  // because `isdigit` is undefined for negative char values.
  const bool from_blob = !what.empty() && !std::isdigit(static_cast<unsigned char>(what[0]));
  if (from_blob) {
    std::ifstream in(what, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = decode_blob(std::string_view(bytes));
    if (!decoded) {
      std::fprintf(stderr, "cannot read %s\n", what.c_str());
      return 1;
    }
    store = std::move(decoded).value();
  } else {
    store = generate(args.count(0, 1000000), 7);
  }
  std::vector<NodeId> outputs = store->outputs();
  if (outputs.empty()) {
    // The second bound keeps the unsigned subtraction from wrapping in a small store: three nodes
    // give outputs 2, 1, 0, and an empty store gives none.
    for (NodeId k = 0; k < 1000 && k < store->node_count(); ++k) outputs.push_back(store->node_count() - 1 - k);
  }

  // The member pointer selects one counter of `PhaseTimes`, so the same row reads both `t.wall`
  // and `t.cpu`. Each run appends one sample to either vector.
  struct Phase {
    const char* name;
    std::uint64_t PhaseTimes::*field;
    std::vector<double> wall;
    std::vector<double> cpu;
  };
  std::vector<Phase> phases = {
      {"copy", &PhaseTimes::copy, {}, {}},
      {"reachability", &PhaseTimes::reachability, {}, {}},
      {"keys", &PhaseTimes::keys, {}, {}},
      {"engine", &PhaseTimes::engine, {}, {}},
      {"canonicalisation", &PhaseTimes::canonicalisation, {}, {}},
      {"fusion", &PhaseTimes::fusion, {}, {}},
      {"building the store", &PhaseTimes::build, {}, {}},
  };
  std::vector<double> totals;
  ReductionReport report;
  for (const bool maximal : {false, true}) {
    // Samples must not carry over from the pass without maximal fusion, or the medians would mix
    // both settings.
    for (Phase& p : phases) p.wall.clear(), p.cpu.clear();
    totals.clear();
    for (int r = 0; r < runs; ++r) {
      ReductionTimings t;
      const auto start = std::chrono::steady_clock::now();
      const SaturationEngine engine;
      auto reduced = reduce_outputs(*store, outputs, engine, maximal, &t);
      // The clock stops before `reduced` is destroyed at the end of the turn, so freeing the
      // reduced store is not counted, while constructing the engine is.
      totals.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Overwritten by each run, so the counts printed below come from the last run of this fusion
      // setting.
      report = reduced->report;
      for (Phase& p : phases) {
        // The counters are in nanoseconds: 2,500,000 becomes 0.0025 s.
        p.wall.push_back(static_cast<double>(t.wall.*p.field) * 1e-9);
        p.cpu.push_back(static_cast<double>(t.cpu.*p.field) * 1e-9);
      }
    }
    std::printf("reduce_outputs, %s, %llu nodes, %zu outputs, maximal_fusion=%s, %d runs (medians)\n",
                from_blob ? what.c_str() : "generated", static_cast<unsigned long long>(store->node_count()),
                outputs.size(), maximal ? "true" : "false", runs);
    std::printf("  %-20s %8s %8s\n", "phase", "wall s", "cpu s");
    double cpu_total = 0;
    for (const Phase& p : phases) {
      std::printf("  %-20s %8.3f %8.3f\n", p.name, median(p.wall), median(p.cpu));
      // Each median may come from a different run, so the sum need not match any single one.
      // Phases taking 1, 2, 9 and 1, 9, 2 have medians adding up to 4, though the runs took 2, 11
      // and 11.
      cpu_total += median(p.cpu);
    }
    std::printf("  %-20s %8s %8.3f (sum of the medians)\n", "", "", cpu_total);
    // This is elapsed time around the whole call, so it is not directly comparable with the
    // processor time summed above.
    const bench::Spread total = bench::spread(totals);
    std::printf("  %-20s %.3f s (min %.3f, max %.3f)\n", "total", total.median, total.min, total.max);
    std::printf("  report: input %llu, reachable %llu, canonical %llu, stages %llu, reduced %llu, boundary %llu\n",
                static_cast<unsigned long long>(report.input_nodes),
                static_cast<unsigned long long>(report.reachable_nodes),
                static_cast<unsigned long long>(report.canonical_nodes), static_cast<unsigned long long>(report.stages),
                static_cast<unsigned long long>(report.reduced_nodes),
                static_cast<unsigned long long>(report.boundary_nodes));
  }
  return 0;
}
