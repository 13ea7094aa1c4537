#include "python/reduction_result.hpp"

#include <utility>

#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"

namespace zorbant::py {

PyRef report_dict(const ReductionReport& report) {
  PyRef dict = checked(PyDict_New());
  const auto set = [&](const char* key, std::uint64_t value) {
    const PyRef v = int_object(value);
    checked_status(PyDict_SetItemString(dict.get(), key, v.get()));
  };
  set("input_nodes", report.input_nodes);
  set("reachable_nodes", report.reachable_nodes);
  set("canonical_nodes", report.canonical_nodes);
  set("stages", report.stages);
  set("reduced_nodes", report.reduced_nodes);
  set("boundary_nodes", report.boundary_nodes);
  return dict;
}

PyRef reduction_tuple(ReducedStore reduced) {
  // The dict first: should it fail, the store is freed with `reduced`
  // instead of inside a half-built GraphStore.
  PyRef report = report_dict(reduced.report);
  PyRef store = wrap_store(std::move(reduced.store));
  return checked(PyTuple_Pack(2, store.get(), report.get()));
}

}  // namespace zorbant::py
