#include "python/convert.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "python/graph_store.hpp"
#include "python/guard.hpp"

namespace zorbant::py {
namespace {

// ------------------------------------------------------- argument prefix

// Rewrites the pending exception, if it is a TypeError exactly, into
// "argument '<name>': <its text>" caused by it. Anything else (subclasses
// included) stays as it is.
void add_argument_prefix(std::string_view name) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  if (!Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(raised);
    return;
  }
  PyRef original = PyRef::steal(raised);
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  if (!text) return;  // that failure is what gets raised
  const std::string quoted_name(name);
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", quoted_name.c_str(), text.get()));
  if (!message) return;
  PyRef wrapped = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) return;
  PyException_SetCause(wrapped.get(), original.release());  // steals the cause
  PyErr_SetRaisedException(wrapped.release());
}

// The one place that names arguments in conversion errors.
template <class Convert>
auto named(const Arg& arg, Convert&& convert) -> decltype(convert(arg.value)) {
  try {
    return std::forward<Convert>(convert)(arg.value);
  } catch (const PythonError&) {
    add_argument_prefix(arg.name);
    throw;
  }
}

// ------------------------------------------------------- element conversions

// An exact int small enough to sit in one digit: its value read in place,
// or nothing for every other object, which takes the general conversion.
inline std::optional<Py_ssize_t> compact_value(PyObject* obj) noexcept {
  if (!PyLong_CheckExact(obj)) return std::nullopt;
  const auto* number = reinterpret_cast<PyLongObject*>(obj);
  if (!PyUnstable_Long_IsCompact(number)) return std::nullopt;
  return PyUnstable_Long_CompactValue(number);
}

// A negative value is left to the general conversion, which raises its own
// error for it.
inline std::optional<NodeId> compact_id(PyObject* item) noexcept {
  const auto value = compact_value(item);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<NodeId>(*value);
}

NodeId node_id_of(PyObject* item) {
  if (const auto id = compact_id(item)) return *id;
  PyRef index;
  if (!PyLong_Check(item)) {
    index = checked(PyNumber_Index(item));
    item = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(item);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return static_cast<NodeId>(value);
}

// Discards the error of a conversion that was only tried, unless it is one
// that must reach the caller whatever the conversion: an interrupt (Ctrl-C
// while a hook ran), an exit, or memory running out.
void discard_tried_error() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
      PyErr_ExceptionMatches(PyExc_MemoryError)) {
    throw_python_error();
  }
  PyErr_Clear();
}

// Fills `ids`, a std::vector or an IdList.
template <class Ids>
void id_list_of(PyObject* obj, Ids& ids) {
  // An exact list (the usual argument) is a sequence and not a str, so it
  // skips both tests below.
  if (PyList_CheckExact(obj)) {
    // A plain int runs no code, so while the items are plain ints the list
    // cannot change and they are read straight into the room reserved.
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    ids.reserve(static_cast<std::size_t>(n));
    PyObject* const* items = reinterpret_cast<PyListObject*>(obj)->ob_item;
    Py_ssize_t i = 0;
    while (i < n) {
      const auto id = compact_id(items[i]);
      if (!id) break;
      if constexpr (requires { ids.push_back_reserved(*id); }) {
        ids.push_back_reserved(*id);
      } else {
        ids.push_back(*id);
      }
      ++i;
    }
    // From the first other item on, element hooks (__index__) may run
    // Python code that changes the list, so each item is held while it
    // converts and the size is read again each time.
    for (; i < PyList_GET_SIZE(obj); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
      ids.push_back(node_id_of(item.get()));
    }
    return;
  }
  if (PyUnicode_Check(obj)) {
    raise_type_error("'str' object can't be taken as a list of node ids");
  }
  if (!PySequence_Check(obj)) raise_type_mismatch(obj, "Sequence");
  if (PyTuple_CheckExact(obj)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    ids.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) ids.push_back(node_id_of(PyTuple_GET_ITEM(obj, i)));
    return;
  }

  // The length is a size hint only; a sequence that can't tell is fine. It
  // may also claim far more than iteration yields, so it reserves at most
  // a modest amount and the list grows as it is read beyond that.
  constexpr Py_ssize_t kMostReservedFromHint = 4096;
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0) {
    discard_tried_error();
  } else {
    ids.reserve(static_cast<std::size_t>(std::min(hint, kMostReservedFromHint)));
  }
  PyRef iterator = checked(PyObject_GetIter(obj));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) ids.push_back(node_id_of(item.get()));
  if (PyErr_Occurred()) throw_python_error();
}

// The order of the tests decides the kind: exactly bool, then a 64-bit int,
// then a float, then a str. A failed test is discarded, not raised. An
// exact float or str can't pass the integer test (neither has __index__),
// so they are recognised first, without raising and clearing its error.
// A Str value borrows the text of `value`, which the caller holds.
ValueView param_value_of(PyObject* value) {
  if (Py_IS_TYPE(value, &PyBool_Type)) return {ValueKind::Bool, value == Py_True ? 1u : 0u};
  if (PyFloat_CheckExact(value)) return {ValueKind::Float, float_bits(PyFloat_AS_DOUBLE(value))};
  if (PyUnicode_CheckExact(value)) return {ValueKind::Str, 0, text_of(value)};
  if (const auto small = compact_value(value)) {
    return {ValueKind::Int, static_cast<std::uint64_t>(static_cast<std::int64_t>(*small))};
  }

  const long long as_int = PyLong_AsLongLong(value);
  if (!(as_int == -1 && PyErr_Occurred())) return {ValueKind::Int, static_cast<std::uint64_t>(as_int)};
  discard_tried_error();

  const double as_float = PyFloat_AsDouble(value);
  if (!(as_float == -1.0 && PyErr_Occurred())) return {ValueKind::Float, float_bits(as_float)};
  discard_tried_error();

  if (PyUnicode_Check(value)) return {ValueKind::Str, 0, text_of(value)};
  raise_type_error("param values must be int, float, bool, or str");
}

// Whether `param_value_of` of `value` runs no Python code (no __index__,
// __float__ or other hook): the exact types it takes as they are.
bool converts_without_code(PyObject* value) noexcept {
  return PyFloat_CheckExact(value) || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         Py_IS_TYPE(value, &PyBool_Type);
}

bool flag_of(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // NumPy's boolean scalar, recognised by its type's name so that NumPy is
  // never imported here ("numpy.bool" since NumPy 2, "numpy.bool_" before).
  const char* type_name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(type_name, "numpy.bool") == 0 || std::strcmp(type_name, "numpy.bool_") == 0) {
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (number != nullptr && number->nb_bool != nullptr) {
      const int truth = number->nb_bool(obj);
      if (truth < 0) throw_python_error();
      return truth != 0;
    }
  }
  raise_type_mismatch(obj, "bool");
}

}  // namespace

// ------------------------------------------------------- Python -> core

std::string type_mismatch_text(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) return "'None' is not an instance of '" + std::string(expected) + "'";
  std::string type_name = "<failed to extract type name>";
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size)) {
      type_name.assign(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return "'" + type_name + "' object is not an instance of '" + std::string(expected) + "'";
}

void raise_type_mismatch(PyObject* obj, std::string_view expected) {
  raise_type_error(type_mismatch_text(obj, expected));
}

std::string_view text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_type_mismatch(obj, "str");
  // Names and keys are nearly always ASCII, whose characters are their UTF-8.
  if (PyUnicode_IS_COMPACT_ASCII(obj)) {
    return {static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj))};
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) throw_python_error();
  return {utf8, static_cast<std::size_t>(size)};
}

std::string_view to_text(const Arg& arg) { return named(arg, text_of); }

std::optional<std::string_view> to_optional_text(const Arg& arg) {
  if (arg.none()) return std::nullopt;
  return to_text(arg);
}

std::vector<NodeId> to_id_list(const Arg& arg) {
  return named(arg, [](PyObject* obj) {
    std::vector<NodeId> ids;
    id_list_of(obj, ids);
    return ids;
  });
}

void to_id_list(const Arg& arg, IdList& out) {
  named(arg, [&](PyObject* obj) { id_list_of(obj, out); });
}

std::optional<std::vector<NodeId>> to_optional_id_list(const Arg& arg) {
  if (arg.none()) return std::nullopt;
  return to_id_list(arg);
}

void Params::release() noexcept {
  for (PyObject* obj : held_) Py_DECREF(obj);
}

void Params::hold(PyObject* obj) {
  held_.reserve_one_more();  // so that the push cannot fail after the incref
  Py_INCREF(obj);
  held_.push_back(obj);
}

void to_params_of(PyObject* dict, Params& out) {
  if (!PyDict_Check(dict)) raise_type_error("params must be a dict or None");

  // Walk the dict's own storage. A value's hook may change the dict, which
  // ends the call the way the interpreter's own iteration would, and the
  // texts must outlive the call either way, so where a hook could run each
  // key and value is held. Nearly always every key is an exact str and
  // every value an exact bool, int, float or str, whose conversions run no
  // Python code: the dict, which the caller holds, keeps them alive, and
  // nothing is held. The first other key or value starts the walk again,
  // holding; nothing has run by then that could tell the two walks apart.
  const Py_ssize_t initial_size = PyDict_GET_SIZE(dict);
  out.entries_.reserve(static_cast<std::size_t>(initial_size));
  const auto walk = [&](bool hold) {
    Py_ssize_t position = 0;
    Py_ssize_t seen = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(dict, &position, &raw_key, &raw_value)) {
      if (!hold && !(PyUnicode_CheckExact(raw_key) && converts_without_code(raw_value))) return false;
      if (seen++ == initial_size) internal_failure("dictionary keys changed during iteration");
      if (hold) {
        out.hold(raw_key);
        out.hold(raw_value);
      }
      const std::string_view key = text_of(raw_key);
      const ValueView converted = param_value_of(raw_value);
      if (PyDict_GET_SIZE(dict) != initial_size) internal_failure("dictionary changed size during iteration");
      out.entries_.push_back(ParamView{key, converted});
    }
    return true;
  };
  if (!walk(false)) {
    out.entries_.clear();
    walk(true);
  }
  // Dict keys are distinct, so any sort gives the one order (and std::sort
  // needs no scratch buffer).
  std::sort(out.entries_.begin(), out.entries_.end(),
            [](const ParamView& a, const ParamView& b) { return a.key < b.key; });
}

std::span<const std::uint8_t> to_bytes(const Arg& arg) {
  return named(arg, [](PyObject* obj) {
    if (!PyBytes_Check(obj)) raise_type_mismatch(obj, "bytes");
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  });
}

bool to_flag(const Arg& arg, bool if_absent) {
  if (!arg.given()) return if_absent;
  return named(arg, flag_of);
}

Store& to_store(const Arg& arg) {
  return named(arg, [](PyObject* obj) -> Store& {
    if (!is_graph_store(obj)) raise_type_mismatch(obj, "GraphStore");
    return store_of(obj);
  });
}

// ------------------------------------------------------- core -> Python

PyRef int_object(std::uint64_t value) {
  // The signed constructor builds a one-digit int directly, where the
  // unsigned one counts digits first; every node id takes that way.
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return checked(PyLong_FromLongLong(static_cast<long long>(value)));
  }
  return checked(PyLong_FromUnsignedLongLong(value));
}

PyRef int_object(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }

PyRef id_list_object(std::span<const NodeId> ids) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), int_object(ids[i]).release());
  }
  return list;
}

PyRef id_list_object(std::span<const std::uint32_t> ids) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLong(ids[i])).release());
  }
  return list;
}

PyRef text_object(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

PyRef bool_object(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

}  // namespace zorbant::py
