#include "python/incremental_reducer.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "optimizer/mod/reduced_store.hpp"
#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/guard.hpp"
#include "python/heap_type.hpp"
#include "python/reduction_result.hpp"

namespace zorbant::py {
namespace {

PyTypeObject* g_incremental_reducer_type = nullptr;

constexpr Signature kNew{"IncrementalReducer.__new__()", {}};
constexpr Signature kStep{"IncrementalReducer.step()", {required("store")}};
constexpr Signature kFinalize{"IncrementalReducer.finalize()",
                              {required("store"), keyword_optional("maximal_fusion"), keyword_optional("outputs")}};

constexpr std::size_t kStepStore = kStep.index_of("store");
constexpr std::size_t kFinalizeStore = kFinalize.index_of("store");
constexpr std::size_t kFinalizeMaximalFusion = kFinalize.index_of("maximal_fusion");
constexpr std::size_t kFinalizeOutputs = kFinalize.index_of("outputs");

PyObject* incremental_reducer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    bind(kNew, args, kwargs);
    return new_object<IncrementalReducerObject, &IncrementalReducerObject::reducer>(
        type, std::make_unique<GuardedReducer>());
  });
}

void incremental_reducer_dealloc(PyObject* self) noexcept {
  destroy_object<IncrementalReducerObject, &IncrementalReducerObject::reducer>(self);
}

GuardedReducer& reducer_of(PyObject* self) { return *reinterpret_cast<IncrementalReducerObject*>(self)->reducer; }

PyMethodDef kMethods[] = {
    {"step", method_ptr(incremental_reducer::step), METH_FASTCALL | METH_KEYWORDS,
     "step($self, store)\n--\n\n"
     "Consume the nodes recorded in `store` since the last step. Returns how many were processed\n"
     "(the delta size). The reducer must always be fed the same store."},
    {"watermark", method_ptr(incremental_reducer::watermark), METH_NOARGS,
     "watermark($self)\n--\n\nHow many of the store's nodes have been consumed so far."},
    {"total_work", method_ptr(incremental_reducer::total_work), METH_NOARGS,
     "total_work($self)\n--\n\nCumulative nodes processed across all steps (== watermark: each node touched once)."},
    {"canonical_count", method_ptr(incremental_reducer::canonical_count), METH_NOARGS,
     "canonical_count($self)\n--\n\nSize of the maintained canonical form."},
    {"finalize", method_ptr(incremental_reducer::finalize), METH_FASTCALL | METH_KEYWORDS,
     "finalize($self, store, *, maximal_fusion=False, outputs=None)\n--\n\n"
     "Finish: consume any remaining delta, then reduce the maintained canonical form against the\n"
     "store's marked outputs \u2014 or, with `outputs=`, against EXACTLY that set (M22: stored marks\n"
     "ignored). Returns the reduced store + report, exactly like `GraphStore.reduce`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "IncrementalReducer()\n--\n\n"
         "Genuinely incremental reduction (plan \u00a7A.1): feed it a store as the graph is being built; each\n"
         "`step` canonicalizes ONLY the nodes recorded since the last step (identity elimination,\n"
         "commutativity dedup, hash-consing \u2014 the same sound rules the SaturationEngine runs), so a concise\n"
         "canonical form is maintained while building and `finalize` does one linear pass instead of a\n"
         "whole-history optimization. `total_work()` counts nodes processed across all steps \u2014 it equals\n"
         "the node count of the store, no matter how many steps fed it (the incrementality witness).")},
    {Py_tp_new, reinterpret_cast<void*>(incremental_reducer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(incremental_reducer_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec{
    .name = "builtins.IncrementalReducer",
    .basicsize = sizeof(IncrementalReducerObject),
    .itemsize = 0,
    .flags = kClassFlags,
    .slots = kSlots,
};

}  // namespace

PyTypeObject* incremental_reducer_type() { return shared_type(g_incremental_reducer_type, kSpec); }

namespace {

// Every method takes the reducer's lock around one operation of the state.
// Converting arguments (which may run Python code) happens before, and
// raising a reported error or building result objects after, so no Python
// code ever runs while the lock is held. The interpreter's lock is held
// throughout: a step folds on the calling thread, and a program that wants
// its folds off the tracing thread calls `step` from a thread of its own.

template <class Read>
PyObject* read_count(PyObject* self, Read read) {
  return guard([&]() -> PyRef { return int_object(reducer_of(self).locked(read)); });
}

}  // namespace

namespace incremental_reducer {

PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kStep, args, nargs, kwnames);
    const Store& store = to_store(a[kStepStore]);
    auto consumed = reducer_of(self).locked([&](ReducerState& r) { return r.step(store); });
    return int_object(value_or_raise(std::move(consumed)));
  });
}

PyObject* watermark(PyObject* self, PyObject*) {
  return read_count(self, [](const ReducerState& r) { return r.watermark(); });
}

PyObject* total_work(PyObject* self, PyObject*) {
  return read_count(self, [](const ReducerState& r) { return r.total_work(); });
}

PyObject* canonical_count(PyObject* self, PyObject*) {
  return read_count(self, [](const ReducerState& r) { return r.canonical_count(); });
}

PyObject* finalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyRef {
    const Bound a = bind(kFinalize, args, nargs, kwnames);
    const Store& store = to_store(a[kFinalizeStore]);
    const bool maximal_fusion = to_flag(a[kFinalizeMaximalFusion], false);
    const std::optional<std::vector<NodeId>> given = to_optional_id_list(a[kFinalizeOutputs]);

    // The outputs are chosen and checked before the reducer's lock is taken:
    // the store only grows, so an id valid now stays valid.
    const Snapshot snapshot = store.snapshot();
    const std::span<const NodeId> outputs = value_or_raise(chosen_outputs(snapshot, id_span(given)));

    // The reduction is the saturation engine's; folding has applied its
    // equalities already, so the state reduces without running it.
    auto result = reducer_of(self).locked(
        [&](ReducerState& r) { return r.finalize_to_store(store, outputs, maximal_fusion); });
    // The Python objects are built after the lock is released: creating
    // objects may run arbitrary Python code (a collection).
    return reduction_tuple(value_or_raise(std::move(result)));
  });
}

}  // namespace incremental_reducer
}  // namespace zorbant::py
