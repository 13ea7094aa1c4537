/*
 * Builds the Python type that wraps a Store and converts between the two in both directions.
 * kSlots gathers the docstring, constructor, destructor and method table, kSpec points at it, and
 * graph_store_type turns that into the type object kept in g_graph_store_type. An object starts
 * either in graph_store_new, when Python calls the class, or in wrap_store, when C++ code hands
 * over a finished store; both end in new_object. In the other direction is_graph_store tests an
 * object and store_of then reaches its store, in that order, because store_of does not test the
 * type itself.
 */
#include "python/graph_store.hpp"

#include <utility>

#include "python/binder.hpp"
#include "python/guard.hpp"
#include "python/heap_type.hpp"

namespace zorbant::py {
namespace {

// Null until graph_store_type first succeeds. is_graph_store reads it directly, so both must go on
// using this one variable.
PyTypeObject* g_graph_store_type = nullptr;

// The empty parameter list means that the constructor takes no arguments, positional or keyword.
constexpr Signature kNew{"GraphStore.__new__()", {}};

// Runs inside guard, so a C++ exception never crosses into the interpreter: a std::bad_alloc from
// make_unique, for example, becomes MemoryError and a NULL return.
PyObject* graph_store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // kSlots has no tp_init, and object's own __init__ lets extra arguments pass when a type
    // overrides __new__, so stray arguments can be refused only here. Binding first also means
    // that a refused call allocates no Store.
    bind(kNew, args, kwargs);
    // The member pointer named here must match the one given to destroy_object in kSlots, so that
    // the field filled at creation is the one torn down at the end.
    return new_object<GraphStoreObject, &GraphStoreObject::store>(type, std::make_unique<Store>());
  });
}

// Registration order is part of the interface.
PyMethodDef kMethods[] = {
    {"add_source", method_ptr(graph_store::add_source), METH_FASTCALL | METH_KEYWORDS,
     "add_source($self, name, params=None)\n--\n\n"},
    {"add_op", method_ptr(graph_store::add_op), METH_FASTCALL | METH_KEYWORDS,
     "add_op($self, name, inputs, params=None)\n--\n\n"},
    {"add_reduction", method_ptr(graph_store::add_reduction), METH_FASTCALL | METH_KEYWORDS,
     "add_reduction($self, name, inputs, params=None)\n--\n\n"},
    {"add_external", method_ptr(graph_store::add_external), METH_FASTCALL | METH_KEYWORDS,
     "add_external($self, descriptor, inputs, params=None)\n--\n\n"},
    {"add_exchange", method_ptr(graph_store::add_exchange), METH_FASTCALL | METH_KEYWORDS,
     "add_exchange($self, inputs, params=None)\n--\n\n"
     "Record an `Exchange` boundary (plan M39 \u00a72.1). No `name` \u2014 an Exchange's identity is its\n"
     "scheme `ParamMap` (`params`) + its one logical input; `nodes()` shows its kind as \"exchange\"."},
    {"node_count", method_ptr(graph_store::node_count), METH_NOARGS, "node_count($self)\n--\n\n"},
    {"to_dot", method_ptr(graph_store::to_dot), METH_NOARGS, "to_dot($self)\n--\n\n"},
    {"serialize", method_ptr(graph_store::serialize), METH_FASTCALL | METH_KEYWORDS,
     "serialize($self, outputs=None)\n--\n\n"
     "Serialize the IR to the canonical, versioned, byte-identical durable form (plan M8 / A.3.1:\n"
     "the serializable IR \u2014 not cloudpickle \u2014 is the canonical durable representation). With\n"
     "`outputs=` the bytes flag EXACTLY that set, ignoring stored marks (M22: outputs are a\n"
     "property of the compile request); the default keeps the marks-based behavior."},
    {"deserialize", method_ptr(graph_store::deserialize), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "deserialize(data)\n--\n\n"
     "Rebuild a store from canonical bytes. A round trip reproduces the same node ids, so\n"
     "`serialize` of the result is byte-identical to the input (plan M8 determinism gate)."},
    {"nodes", method_ptr(graph_store::nodes), METH_NOARGS,
     "nodes($self)\n--\n\n"
     "Structured, read-only view of every node in id order (plan M9: `inspect` renders the IR and\n"
     "`reproduce` interprets it). Each entry is a dict with `id`, `kind`\n"
     "(source|op|reduction|external|stage), `name`, `params`, `inputs`, `output` (bool), plus a\n"
     "`descriptor` dict for external nodes and `n_members` for stage nodes."},
    {"outputs", method_ptr(graph_store::outputs), METH_NOARGS,
     "outputs($self)\n--\n\n"
     "The marked output node ids, in mark order (what an IR evaluator returns, in order)."},
    {"reduce", method_ptr(graph_store::reduce), METH_FASTCALL | METH_KEYWORDS,
     "reduce($self, *, maximal_fusion=False, outputs=None)\n--\n\n"
     "Reduce via the M4 optimizer (DCE + CSE + equality-saturation stage fusion behind\n"
     "RewriteEngine). Returns the reduced store and a report dict. `maximal_fusion=True` opts in\n"
     "to fusing fan-out ops whose consumers all land in one stage (the default single-use rule is\n"
     "pinned by the frozen M4 suite)."},
    {"reduce_incremental", method_ptr(graph_store::reduce_incremental), METH_FASTCALL | METH_KEYWORDS,
     "reduce_incremental($self, *, outputs=None)\n--\n\n"
     "One-shot incremental reduction of the current graph (same result as `reduce`). For genuine\n"
     "step-by-step reduction while building, use `IncrementalReducer`."},
    {"reduction_report", method_ptr(graph_store::reduction_report), METH_FASTCALL | METH_KEYWORDS,
     "reduction_report($self, *, outputs=None)\n--\n\n"
     "The reduction report for the current graph, without keeping the reduced store."},
    {nullptr, nullptr, 0, nullptr},
};

// The docstring's text is the module's contract. Its last claim speaks of
// the store's design, not of a build: every method takes the store's own
// lock and nothing of its state relies on the GIL. The module is built for
// CPython 3.12, which has no free-threaded build, and declares no
// `Py_mod_gil` slot, so an interpreter without the GIL would enable it again
// for this module; running truly without it is untested.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "GraphStore()\n--\n\n"
                    "A thread-safe, interned graph store. Immutable from Python: its nodes and output marks\n"
                    "live behind a lock (interior mutability) and change only through its methods, so one\n"
                    "store can be shared across threads, both under the GIL and on free-threaded interpreters.")},
    {Py_tp_new, reinterpret_cast<void*>(graph_store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<GraphStoreObject, &GraphStoreObject::store>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The part of the name before the last dot becomes `__module__` and the rest the class name, so
// Python shows the class as plain GraphStore. The basicsize covers the object header and the
// unique_ptr, so a field added to GraphStoreObject is counted without a change here.
PyType_Spec kSpec{
    .name = "builtins.GraphStore",
    .basicsize = sizeof(GraphStoreObject),
    .itemsize = 0,
    .flags = kClassFlags,
    .slots = kSlots,
};

}  // namespace

PyTypeObject* graph_store_type() { return shared_type(g_graph_store_type, kSpec); }

// Asking never creates the type: while it does not exist no instance can exist either, so the
// answer is false and no error is set.
bool is_graph_store(PyObject* obj) {
  // An exact type comparison is enough because the class can't be subclassed; allowing subclasses
  // would need a subtype test here.
  return g_graph_store_type != nullptr && Py_IS_TYPE(obj, g_graph_store_type);
}

// The cast is unchecked, so any other kind of object would be read with the wrong layout; to_store
// calls is_graph_store first for that reason. The reference is borrowed from the object, and the
// caller must keep the object alive while using it.
Store& store_of(PyObject* obj) {
  Store* store = reinterpret_cast<GraphStoreObject*>(obj)->store.get();
  ensure(store != nullptr, "GraphStore object without a store");
  return *store;
}

// Takes the store by value, so if a step before the move throws, the unique_ptr still owns the
// store and frees it.
PyRef wrap_store(std::unique_ptr<Store> store) {
  // Upholds the rule that a constructed object always has a store, which store_of depends on.
  ensure(store != nullptr, "wrap_store given no store");
  PyTypeObject* type = graph_store_type();
  // A null type comes with the error indicator already set, so this only turns it into the C++
  // exception that guard expects.
  if (type == nullptr) throw_python_error();
  return new_object<GraphStoreObject, &GraphStoreObject::store>(type, std::move(store));
}

}  // namespace zorbant::py
