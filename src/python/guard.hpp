// The one guard every method, getter and constructor body runs inside, and
// the ways a body reports failure to it.
//
// Inside a body, failure is a C++ exception:
//   - `PythonError`: the interpreter's error indicator is set (a C API call
//     failed, or one of the raise_* helpers below set it). The guard returns
//     NULL and the exception reaches Python as it is.
//   - `zorbant::InternalError` or any other std::exception: a broken
//     invariant. The guard raises `PanicException` with the failure's text.
//   - std::bad_alloc: `MemoryError`.
// So a body reads straight through (bind, convert, one core call, convert
// back) and never checks return codes by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "python/pyref.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace zorbant::py {

// Thrown once the interpreter's error indicator holds the exception to raise.
struct PythonError {};

// Throws PythonError; the error indicator must already be set.
[[noreturn]] void throw_python_error();

// Set the indicator to a new exception of the given class and throw.
[[noreturn]] void raise_type_error(std::string_view text);
[[noreturn]] void raise_value_error(std::string_view text);
[[noreturn]] void raise_overflow_error(std::string_view text);

// Wraps a new reference returned by the C API; null means that the call
// failed with the error indicator set.
inline PyRef checked(PyObject* new_reference) {
  if (new_reference == nullptr) throw_python_error();
  return PyRef::steal(new_reference);
}
// For C API calls that return -1 on failure.
inline int checked_status(int status) {
  if (status < 0) throw_python_error();
  return status;
}

// The value of a store operation, or ValueError with the BadNodeId text.
template <class T>
T value_or_raise(Expected<T, BadNodeId>&& result) {
  if (!result) raise_value_error(result.error().message());
  return std::move(result).value();
}

// The id of an interned node; ValueError for an input that names no node,
// OverflowError for a store that cannot grow any more.
inline NodeId value_or_raise(Expected<NodeId, InternError>&& result) {
  if (!result) {
    if (result.error().full) raise_overflow_error(result.error().message());
    raise_value_error(result.error().message());
  }
  return *result;
}

// `PanicException`: derived directly from BaseException (so `except
// Exception` does not catch it), created once per process on first use.
// Returns a borrowed reference, or null with the error indicator set.
PyObject* panic_exception_type();

// For another extension of the package, which raises zorbant_core's own
// class: hands it over (a borrowed reference, kept for the process) before
// any of its methods runs. zorbant_core itself never calls this.
void use_panic_exception(PyObject* type) noexcept;

// Raises PanicException (or whatever failed while creating it) with `text`.
void set_panic(std::string_view text) noexcept;

namespace detail {
// Maps the exception in flight to the Python error indicator.
void translate_current_exception() noexcept;
}  // namespace detail

// Runs `body` (returning a PyRef) and hands its result to the interpreter.
// Returns a new reference, or NULL with the error indicator set.
template <class Body>
PyObject* guard(Body&& body) noexcept {
  try {
    PyRef result = std::forward<Body>(body)();
    if (!result && !PyErr_Occurred()) set_panic("a method returned no result and raised no error");
    return result.release();
  } catch (...) {
    detail::translate_current_exception();
    return nullptr;
  }
}

}  // namespace zorbant::py
