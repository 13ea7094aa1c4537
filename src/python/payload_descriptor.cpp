/*
 * Implements the Python type PayloadDescriptor and converts call arguments into the C++ record of
 * the same name. Construction binds keyword arguments, fills a record and moves it into a new
 * object, whose getters then read it back. to_descriptor goes the other way, copying the record
 * out of an instance or assembling one from a dict. Both the constructor and the dict path walk
 * kRequiredFields, so they share the same required fields and the same order of conversion.
 */
#include "python/payload_descriptor.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/convert.hpp"
#include "python/guard.hpp"
#include "python/heap_type.hpp"

namespace zorbant::py {
namespace {

// Null until the type has been created through payload_descriptor_type. to_descriptor only reads
// it and has to allow for null.
PyTypeObject* g_payload_descriptor_type = nullptr;

// The five required texts, in the order in which they are converted.
struct RequiredField {
  // Serves as both the Python keyword and the dict key.
  const char* name;
  std::string PayloadDescriptor::*member;
};
// The order decides which error is reported first: with both kind and version missing from a dict,
// the message names kind.
constexpr std::array<RequiredField, 5> kRequiredFields{{
    {"kind", &PayloadDescriptor::kind},
    {"content_hash", &PayloadDescriptor::content_hash},
    {"framework", &PayloadDescriptor::framework},
    {"version", &PayloadDescriptor::version},
    {"io_schema", &PayloadDescriptor::io_schema},
}};

constexpr Signature kNew{"PayloadDescriptor.__new__()",
                         {keyword_required("kind"), keyword_required("content_hash"),
                          keyword_required("framework"), keyword_required("version"),
                          keyword_required("io_schema"), keyword_optional("preprocessing_ref")}};

// The required texts are read in a loop by position, so the table and the
// parameter list must name them in the same order.
static_assert([] {
  // Compares the first five parameters only; preprocessing_ref lies outside the table and is found
  // by name. Swapping framework and version in just one of the two lists stops the build here.
  for (std::size_t i = 0; i < kRequiredFields.size(); ++i) {
    if (std::string_view(kRequiredFields[i].name) != kNew[i].name) return false;
  }
  return true;
}());
constexpr std::size_t kPreprocessingRef = kNew.index_of("preprocessing_ref");

// The record is filled completely before new_object runs, so a bad argument raises without leaving
// a half-built Python object.
PyObject* payload_descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const Bound a = bind(kNew, args, kwargs);
    PayloadDescriptor record;
    for (std::size_t i = 0; i < kRequiredFields.size(); ++i) {
      record.*kRequiredFields[i].member = std::string(to_text(a[i]));
    }
    // Without a text the field stays empty, and its getter then returns None.
    if (const auto ref = to_optional_text(a[kPreprocessingRef])) record.preprocessing_ref = std::string(*ref);

    return new_object<PayloadDescriptorObject, &PayloadDescriptorObject::record>(type, std::move(record));
  });
}

// The cast checks nothing, so self must be a PayloadDescriptorObject. The reference points into
// that object and is valid only as long as it lives.
const PayloadDescriptor& record_of(PyObject* self) {
  return reinterpret_cast<PayloadDescriptorObject*>(self)->record;
}

// The field is chosen at compile time by the template argument, which leaves the closure pointer
// in the getset table unused.
template <std::string PayloadDescriptor::*Member>
PyObject* get_text(PyObject* self, void*) {
  return guard([&] { return text_object(record_of(self).*Member); });
}

PyObject* get_preprocessing_ref(PyObject* self, void*) {
  return guard([&] {
    const std::optional<std::string>& ref = record_of(self).preprocessing_ref;
    return ref ? text_object(*ref) : PyRef::borrow(Py_None);
  });
}

// Read-only: without a setter, assignment and deletion raise AttributeError.
PyGetSetDef kGetSet[] = {
    {"kind", get_text<&PayloadDescriptor::kind>, nullptr, "", nullptr},
    {"content_hash", get_text<&PayloadDescriptor::content_hash>, nullptr, "", nullptr},
    {"framework", get_text<&PayloadDescriptor::framework>, nullptr, "", nullptr},
    {"version", get_text<&PayloadDescriptor::version>, nullptr, "", nullptr},
    {"io_schema", get_text<&PayloadDescriptor::io_schema>, nullptr, "", nullptr},
    {"preprocessing_ref", get_preprocessing_ref, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython reads the doc text up to the "--" line as the call signature shown by inspect, so it has
// to change together with kNew.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PayloadDescriptor(*, kind, content_hash, framework, version, io_schema, "
                    "preprocessing_ref=None)\n--\n\n"
                    "Reproducibility metadata an External node carries (participates in the structural hash).")},
    {Py_tp_new, reinterpret_cast<void*>(payload_descriptor_new)},
    {Py_tp_dealloc,
     reinterpret_cast<void*>(destroy_object<PayloadDescriptorObject, &PayloadDescriptorObject::record>)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__ and the rest __name__. basicsize
// covers the C++ record, which is stored inside the object itself.
PyType_Spec kSpec{
    .name = "builtins.PayloadDescriptor",
    .basicsize = sizeof(PayloadDescriptorObject),
    .itemsize = 0,
    .flags = kClassFlags,
    .slots = kSlots,
};

// An entry of the dict's own storage: no __missing__, no overridden
// __getitem__. Returns a new reference, or an empty PyRef when absent.
PyRef dict_entry(PyObject* dict, const char* key) {
  PyRef key_object = checked(PyUnicode_FromString(key));
  // Null means either an absent key or a failed lookup, and only PyErr_Occurred tells them apart.
  // A found value is a borrowed reference, so the return below adds one.
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  if (value == nullptr && PyErr_Occurred()) throw_python_error();
  return PyRef::borrow(value);
}

PayloadDescriptor descriptor_from_dict(PyObject* dict) {
  PayloadDescriptor record;
  // The optional field is read first, so its type error wins over a
  // missing required field.
  PyRef ref = dict_entry(dict, "preprocessing_ref");
  // A missing key and an explicit None both leave the field empty.
  if (ref && ref.get() != Py_None) record.preprocessing_ref = std::string(text_of(ref.get()));
  for (const RequiredField& field : kRequiredFields) {
    PyRef value = dict_entry(dict, field.name);
    // Only an absent key counts as missing; a key that holds None goes on to text_of. The dict
    // {"kind": "model"} passes the first round and fails on 'content_hash'.
    if (!value) raise_value_error(std::string("descriptor missing required field '") + field.name + "'");
    record.*field.member = std::string(text_of(value.get()));
  }
  return record;
}

}  // namespace

PyTypeObject* payload_descriptor_type() { return shared_type(g_payload_descriptor_type, kSpec); }

PayloadDescriptor to_descriptor(const Arg& arg) {
  PyObject* obj = arg.value;
  // Matches the exact type only. A null type pointer means no instance can exist yet, so the
  // object is then tried as a dict; dict subclasses are accepted there, other mappings are not.
  if (g_payload_descriptor_type != nullptr && Py_IS_TYPE(obj, g_payload_descriptor_type)) return record_of(obj);
  if (PyDict_Check(obj)) return descriptor_from_dict(obj);
  raise_type_error("descriptor must be a PayloadDescriptor or dict");
}

}  // namespace zorbant::py
