// The rewrite engine on a generated 1,000,000-node keyed DAG: about a third
// commutative binary operations (half of them swapped duplicates of an
// earlier one), a few percent scalar identities, the rest other operations,
// reductions and sources. Prints the stop reason, iterations, e-graph size
// and the median seconds of a few runs, plus the cost of computing the
// operation keys of as many nodes. Usage: bench_engine [nodes|blob-file] [runs] [one-name]
// With a blob file (bench/bench_reduce.py writes them) the engine runs on
// the store read from it, every node under its operation key, against the
// store's marks, or its last 1000 nodes when it has none: the engine's own
// share of a reduction, phase by phase.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ir_blob/blob_reader.hpp"
#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/keys/keys.hpp"
#include "optimizer/keys/rule_keys.hpp"

using namespace zorbant;
using zorbant::bench::median;

namespace {

KeyedGraph build_graph(std::size_t n, std::uint64_t seed, bool one_name) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* other_keys[] = {"op|sub", "op|div", "op|relu", "op|exp", "op|matmul|transpose=bfalse",
                              "red|sum|axis=i0", "op|add|scalar=f4000000000000000;side=sr"};
  KeyedGraph g;
  g.nodes.reserve(n);
  std::vector<std::size_t> commutative;  // positions of commutative binary nodes
  // Inputs mostly from the recent past, as recorded programs do, with some
  // long edges so that the graph is not a set of short chains.
  const auto earlier = [&](std::size_t i) -> std::uint64_t {
    if (unit(rng) < 0.8) return i - 1 - rng() % std::min<std::size_t>(i, 64);
    return rng() % i;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double r = unit(rng);
    KeyedNode node;
    if (i < 64 || r < 0.06) {
      node.key = "src|x" + std::to_string(i);
    } else if (r < 0.06 + 0.34) {
      if (!commutative.empty() && unit(rng) < 0.5) {
        const KeyedNode& twin = g.nodes[commutative[rng() % commutative.size()]];
        node.key = twin.key;
        node.inputs = {twin.inputs[1], twin.inputs[0]};
      } else {
        const std::size_t name = rng() % kCommutativeOpNames.size();
        node.key = "op|" + std::string(kCommutativeOpNames[one_name ? 0 : name]);
        node.inputs = {earlier(i), earlier(i)};
      }
      commutative.push_back(i);
    } else if (r < 0.06 + 0.34 + 0.04) {
      node.key = std::string(kIdentityKeys[rng() % kIdentityKeys.size()]);
      node.inputs = {earlier(i)};
    } else {
      node.key = other_keys[rng() % std::size(other_keys)];
      const std::size_t arity = 1 + rng() % 3;
      for (std::size_t k = 0; k < arity; ++k) node.inputs.push_back(earlier(i));
    }
    node.boundary = !is_operation_key(node.key);
    g.nodes.push_back(std::move(node));
  }
  for (std::size_t k = 0; k < 1000 && k < n; ++k) g.outputs.push_back(n - 1 - k);
  return g;
}

// Every node of the blob's store under its operation key; false when the
// file cannot be read as a blob.
bool read_graph(const std::string& path, KeyedGraph& g) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = decode_blob(std::string_view(bytes));
  if (!decoded) return false;
  const std::unique_ptr<Store> store = std::move(decoded).value();
  const TableView nodes = store->view();
  g.nodes.reserve(nodes.size());
  for (const NodeRef node : nodes) {
    const auto inputs = node.inputs();
    g.nodes.push_back(KeyedNode{operation_key(node), std::vector<std::uint64_t>(inputs.begin(), inputs.end()),
                                node.is_boundary()});
  }
  for (const NodeId o : store->outputs()) g.outputs.push_back(o);
  for (std::uint64_t k = 0; g.outputs.empty() && k < 1000 && k < nodes.size(); ++k) {
    g.outputs.push_back(nodes.size() - 1 - k);
  }
  return true;
}

std::vector<Node> build_nodes(std::size_t n) {
  std::vector<Node> nodes;
  nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ParamMap params{{"scalar", ParamValue::floating(static_cast<double>(i) * 0.5)},
                    {"side", ParamValue::text(i % 2 ? "l" : "r")}};
    nodes.push_back(Node::op(i % 3 ? "add" : "mul|fused", std::move(params), {0}));
  }
  return nodes;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  const std::string what = args.text(0, "");
  const bool from_blob = !what.empty() && !std::isdigit(static_cast<unsigned char>(what[0]));
  const int runs = static_cast<int>(args.count(1, 5));

  // "one-name" puts every commutative node under "add", so one rule has a
  // third of the graph as matches and the back-off holds it back longest.
  const bool one_name = args.is(2, "one-name");
  KeyedGraph graph;
  if (from_blob) {
    if (!read_graph(what, graph)) {
      std::fprintf(stderr, "cannot read %s\n", what.c_str());
      return 1;
    }
  } else {
    graph = build_graph(args.count(0, 1'000'000), 7, one_name);
  }
  const std::size_t n = graph.nodes.size();
  const SaturationEngine engine;
  std::vector<double> seconds, cpu_seconds, saturation_cpu_seconds;
  SaturationRun last;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    last = engine.run_with_stats(graph);
    cpu_seconds.push_back(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    saturation_cpu_seconds.push_back(std::chrono::duration<double>(last.saturation_cpu).count());
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const auto& rep = last.report;
  std::printf("saturation engine, %s, %zu keyed nodes, %d runs%s\n", from_blob ? what.c_str() : "generated", n, runs,
              one_name ? ", every commutative node an add" : "");
  std::printf("  stop reason      %s\n", std::string(egraph::to_string(rep.stop)).c_str());
  std::printf("  iterations       %llu\n", static_cast<unsigned long long>(rep.iterations));
  std::printf("  e-graph nodes    %zu (limit %zu)\n", rep.nodes, 4 * n + 1024);
  std::printf("  e-graph classes  %zu\n", rep.classes);
  std::printf("  result nodes     %zu\n", last.graph.nodes.size());
  std::printf("  last run         insert %.3f s, saturation %.3f s, read back %.3f s\n",
              std::chrono::duration<double>(last.insert_time).count(), std::chrono::duration<double>(rep.elapsed).count(),
              std::chrono::duration<double>(last.readback_time).count());
  const bench::Spread run = bench::spread(seconds);
  std::printf("  run, median      %.3f s (min %.3f, max %.3f)\n", run.median, run.min, run.max);
  // The machine is shared: CPU time shows the work when wall time is noisy.
  std::printf("  run, median CPU  %.3f s\n", median(cpu_seconds));
  const bench::Spread saturation = bench::spread(saturation_cpu_seconds);
  std::printf("  saturation, median CPU %.3f s (min %.3f, max %.3f)\n", saturation.median, saturation.min,
              saturation.max);
  for (std::size_t it = 0; it < rep.history.size(); ++it) {
    const auto& step = rep.history[it];
    std::size_t searched = 0, suspended = 0, applied = 0;
    for (const auto& rs : step.rules) {
      searched += rs.searched;
      suspended += rs.suspended;
      applied += rs.applied;
    }
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf(
        "    iteration %2zu: %2zu searched, %2zu suspended, %2zu applied, %7llu merges, %zu nodes;"
        " search %.1f ms, apply %.1f ms, rebuild %.1f ms\n",
        it, searched, suspended, applied, static_cast<unsigned long long>(step.merges), step.nodes, ms(step.search_time),
        ms(step.apply_time), ms(step.rebuild_time));
  }

  const std::vector<Node> nodes = build_nodes(n);
  std::vector<double> key_seconds;
  std::size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Node& node : nodes) bytes += operation_key(node).size();
    key_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("operation_key, %zu nodes with two parameters: median %.3f s (%zu key bytes)\n", n, median(key_seconds),
              bytes);
  return 0;
}
