// GraphStore reduction methods: reduce, reduce_incremental, reduction_report.
#include <optional>
#include <vector>

#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/mod/reduced_store.hpp"
#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"
#include "python/reduction_result.hpp"

namespace zorbant::py::graph_store {
namespace {

constexpr Signature kReduce{"GraphStore.reduce()",
                            {keyword_optional("maximal_fusion"), keyword_optional("outputs")}};
constexpr Signature kReduceIncremental{"GraphStore.reduce_incremental()", {keyword_optional("outputs")}};
constexpr Signature kReductionReport{"GraphStore.reduction_report()", {keyword_optional("outputs")}};

constexpr std::size_t kReduceMaximalFusion = kReduce.index_of("maximal_fusion");
constexpr std::size_t kReduceOutputs = kReduce.index_of("outputs");
constexpr std::size_t kIncrementalOutputs = kReduceIncremental.index_of("outputs");
constexpr std::size_t kReportOutputs = kReductionReport.index_of("outputs");

// Runs pending signal handlers; an exception from one (KeyboardInterrupt)
// abandons the reduction. The core calls this only where it holds no lock,
// so a handler may use any store or reducer.
void check_signals(void*) {
  if (PyErr_CheckSignals() < 0) throw_python_error();
}

// Reduces the store against `outputs`, or against its marks when there is
// no list. Every argument is converted before this runs, so no Python code
// can run while the store's lock is held. The engine lives for this one
// call. A reduction abandoned by a signal handler has changed nothing: the
// store is only read, and the partial result is dropped.
ReducedStore reduce_store(PyObject* self, const std::optional<std::vector<NodeId>>& outputs,
                          bool maximal_fusion) {
  const Store& store = store_of(self);
  Interrupt interrupt(check_signals, nullptr);
  const SaturationEngine engine(&interrupt);
  return value_or_raise(reduce_for_outputs(store, id_span(outputs), engine, maximal_fusion, nullptr, &interrupt));
}

}  // namespace

PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kReduce, args, nargs, kwnames);
    const bool maximal_fusion = to_flag(a[kReduceMaximalFusion], /*if_absent=*/false);
    const auto outputs = to_optional_id_list(a[kReduceOutputs]);
    return reduction_tuple(reduce_store(self, outputs, maximal_fusion));
  });
}

PyObject* reduce_incremental(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kReduceIncremental, args, nargs, kwnames);
    const auto outputs = to_optional_id_list(a[kIncrementalOutputs]);
    return reduction_tuple(reduce_store(self, outputs, /*maximal_fusion=*/false));
  });
}

PyObject* reduction_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kReductionReport, args, nargs, kwnames);
    const auto outputs = to_optional_id_list(a[kReportOutputs]);
    return report_dict(reduce_store(self, outputs, /*maximal_fusion=*/false).report);
  });
}

}  // namespace zorbant::py::graph_store
