// PyRef: an owning, move-only reference to a Python object.
//
// Method bodies never call Py_DECREF themselves: every new reference goes
// into a PyRef the moment the C API hands it out, so an early return or a
// C++ exception releases it. Release ownership to the interpreter with
// `release()` (for example when returning a result).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zorbant::py {

class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over a new reference (as returned by most C API calls). A null
  // pointer gives an empty PyRef; the caller checks for it.
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to an object the caller does not own.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Hands the reference to the caller (a new reference, or null).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

  void reset() noexcept {
    PyObject* old = std::exchange(obj_, nullptr);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace zorbant::py
