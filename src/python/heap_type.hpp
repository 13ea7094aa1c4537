// Shared plumbing of the three heap types.
//
// Every class is a heap type made from a PyType_Spec: not subclassable (no
// Py_TPFLAGS_BASETYPE), no instance __dict__, no weak references, immutable
// type attributes, and a name under "builtins" so __module__ reads
// "builtins". Each type object is created once per process, on first use,
// and shared by every later import.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "python/guard.hpp"
#include "python/pyref.hpp"

namespace zorbant::py {

inline constexpr unsigned int kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Returns `*slot`, creating the type from `spec` first if needed. Borrowed;
// null with the error indicator set if creation failed. The GIL serialises
// first uses.
inline PyTypeObject* shared_type(PyTypeObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return slot;
}

// A method table entry's function pointer, whatever its calling convention.
template <class Fn>
PyCFunction method_ptr(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// A new instance of `type`, an object struct `T` whose one C++ member
// `Member` is constructed in place from `args`. The member must construct
// without throwing (callers build the value first and move it in): once
// the memory is allocated, `destroy_object` is what frees it, and that
// destroys the member.
template <class T, auto Member, class... Args>
PyRef new_object(PyTypeObject* type, Args&&... args) {
  using M = std::remove_reference_t<decltype(std::declval<T&>().*Member)>;
  static_assert(std::is_nothrow_constructible_v<M, Args&&...>, "the member must construct without throwing");
  PyRef self = checked(type->tp_alloc(type, 0));
  std::construct_at(&(reinterpret_cast<T*>(self.get())->*Member), std::forward<Args>(args)...);
  return self;
}

// tp_dealloc for an object struct `T` whose one C++ member `Member` was
// constructed in place by `new_object`: destroys it, frees the memory and
// drops the instance's reference to its heap type.
template <class T, auto Member>
void destroy_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&(reinterpret_cast<T*>(self)->*Member));
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace zorbant::py
