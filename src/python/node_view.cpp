/*
 * Builds the Python picture of a store: a list of dicts, one for each node. node_view takes a
 * snapshot and the output flags, creates one Texts for the call and hands it down by reference
 * through node_object to the builders for descriptors and stage members. Each builder returns a
 * PyRef that owns its result, and set stores that result in the enclosing dict. When a step
 * throws, the PyRefs on the stack release whatever was built so far, so the caller sees either the
 * whole list or an exception.
 */
#include "python/node_view.hpp"

#include <optional>
#include <string>
#include <vector>

#include "optimizer/keys/keys.hpp"
#include "python/convert.hpp"
#include "python/guard.hpp"
#include "store/position_flags.hpp"
#include "store/quoted_text.hpp"

namespace zorbant::py {

namespace {

// The texts every dict repeats, created once per call: str objects are
// immutable, so sharing them is invisible, and dict insertion with a key
// whose hash is already cached is cheaper.
struct Texts {
  PyRef id = interned("id");
  PyRef output = interned("output");
  PyRef inputs = interned("inputs");
  PyRef kind = interned("kind");
  PyRef name = interned("name");
  PyRef params = interned("params");
  PyRef descriptor = interned("descriptor");
  PyRef n_members = interned("n_members");
  PyRef members = interned("members");

  PyRef content_hash = interned("content_hash");
  PyRef framework = interned("framework");
  PyRef version = interned("version");
  PyRef io_schema = interned("io_schema");
  PyRef preprocessing_ref = interned("preprocessing_ref");

  PyRef kind_source = interned("source");
  PyRef kind_op = interned("op");
  PyRef kind_reduction = interned("reduction");
  PyRef kind_external = interned("external");
  PyRef kind_stage = interned("stage");
  PyRef kind_exchange = interned("exchange");

  // First element of each pair in a stage member's "inputs" list: it tells an index among the
  // stage's members from an index among its inputs.
  PyRef ref_member = interned("member");
  PyRef ref_input = interned("input");
  // The "name" of External, Stage and Exchange nodes, so that readers find the key whatever the
  // kind.
  PyRef empty = interned("");

  // Interning yields one shared object per text in the interpreter, so dict lookups with an equal
  // interned key can succeed on a pointer comparison.
  static PyRef interned(const char* text) { return checked(PyUnicode_InternFromString(text)); }

  // Returns a borrowed pointer that is valid only while this Texts lives. The switch has no
  // default, so a compiler can warn when a new NodeKind lacks a case.
  PyObject* kind_of(NodeKind k) const {
    switch (k) {
      case NodeKind::Source: return kind_source.get();
      case NodeKind::Op: return kind_op.get();
      case NodeKind::Reduction: return kind_reduction.get();
      case NodeKind::External: return kind_external.get();
      case NodeKind::Stage: return kind_stage.get();
      case NodeKind::Exchange: return kind_exchange.get();
    }
    internal_failure("node of unknown kind");
  }
};

// PyDict_SetItem adds its own references to key and value and takes over neither. Callers can
// therefore pass get() of a temporary PyRef, which lives until the end of the full statement.
void set(PyObject* dict, PyObject* key, PyObject* value) { checked_status(PyDict_SetItem(dict, key, value)); }

PyRef new_dict() { return checked(PyDict_New()); }

PyRef value_object(const ValueView& value) {
  switch (value.kind()) {
    case ValueKind::Int: return int_object(value.as_int());
    // The stored double, not a re-encoding of it: a NaN keeps its payload
    // and -0.0 stays negative.
    case ValueKind::Float: return checked(PyFloat_FromDouble(value.as_float()));
    case ValueKind::Bool: return bool_object(value.as_bool());
    case ValueKind::Str: return text_object(value.as_str());
  }
  internal_failure("parameter value of unknown kind");
}

// Entry by entry in map order: a key repeated in a blob keeps its first
// position and takes its last value, as a dict filled in that order does.
template <class P>
PyRef params_object(const P& params) {
  PyRef dict = new_dict();
  // For entries a=1, b=2, a=3 the result is {"a": 3, "b": 2}, because setting an existing key
  // keeps its place.
  for (const auto& entry : params) {
    const PyRef key = text_object(as_text(entry.key));
    const PyRef value = value_object(value_view(entry.value));
    set(dict.get(), key.get(), value.get());
  }
  return dict;
}

// An absent text becomes None instead of a missing key. borrow adds the reference that the
// returned PyRef will later drop.
PyRef optional_text_object(const std::optional<std::string_view>& text) {
  return text ? text_object(*text) : PyRef::borrow(Py_None);
}

PyRef descriptor_object(const Texts& t, const DescriptorView& d) {
  PyRef dict = new_dict();
  set(dict.get(), t.kind.get(), text_object(d.kind).get());
  set(dict.get(), t.content_hash.get(), text_object(d.content_hash).get());
  set(dict.get(), t.framework.get(), text_object(d.framework).get());
  set(dict.get(), t.version.get(), text_object(d.version).get());
  set(dict.get(), t.io_schema.get(), text_object(d.io_schema).get());
  set(dict.get(), t.preprocessing_ref.get(), optional_text_object(d.preprocessing_ref).get());
  return dict;
}

// Each ref becomes a (tag, index) tuple: a member ref 0 followed by an input ref 2 gives
// [("member", 0), ("input", 2)].
PyRef member_inputs_object(const Texts& t, const RefsRef& refs) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(refs.size())));
  for (std::size_t i = 0; i < refs.size(); ++i) {
    PyObject* tag = refs[i].is_member ? t.ref_member.get() : t.ref_input.get();
    PyRef index = int_object(refs[i].index);
    // PyTuple_Pack takes its own references, so the borrowed tag stays with Texts and index can
    // release its own.
    PyRef pair = checked(PyTuple_Pack(2, tag, index.get()));
    // PyList_SET_ITEM takes over the reference, hence release(). It does not free an old entry, so
    // it suits only a fresh list whose slots are each filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

// A member's kind, name and params are all packed into its key, while its refs are stored beside
// it. The key is parsed before any dict is made.
PyRef member_object(const Texts& t, const MemberRef& member) {
  std::optional<MemberToken> token = parse_member_token(member.key);
  if (!token) raise_value_error("unparseable stage member token " + quote_text(member.key));
  PyRef dict = new_dict();
  set(dict.get(), t.kind.get(), text_object(token->kind).get());
  set(dict.get(), t.name.get(), text_object(token->name).get());
  set(dict.get(), t.params.get(), params_object(token->params).get());
  set(dict.get(), t.inputs.get(), member_inputs_object(t, member.refs).get());
  return dict;
}

PyRef members_object(const Texts& t, const MembersRef& members) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(members.size())));
  Py_ssize_t i = 0;
  // If a member throws, the slots not yet filled are still null, which list deallocation accepts.
  for (const MemberRef m : members) PyList_SET_ITEM(list.get(), i++, member_object(t, m).release());
  return list;
}

// Every kind gets id, output, inputs, kind, name and params, so Python code can read these without
// looking at the kind first. External adds descriptor; Stage adds n_members and members. Keys
// appear in the order in which they are set here.
PyRef node_object(const Texts& t, NodeId id, bool output, const NodeRef& node) {
  PyRef dict = new_dict();
  set(dict.get(), t.id.get(), int_object(id).get());
  set(dict.get(), t.output.get(), output ? Py_True : Py_False);
  set(dict.get(), t.inputs.get(), id_list_object(node.inputs()).get());
  set(dict.get(), t.kind.get(), t.kind_of(node.kind()));
  switch (node.kind()) {
    case NodeKind::Source:
    case NodeKind::Op:
    case NodeKind::Reduction:
      set(dict.get(), t.name.get(), text_object(node.name()).get());
      set(dict.get(), t.params.get(), params_object(node.params()).get());
      break;
    case NodeKind::External:
      set(dict.get(), t.name.get(), t.empty.get());
      set(dict.get(), t.params.get(), params_object(node.params()).get());
      set(dict.get(), t.descriptor.get(), descriptor_object(t, node.descriptor()).get());
      break;
    // A stage's parameters sit in its members, so its own params is empty. The empty dict is made
    // anew for each stage because dicts are mutable and a shared one would link the nodes.
    case NodeKind::Stage:
      set(dict.get(), t.name.get(), t.empty.get());
      set(dict.get(), t.params.get(), new_dict().get());
      set(dict.get(), t.n_members.get(), int_object(std::uint64_t{node.members().size()}).get());
      set(dict.get(), t.members.get(), members_object(t, node.members()).get());
      break;
    case NodeKind::Exchange:
      set(dict.get(), t.name.get(), t.empty.get());
      set(dict.get(), t.params.get(), params_object(node.params()).get());
      break;
  }
  return dict;
}

}  // namespace

PyRef node_view(const Store& store) {
  // The lock is held only while the count and the marks are taken; the
  // nodes are read in place afterwards, while Python objects are made.
  const Snapshot snapshot = store.snapshot();

  // A store read from a blob may carry as many marks as nodes.
  const std::vector<bool> marked = position_flags(snapshot.outputs, snapshot.nodes.size(), "output mark");

  const Texts texts;
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(snapshot.nodes.size())));
  // The position i is also the node's id, so entry 3 of the list has "id" 3. The snapshot must
  // stay alive through this loop, since the nodes are read through it.
  for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) {
    PyRef node = node_object(texts, i, marked[i], snapshot.nodes[i]);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), node.release());
  }
  return list;
}

}  // namespace zorbant::py
