#include "python/guard.hpp"

#include <string>

namespace zorbant::py {
namespace {

// Owned by the process: created on first use, never freed, shared by every
// import of the module.
PyObject* g_panic_exception = nullptr;

constexpr const char* kPanicDoc =
    "An internal failure of zorbant_core: a broken invariant, such as a store lock poisoned by an\n"
    "earlier failure. Derives from BaseException, so `except Exception` does not catch it; the\n"
    "object that raised it should not be used again.";

// Texts from the core are UTF-8; a stray byte must not turn a report into a
// decoding error.
PyRef message_object(std::string_view text) noexcept {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void set_error(PyObject* type, std::string_view text) noexcept {
  PyRef message = message_object(text);
  if (message) PyErr_SetObject(type, message.get());
}

}  // namespace

void throw_python_error() {
  if (!PyErr_Occurred()) internal_failure("a Python error was signalled without an exception set");
  throw PythonError{};
}

void raise_type_error(std::string_view text) {
  set_error(PyExc_TypeError, text);
  throw PythonError{};
}

void raise_value_error(std::string_view text) {
  set_error(PyExc_ValueError, text);
  throw PythonError{};
}

void raise_overflow_error(std::string_view text) {
  set_error(PyExc_OverflowError, text);
  throw PythonError{};
}

PyObject* panic_exception_type() {
  // The GIL serialises first uses; creating the class cannot run code that
  // would create it a second time.
  if (g_panic_exception == nullptr) {
    g_panic_exception =
        PyErr_NewExceptionWithDoc("zorbant_core.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  }
  return g_panic_exception;
}

void use_panic_exception(PyObject* type) noexcept {
  if (g_panic_exception == nullptr) {
    Py_INCREF(type);
    g_panic_exception = type;
  }
}

void set_panic(std::string_view text) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the failure to create it is what gets raised
  set_error(type, text);
}

namespace detail {

void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) set_panic("a Python error was signalled without an exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // InternalError and anything else the core did not expect.
    set_panic(e.what());
  } catch (...) {
    set_panic("unknown internal failure");
  }
}

}  // namespace detail
}  // namespace zorbant::py
