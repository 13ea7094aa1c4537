// Throughput of the durable form in the core alone: encode_blob and
// decode_blob on a 1,000,000-node store, medians of a few runs in process
// CPU time, which a busy machine disturbs less than wall time (the work is
// single-threaded). `bench_blob FILE [RUNS]` decodes a blob file instead.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "ir_blob/blob.hpp"
#include "store/store.hpp"

using namespace zorbant;

namespace {

std::vector<Node> build_graph(std::size_t n) {
  std::mt19937_64 rng(42);
  const char* names[] = {"add", "mul", "sub", "relu", "matmul", "exp"};
  std::vector<Node> nodes;
  nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i < 1000) {
      nodes.push_back(Node::source("input_" + std::to_string(i), {{"shape", ParamValue::text("f32[128,64]")}}));
      continue;
    }
    const NodeId a = rng() % i, b = rng() % i;
    ParamMap params{{"scale", ParamValue::floating(static_cast<double>(i) * 0.5)},
                    {"step", ParamValue::integer(static_cast<std::int64_t>(i))}};
    nodes.push_back(Node::op(names[i % 6], std::move(params), {a, b}));
  }
  return nodes;
}

template <class F>
double median_seconds(int runs, F&& fn) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const std::clock_t start = std::clock();
    fn();
    t.push_back(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  }
  return bench::median(std::move(t));
}

// Decodes the blob in file `path` (one written by `GraphStore.serialize()`,
// say of the standard benchmark graph), for a profile of the reader alone.
int decode_file(const std::string& path, std::uint64_t runs) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 2;
  }
  std::string blob;
  char chunk[1 << 16];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) blob.append(chunk, got);
  std::fclose(f);
  std::size_t count = 0;
  const double dec = median_seconds(static_cast<int>(runs), [&] {
    auto store = decode_blob(blob);
    if (!store) std::exit(1);
    count = (*store)->node_count();
  });
  const double mb = static_cast<double>(blob.size()) / 1e6;
  std::printf("decode_blob  %zu nodes, %.1f MB: %.1f ms, %.0f ns/node\n", count, mb, dec * 1e3,
              dec * 1e9 / static_cast<double>(count));
  return 0;
}

}  // namespace

// With a file argument (and an optional run count), only decodes that file.
int main(int argc, char** argv) {
  const bench::Args args(argc, argv);
  if (argc > 1) return decode_file(args.text(0, ""), args.count(1, 5));
  const std::size_t n = 1'000'000;
  const std::vector<Node> nodes = build_graph(n);
  const std::vector<NodeId> outputs{n - 1, n - 2};

  std::string blob;
  const double enc = median_seconds(7, [&] { blob = encode_blob(nodes, outputs).value(); });
  const double mb = static_cast<double>(blob.size()) / 1e6;
  std::printf("encode_blob  %zu nodes, %.1f MB: %.1f ms, %.0f MB/s, %.2f M nodes/s\n", n, mb, enc * 1e3,
              mb / enc, n / enc / 1e6);

  std::size_t count = 0;
  const double dec = median_seconds(3, [&] { count = decode_blob(blob).value()->node_count(); });
  std::printf("decode_blob  %zu nodes, %.1f MB: %.1f ms, %.0f MB/s, %.2f M nodes/s\n", count, mb, dec * 1e3,
              mb / dec, n / dec / 1e6);

  auto store = decode_blob(blob).value();
  std::string from_store;
  const double ser = median_seconds(7, [&] { from_store = serialize_store(*store, outputs).value(); });
  std::printf("serialize_store (under the store lock) %.1f ms, %.0f MB/s\n", ser * 1e3, mb / ser);

  // For reference: copying the finished blob into fresh memory, page faults included.
  std::size_t copied = 0;
  const double mem = median_seconds(7, [&] {
    std::string copy(blob.begin(), blob.end());
    copied = copy.size();
  });
  std::printf("memcpy       %.1f MB into fresh memory, for reference: %.1f ms, %.0f MB/s\n", mb, mem * 1e3, mb / mem);
  return copied == blob.size() && from_store == blob ? 0 : 1;
}
