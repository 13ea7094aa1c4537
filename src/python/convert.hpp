// Conversions between Python objects and core values.
//
// One function per conversion. The `to_*` functions take a bound `Arg` and
// are what method bodies call; a failure raises the Python exception and
// throws PythonError (see guard.hpp). Conversions that name their argument
// (text, optional text, id list, bytes, flag, store) rewrite a TypeError of
// exactly that class into "argument '<name>': <text>" with the original as
// `__cause__`; params and the descriptor conversion never do.
//
// Texts come back as views of the str's own UTF-8 buffer (no copy): they
// stay valid while the argument object lives, i.e. for the whole call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/binder.hpp"
#include "python/inline_buffer.hpp"
#include "python/pyref.hpp"
#include "store/node.hpp"
#include "store/node_fields.hpp"
#include "store/store.hpp"

namespace zorbant::py {

// ------------------------------------------------------- Python -> core

// text: a str (subclasses pass), as UTF-8. A lone surrogate raises the
// interpreter's UnicodeEncodeError.
std::string_view to_text(const Arg& arg);
// optional text: None or left out gives nullopt.
std::optional<std::string_view> to_optional_text(const Arg& arg);

// id list: any sequence but a str; each element an int in 0 .. 2**64 - 1
// (an int directly, anything else through __index__).
using IdList = InlineBuffer<NodeId, 16>;
void to_id_list(const Arg& arg, IdList& out);
std::vector<NodeId> to_id_list(const Arg& arg);
// optional id list: None or left out gives nullopt ("use the stored marks").
std::optional<std::vector<NodeId>> to_optional_id_list(const Arg& arg);

// params: None or left out gives the empty map; otherwise a dict (subclasses
// pass, their overridden methods are not used), sorted by key bytes.
//
// The entries are views of the dict's own str objects. When a key or value
// could run a hook, `Params` holds them all until it goes, so a hook that
// changes the dict cannot pull a text away; otherwise the dict holds them,
// so a caller converts params last and runs no Python code while it uses
// the entries.
class Params {
 public:
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  // Most calls pass no params and hold nothing.
  ~Params() {
    if (!held_.empty()) release();
  }

  std::span<const ParamView> entries() const noexcept { return entries_; }

 private:
  friend void to_params_of(PyObject* dict, Params& out);
  void hold(PyObject* obj);
  void release() noexcept;

  InlineBuffer<ParamView, 8> entries_;
  InlineBuffer<PyObject*, 16> held_;
};
// `to_params` of a value that is not None.
void to_params_of(PyObject* dict, Params& out);
inline void to_params(const Arg& arg, Params& out) {
  if (!arg.none()) to_params_of(arg.value, out);
}

// bytes: a bytes object (subclasses pass), read in place.
std::span<const std::uint8_t> to_bytes(const Arg& arg);

// flag: True or False, or NumPy's boolean scalar through its truth hook.
// Left out gives `if_absent`; None is refused like any other non-bool.
bool to_flag(const Arg& arg, bool if_absent);

// store: a GraphStore instance; its store is used in place.
Store& to_store(const Arg& arg);

// The text conversion without the argument prefix, for values that are not
// arguments themselves (dict keys, descriptor dict fields).
std::string_view text_of(PyObject* obj);

// "'<type qualname>' object is not an instance of '<expected>'", or
// "'None' is not an instance of '<expected>'" for None.
std::string type_mismatch_text(PyObject* obj, std::string_view expected);

// Raises the type mismatch TypeError.
[[noreturn]] void raise_type_mismatch(PyObject* obj, std::string_view expected);

// ------------------------------------------------------- core -> Python

PyRef int_object(std::uint64_t value);
PyRef int_object(std::int64_t value);
PyRef id_list_object(std::span<const NodeId> ids);
PyRef id_list_object(std::span<const std::uint32_t> ids);
// `text` is valid UTF-8 (every text in the system is checked on the way in).
PyRef text_object(std::string_view text);
PyRef bool_object(bool value);

}  // namespace zorbant::py
