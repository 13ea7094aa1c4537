/*
 * Builds the error texts for calls whose arguments do not fit a signature, and adapts a classic
 * tuple-and-dict call to the shared binder. The error functions raise a Python TypeError and leave
 * by a C++ exception, so control never returns to the binding loop that called them. The classic
 * path only reshapes its arguments into an item array and an indexable keyword list; matching,
 * ordering and checks are those of the vectorcall path.
 */
#include "python/binder.hpp"

#include <string>
#include <vector>

#include "python/guard.hpp"
#include "python/pyref.hpp"

namespace zorbant::py {
namespace {

std::string call_name(const Signature& sig) { return std::string(sig.call_name()); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

[[noreturn]] void missing(const Signature& sig, const std::vector<std::string_view>& names, const char* kind) {
  raise_type_error(call_name(sig) + " missing " + std::to_string(names.size()) + " required " + kind +
                   (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
}

}  // namespace

namespace detail {

bool keyword_matches_general(PyObject* keyword, std::string_view name) {
  if (!PyUnicode_Check(keyword)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
  // The failed conversion has set a Python exception; it is cleared because the answer is just "no
  // match", and the caller goes on to raise its own TypeError.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size)) == name;
}

void unexpected_keyword(const Signature& sig, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", call_name(sig).c_str(), keyword);
  throw_python_error();
}

void multiple_values(const Signature& sig, std::string_view name) {
  raise_type_error(call_name(sig) + " got multiple values for argument '" + std::string(name) + "'");
}

void too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::string text = call_name(sig) + " takes ";
  // With 2 required of 3 positional parameters and 4 arguments given, the text reads "takes from 2
  // to 3 positional arguments but 4 were given"; with none optional, the single count is used.
  if (sig.required_positional() == sig.positional()) {
    text += std::to_string(sig.positional());
  } else {
    text += "from " + std::to_string(sig.required_positional()) + " to " + std::to_string(sig.positional());
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise_type_error(text);
}

void missing_arguments(const Signature& sig, const Bound& bound) {
  std::vector<std::string_view> absent;
  for (std::size_t i = 0; i < sig.required_positional(); ++i) {
    if (!bound[i].given()) absent.push_back(sig[i].name);
  }
  if (!absent.empty()) missing(sig, absent, "positional");
  // Reached only with `absent` still empty, since `missing` does not return, so positional and
  // keyword-only names never mix in one message.
  for (std::size_t i = sig.positional(); i < sig.size(); ++i) {
    if (sig[i].required && !bound[i].given()) absent.push_back(sig[i].name);
  }
  if (!absent.empty()) missing(sig, absent, "keyword");
  internal_failure("a call was refused for missing arguments, yet none is missing");
}

}  // namespace detail

Bound bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // An empty tuple has no item 0 to take the address of; the null is never read, as the binder
  // then fills no positional slot.
  PyObject* const* items = nargs > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  // The dict belongs to the call; collect its entries in order first so the
  // binder sees the same keyword sequence as a vectorcall would.
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    keywords.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  // The vector can go when this returns: the result keeps the object pointers, borrowed from
  // `args` and `kwargs`, and none into the vector.
  return Binder::run(sig, items, nargs, static_cast<Py_ssize_t>(keywords.size()),
                     [&](Py_ssize_t k) { return keywords[static_cast<std::size_t>(k)]; });
}

}  // namespace zorbant::py
