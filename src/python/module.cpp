// The module zorbant_core: multi-phase initialisation with one execution
// step that registers the three classes and version(), in that order, each
// also listed in __all__.
#include <exception>
#include <utility>

#include "python/graph_store.hpp"
#include "python/guard.hpp"
#include "python/incremental_reducer.hpp"
#include "python/payload_descriptor.hpp"
#include "python/pyref.hpp"

namespace zorbant::py {
namespace {

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.0.1"); }

PyMethodDef kVersionDef = {"version", version, METH_NOARGS, "version()\n--\n\n"};

// Sets module.<name> and appends name to __all__, creating __all__ first
// if the module has none.
void add_public(PyObject* module, const char* name, PyObject* value) {
  checked_status(PyModule_AddObjectRef(module, name, value));
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = checked(PyList_New(0));
    checked_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) raise_type_error("__all__ must be a list");
  PyRef name_object = checked(PyUnicode_FromString(name));
  checked_status(PyList_Append(all.get(), name_object.get()));
}

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) throw_python_error();
  add_public(module, name, reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) {
  // The C++ runtime keeps its exception state in thread-local storage that
  // this thread allocates on first use. Used first by a std::bad_alloc
  // under an address-space cap, that allocation fails too and the process
  // aborts instead of raising MemoryError; touching it here, while memory
  // is plentiful, settles it for the importing thread. The call is pure to
  // the compiler, so its result is kept where it cannot be dropped.
  [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();
  PyObject* done = guard([&] {
    add_class(module, "GraphStore", graph_store_type());
    add_class(module, "PayloadDescriptor", payload_descriptor_type());
    add_class(module, "IncrementalReducer", incremental_reducer_type());

    PyRef module_name = checked(PyModule_GetNameObject(module));
    PyRef function = checked(PyCFunction_NewEx(&kVersionDef, module, module_name.get()));
    PyRef function_name = checked(PyObject_GetAttrString(function.get(), "__name__"));
    const char* name = PyUnicode_AsUTF8(function_name.get());
    if (name == nullptr) throw_python_error();
    add_public(module, name, function.get());

    // Reachable for `except zorbant_core.PanicException`, but not exported.
    PyObject* panic = panic_exception_type();
    if (panic == nullptr) throw_python_error();
    checked_status(PyModule_AddObjectRef(module, "PanicException", panic));
    return PyRef::borrow(Py_None);
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zorbant_core",
    .m_doc = "",
    .m_size = 0,  // no per-module state
    .m_methods = nullptr,
    .m_slots = kSlots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace zorbant::py

PyMODINIT_FUNC PyInit_zorbant_core(void) { return PyModuleDef_Init(&zorbant::py::kModule); }
