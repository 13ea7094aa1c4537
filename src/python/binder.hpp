// Binding call arguments to a method's parameters, with the interpreter's
// own keyword rules and error texts.
//
// Each method with arguments declares one `Signature` (a constant beside the
// method) and calls `bind` first thing inside its guard:
//
//   constexpr Signature kAddOp{"GraphStore.add_op()",
//                              {required("name"), required("inputs"), optional("params")}};
//   constexpr std::size_t kName = kAddOp.index_of("name");
//   const Bound a = bind(kAddOp, args, nargs, kwnames);
//   a[kName]  // an Arg: the object (or null when left out) and its name
//
// Arguments are read through such constants, never by bare position, so that
// a reordered or misspelt parameter list fails to compile instead of reading
// the wrong argument.
//
// `self` is not a parameter: it is never listed and never counted.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace zorbant::py {

inline constexpr std::size_t kMaxParams = 8;

struct Param {
  std::string_view name;
  bool required = true;
  bool keyword_only = false;
};

constexpr Param required(std::string_view name) { return {name, true, false}; }
constexpr Param optional(std::string_view name) { return {name, false, false}; }
constexpr Param keyword_required(std::string_view name) { return {name, true, true}; }
constexpr Param keyword_optional(std::string_view name) { return {name, false, true}; }

// The parameter list of one callable, in the shape Python allows: required
// positional-or-keyword parameters, then optional ones, then keyword-only
// parameters (required or not, in any order). A list of another shape does
// not compile when the Signature is constexpr.
class Signature {
 public:
  constexpr Signature(std::string_view call_name, std::initializer_list<Param> params)
      : call_name_(call_name) {
    if (params.size() > kMaxParams) throw "too many parameters for a Signature";
    bool seen_optional_positional = false;
    bool seen_keyword_only = false;
    for (const Param& p : params) {
      if (p.keyword_only) {
        seen_keyword_only = true;
      } else {
        if (seen_keyword_only) throw "positional parameter after a keyword-only one";
        if (p.required && seen_optional_positional) throw "required parameter after an optional one";
        if (!p.required) seen_optional_positional = true;
        if (p.required) ++required_positional_;
        ++positional_;
      }
      params_[count_++] = p;
    }
  }

  // The name in error texts: the class name, a dot, the method name, "()".
  constexpr std::string_view call_name() const { return call_name_; }
  constexpr std::size_t size() const { return count_; }
  constexpr const Param& operator[](std::size_t i) const { return params_[i]; }
  // Parameters [0, positional()) are positional-or-keyword, of which the
  // first required_positional() are required; the rest are keyword-only.
  constexpr std::size_t positional() const { return positional_; }
  constexpr std::size_t required_positional() const { return required_positional_; }

  // The position of the parameter called `name`; a name the list lacks does
  // not compile.
  consteval std::size_t index_of(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (params_[i].name == name) return i;
    }
    throw "no parameter of that name in the Signature";
  }

 private:
  std::string_view call_name_;
  std::array<Param, kMaxParams> params_{};
  std::size_t count_ = 0;
  std::size_t positional_ = 0;
  std::size_t required_positional_ = 0;
};

// One bound argument: the object (borrowed from the caller, valid for the
// call) or null when left out, and the parameter's name for error texts.
struct Arg {
  PyObject* value = nullptr;
  std::string_view name;

  bool given() const { return value != nullptr; }
  // Left out, or passed as None: the same for every parameter whose default is None.
  bool none() const { return value == nullptr || value == Py_None; }
};

class Bound {
 public:
  const Arg& operator[](std::size_t i) const { return args_.items[i]; }

 private:
  friend class Binder;
  // Only the Signature's own parameters are set (the binder sets each);
  // the rest of the room is never read, so it is not cleared on every call.
  union Room {
    Room() noexcept {}
    std::array<Arg, kMaxParams> items;
  };
  Room args_;
};

namespace detail {

// The binding errors, out of line: each raises TypeError and throws
// PythonError.
[[noreturn]] void unexpected_keyword(const Signature& sig, PyObject* keyword);
[[noreturn]] void multiple_values(const Signature& sig, std::string_view name);
[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given);
// The missing positional arguments if any, else the missing keyword-only
// ones; some required parameter of `sig` is left out in `bound`.
[[noreturn]] void missing_arguments(const Signature& sig, const Bound& bound);

// Whether a keyword that is not a compact ASCII str spells `name`. A
// keyword that is not valid UTF-8 (a lone surrogate) names no parameter.
bool keyword_matches_general(PyObject* keyword, std::string_view name);

// Whether a keyword (a str) spells `name`. Keyword names are nearly always
// ASCII, whose characters are their UTF-8, and compare in place.
inline bool keyword_matches(PyObject* keyword, std::string_view name) {
  if (PyUnicode_Check(keyword) && PyUnicode_IS_COMPACT_ASCII(keyword)) {
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(keyword)) == name.size() &&
           std::memcmp(PyUnicode_DATA(keyword), name.data(), name.size()) == 0;
  }
  return keyword_matches_general(keyword, name);
}

}  // namespace detail

// Binds in the order the interpreter binds a Python function, so that when
// several things are wrong the same one is reported: positional arguments
// fill their slots, then each keyword in call order (an unknown name or a
// slot already filled fails at once), then an excess of positional
// arguments, then missing positional, then missing keyword-only parameters.
//
// Inline, so that with a method's constant Signature the loops unroll and
// a well-formed call costs a few stores; every error is out of line.
class Binder {
 public:
  template <class Keywords>
  static Bound run(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t nkw,
                   const Keywords& keyword_at) {
    Bound b;
    std::array<Arg, kMaxParams>& slots = b.args_.items;
    for (std::size_t i = 0; i < sig.size(); ++i) slots[i] = Arg{nullptr, sig[i].name};

    const auto positional = static_cast<Py_ssize_t>(sig.positional());
    const Py_ssize_t filled = nargs < positional ? nargs : positional;
    for (Py_ssize_t i = 0; i < filled; ++i) slots[static_cast<std::size_t>(i)].value = args[i];

    for (Py_ssize_t k = 0; k < nkw; ++k) {
      const auto [keyword, value] = keyword_at(k);
      std::size_t j = 0;
      while (j < sig.size() && !detail::keyword_matches(keyword, sig[j].name)) ++j;
      if (j == sig.size()) detail::unexpected_keyword(sig, keyword);
      if (slots[j].value != nullptr) detail::multiple_values(sig, sig[j].name);
      slots[j].value = value;
    }

    if (nargs > positional) detail::too_many_positional(sig, nargs);

    bool complete = true;
    for (std::size_t i = 0; i < sig.size(); ++i) {
      if (sig[i].required && slots[i].value == nullptr) complete = false;
    }
    if (!complete) detail::missing_arguments(sig, b);
    return b;
  }
};

// Binds a vectorcall (METH_FASTCALL | METH_KEYWORDS): `args[0..nargs)` are
// positional, `kwnames` (a tuple or null) names the values that follow them.
// On a binding error raises TypeError and throws PythonError.
inline Bound bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  nargs = PyVectorcall_NARGS(nargs);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  return Binder::run(sig, args, nargs, nkw, [&](Py_ssize_t k) {
    return std::pair<PyObject*, PyObject*>{PyTuple_GET_ITEM(kwnames, k), args[nargs + k]};
  });
}

// Binds a classic call (a tuple and an optional dict), as tp_new receives it.
Bound bind(const Signature& sig, PyObject* args, PyObject* kwargs);

}  // namespace zorbant::py
