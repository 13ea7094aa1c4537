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
#include <initializer_list>
#include <string_view>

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

// Binds a vectorcall (METH_FASTCALL | METH_KEYWORDS): `args[0..nargs)` are
// positional, `kwnames` (a tuple or null) names the values that follow them.
// On a binding error raises TypeError and throws PythonError.
Bound bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Binds a classic call (a tuple and an optional dict), as tp_new receives it.
Bound bind(const Signature& sig, PyObject* args, PyObject* kwargs);

}  // namespace zorbant::py
