// zorbant._lineage: the lineage of a reduction, for the zorbant package.
//
// It reduces a GraphStore in place, as GraphStore.reduce does, with a
// record of where each node went, and hands the reduced store back as a
// GraphStore of its own. zorbant_core's surface never changes for it: this
// module is built from the same sources, by the same build, into the same
// package, and reads zorbant_core's object layout directly (checked when it
// is imported). The Python side (zorbant/lineage.py) checks and shapes the
// arguments; this module binds them positionally and makes one core call
// per function.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/engine/saturation_engine.hpp"
#include "optimizer/lineage/lineage.hpp"
#include "python/binder.hpp"
#include "python/graph_store.hpp"
#include "python/guard.hpp"
#include "python/heap_type.hpp"
#include "python/pyref.hpp"

namespace zorbant::py::lineage {
namespace {

// ------------------------------------------------------------ conversions

PyRef int_of(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }

// An id argument: an int in 0 .. 2**32 - 1 (the Python side checks range
// against the graph first).
std::uint32_t to_id(PyObject* obj) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  if (v >= kNoNode) raise_value_error("no node with id " + std::to_string(v));
  return static_cast<std::uint32_t>(v);
}

bool to_bool(PyObject* obj) { return checked_status(PyObject_IsTrue(obj)) != 0; }

// A bytes object holding the elements of `v` in machine order.
template <class T>
PyRef bytes_of(std::span<const T> v) {
  PyRef b = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(v.size_bytes())));
  if (!v.empty()) std::memcpy(PyBytes_AS_STRING(b.get()), v.data(), v.size_bytes());
  return b;
}

PyRef id_list(std::span<const std::uint32_t> ids) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), int_of(ids[i]).release());
  return list;
}

// Runs pending signal handlers where the core holds no lock of ours.
void check_signals(void*) {
  if (PyErr_CheckSignals() < 0) throw_python_error();
}

// ------------------------------------------------------------ the Lineage object

struct LineageState {
  Fates fates;
  std::optional<ProofForest> forest;
  std::unique_ptr<SourceIndex> sources;  // built on first use
};

struct LineageObject {
  PyObject_HEAD
  LineageState state;
};

LineageState& state_of(PyObject* self) { return reinterpret_cast<LineageObject*>(self)->state; }

constexpr Signature kFate{"Lineage.fate()", {required("node")}};
constexpr Signature kSources{"Lineage.sources()", {required("reduced")}};
constexpr Signature kChain{"Lineage.chain()", {required("a"), required("b")}};

// (kind, reduced, member, representative) of one node; kNoNode for none.
PyObject* fate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kFate, args, nargs, kwnames);
    const Fates& f = state_of(self).fates;
    const std::uint32_t id = to_id(a[0].value);
    if (id >= f.kind.size()) raise_value_error("no node with id " + std::to_string(id));
    return checked(Py_BuildValue("(iIII)", int{f.kind[id]}, f.reduced[id], f.member[id], f.representative[id]));
  });
}

// The four arrays of every fate, as bytes: kind (one byte each), reduced,
// member and representative (four bytes each).
PyObject* fate_arrays(PyObject* self, PyObject*) {
  return guard([&] {
    const Fates& f = state_of(self).fates;
    PyRef kind = bytes_of(std::span<const std::uint8_t>(f.kind));
    PyRef reduced = bytes_of(std::span<const std::uint32_t>(f.reduced));
    PyRef member = bytes_of(std::span<const std::uint32_t>(f.member));
    PyRef rep = bytes_of(std::span<const std::uint32_t>(f.representative));
    return checked(PyTuple_Pack(4, kind.get(), reduced.get(), member.get(), rep.get()));
  });
}

// (is_stage, [[ids of member 0], [ids of member 1], ...]) or (False, [[ids]]).
PyObject* sources(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kSources, args, nargs, kwnames);
    LineageState& st = state_of(self);
    const std::uint32_t k = to_id(a[0].value);
    if (k >= st.fates.reduced_count) raise_value_error("no node with id " + std::to_string(k));
    if (!st.sources) st.sources = std::make_unique<SourceIndex>(index_sources(st.fates));
    const SourceIndex& s = *st.sources;
    const std::uint32_t b = s.slot_begin[k];
    const std::uint32_t e = s.slot_begin[k + 1];
    PyRef groups = checked(PyList_New(e - b));
    for (std::uint32_t slot = b; slot < e; ++slot) {
      const std::span<const std::uint32_t> ids(s.ids.data() + s.id_begin[slot], s.id_begin[slot + 1] - s.id_begin[slot]);
      PyList_SET_ITEM(groups.get(), slot - b, id_list(ids).release());
    }
    PyRef stage = PyRef::borrow(s.is_stage[k] ? Py_True : Py_False);
    return checked(PyTuple_Pack(2, stage.get(), groups.get()));
  });
}

// The chain from a to b as one flat tuple of ints: the step count, then
// per step rule (-1 for a congruence), at (-1 with it), from, from_swapped
// (0 or 1), to, to_swapped, the pair count and the pairs' ids; or None when
// the two are not one. One tuple of ints, where a list of tuples would be
// dozens of objects that the collector tracks for as long as the answer
// lives.
PyObject* chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound bound = bind(kChain, args, nargs, kwnames);
    const LineageState& st = state_of(self);
    if (!st.forest) raise_value_error("this reduction was made without explanations");
    const std::uint32_t a = to_id(bound[0].value);
    const std::uint32_t b = to_id(bound[1].value);
    const std::uint64_t n = st.fates.kind.size();
    if (a >= n) raise_value_error("no node with id " + std::to_string(a));
    if (b >= n) raise_value_error("no node with id " + std::to_string(b));
    const auto steps = explain_chain(st.fates, *st.forest, a, b);
    if (!steps) return PyRef::borrow(Py_None);
    std::size_t size = 1;
    for (const ChainStep& s : *steps) size += 7 + s.pairs.size();
    PyRef flat = checked(PyTuple_New(static_cast<Py_ssize_t>(size)));
    Py_ssize_t k = 0;
    const auto put = [&](long long v) { PyTuple_SET_ITEM(flat.get(), k++, checked(PyLong_FromLongLong(v)).release()); };
    put(static_cast<long long>(steps->size()));
    for (const ChainStep& s : *steps) {
      put(s.rule == PipelineRecord::kNoRule ? -1 : int{s.rule});
      put(s.at == kNoNode ? -1 : static_cast<long long>(s.at));
      put(s.from);
      put(s.from_swapped ? 1 : 0);
      put(s.to);
      put(s.to_swapped ? 1 : 0);
      put(static_cast<long long>(s.pairs.size() / 2));
      for (const std::uint32_t x : s.pairs) put(x);
    }
    return flat;
  });
}

PyMethodDef kLineageMethods[] = {
    {"fate", method_ptr(fate), METH_FASTCALL | METH_KEYWORDS,
     "fate($self, node, /)\n--\n\n(kind, reduced, member, representative) of one node."},
    {"fate_arrays", method_ptr(fate_arrays), METH_NOARGS,
     "fate_arrays($self, /)\n--\n\nEvery fate as four arrays of bytes: kind (u8), reduced, member, representative (u32)."},
    {"sources", method_ptr(sources), METH_FASTCALL | METH_KEYWORDS,
     "sources($self, reduced, /)\n--\n\n(is_stage, one ascending id list per member or for the node)."},
    {"chain", method_ptr(chain), METH_FASTCALL | METH_KEYWORDS,
     "chain($self, a, b, /)\n--\n\nThe steps that make nodes a and b one, as one flat tuple of ints, or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kLineageSlots[] = {
    {Py_tp_doc, const_cast<char*>("What one reduction did with each node; made by reduce().")},
    {Py_tp_methods, kLineageMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<LineageObject, &LineageObject::state>)},
    {0, nullptr},
};

PyType_Spec kLineageSpec{"zorbant._lineage.Lineage", sizeof(LineageObject), 0, kClassFlags, kLineageSlots};
PyTypeObject* g_lineage_type = nullptr;

// ------------------------------------------------------------ module functions

// ------------------------------------------------------------ zorbant_core's stores

// zorbant_core.GraphStore, checked at import to have the object layout this
// module was built against.
PyTypeObject* g_store_type = nullptr;

Store& store_in(PyObject* obj) {
  if (!Py_IS_TYPE(obj, g_store_type)) raise_type_error("store must be a zorbant_core.GraphStore");
  Store* store = reinterpret_cast<GraphStoreObject*>(obj)->store.get();
  ensure(store != nullptr, "GraphStore object without a store");
  return *store;
}

// ------------------------------------------------------------ module functions

constexpr Signature kReduce{"_lineage.reduce()",
                            {required("store"), required("outputs"), required("maximal_fusion"), required("explain")}};

// reduce(store, outputs, maximal_fusion, explain) -> (reduced store,
// counts, reduced outputs, Lineage). `outputs` is None (the store's marks)
// or the ids as bytes of unsigned 64-bit machine words.
//
// The store is read as GraphStore.reduce reads it: from a snapshot, so
// that other threads may go on adding to it. What lineage needs of the
// graph is copied out before the record becomes fates and a proof forest,
// so that only the reduced store and the lineage outlive the call.
PyObject* reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    const Bound a = bind(kReduce, args, nargs, kwnames);
    const Store& store = store_in(a[0].value);
    std::optional<std::vector<NodeId>> outputs;
    if (a[1].value != Py_None) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      checked_status(PyBytes_AsStringAndSize(a[1].value, &data, &size));
      outputs.emplace(static_cast<std::size_t>(size) / sizeof(NodeId));
      if (size > 0) std::memcpy(outputs->data(), data, outputs->size() * sizeof(NodeId));
    }
    const bool maximal_fusion = to_bool(a[2].value);
    const bool explain = to_bool(a[3].value);
    PyTypeObject* type = shared_type(g_lineage_type, kLineageSpec);
    if (type == nullptr) throw_python_error();

    Interrupt interrupt(check_signals, nullptr);
    const SaturationEngine engine(&interrupt);
    Lineage lineage = value_or_raise(reduce_with_lineage(store, id_span(outputs), engine, maximal_fusion, explain, &interrupt));
    PyRef reduced = new_object<GraphStoreObject, &GraphStoreObject::store>(g_store_type, std::move(lineage.reduced.store));

    settle_fates(lineage);
    std::optional<ProofForest> forest;
    if (lineage.forest_input) {
      forest = build_forest(std::move(*lineage.forest_input), &interrupt);
      lineage.forest_input.reset();
    }

    const ReductionReport& r = lineage.reduced.report;
    PyRef counts = checked(Py_BuildValue("(KKKKKK)", r.input_nodes, r.reachable_nodes, r.canonical_nodes, r.stages,
                                         r.reduced_nodes, r.boundary_nodes));
    PyRef outs = id_list(lineage.outputs);
    PyRef object = new_object<LineageObject, &LineageObject::state>(
        type, LineageState{std::move(lineage.fates), std::move(forest), nullptr});
    return checked(PyTuple_Pack(4, reduced.get(), counts.get(), outs.get(), object.get()));
  });
}

PyMethodDef kModuleMethods[] = {
    {"reduce", method_ptr(reduce), METH_FASTCALL | METH_KEYWORDS,
     "reduce(store, outputs, maximal_fusion, explain, /)\n--\n\n"
     "Reduces `store` and records its lineage: (reduced store, counts, reduced outputs, Lineage)."},
    {nullptr, nullptr, 0, nullptr},
};

// A failure inside this module raises zorbant_core's own PanicException,
// so that one `except` clause serves both modules.
//
// The two extensions ship together, built by one build from one tree; the
// size check refuses a zorbant_core whose GraphStore objects have another
// layout (a module left over from another build) before any is touched.
int exec_module(PyObject* module) {
  PyRef core = PyRef::steal(PyImport_ImportModule("zorbant_core"));
  if (!core) return -1;
  PyRef panic = PyRef::steal(PyObject_GetAttrString(core.get(), "PanicException"));
  if (!panic) return -1;
  PyRef store_type = PyRef::steal(PyObject_GetAttrString(core.get(), "GraphStore"));
  if (!store_type) return -1;
  if (!PyType_Check(store_type.get()) ||
      reinterpret_cast<PyTypeObject*>(store_type.get())->tp_basicsize !=
          static_cast<Py_ssize_t>(sizeof(GraphStoreObject))) {
    PyErr_SetString(PyExc_ImportError, "zorbant._lineage and zorbant_core come from different builds");
    return -1;
  }
  use_panic_exception(panic.get());
  // Kept for the life of the process, as zorbant_core keeps its own types.
  g_store_type = reinterpret_cast<PyTypeObject*>(store_type.release());
  if (PyModule_AddIntConstant(module, "NO_NODE", kNoNode) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_lineage", "The lineage of a reduction (private; see zorbant).",
                          0, kModuleMethods, kModuleSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zorbant::py::lineage

PyMODINIT_FUNC PyInit__lineage() { return PyModuleDef_Init(&zorbant::py::lineage::kModuleDef); }
