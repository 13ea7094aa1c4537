// GraphStore reduction methods: reduce, reduce_incremental, reduction_report.
#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"

namespace zorbant::py::graph_store {
namespace {

constexpr Signature kReduce{"GraphStore.reduce()",
                            {keyword_optional("maximal_fusion"), keyword_optional("outputs")}};
constexpr Signature kReduceIncremental{"GraphStore.reduce_incremental()", {keyword_optional("outputs")}};
constexpr Signature kReductionReport{"GraphStore.reduction_report()", {keyword_optional("outputs")}};

}  // namespace

PyObject* reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kReduce, args, nargs, kwnames);
    (void)self;
    (void)a;
    raise_not_implemented("not built yet");
  });
}

PyObject* reduce_incremental(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kReduceIncremental, args, nargs, kwnames);
    (void)self;
    (void)a;
    raise_not_implemented("not built yet");
  });
}

PyObject* reduction_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kReductionReport, args, nargs, kwnames);
    (void)self;
    (void)a;
    raise_not_implemented("not built yet");
  });
}

}  // namespace zorbant::py::graph_store
