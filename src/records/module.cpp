// zorbant._records: the record index of a blob, for the companion package's
// text listing, structural hashes and the zir tool's partial reads.
//
// Each method binds its arguments, makes one call into records/ and converts
// the result; the algorithms live beside this file, free of Python.h.
#include "python/pyref.hpp"

#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "records/listing.hpp"
#include "records/record_index.hpp"

namespace {

using zorbant::py::PyRef;
using zorbant::records::RecordIndex;

// tp_alloc hands out zeroed memory and runs no C++ constructors, so index_new constructs `index`
// in place and index_dealloc destroys it by hand. Another member with a constructor would need the
// same care at both ends.
struct IndexObject {
  // Must stay first: the methods cast the PyObject pointer straight to IndexObject.
  PyObject_HEAD
  PyObject* data;  // the bytes the index points into, kept alive with it
  std::optional<RecordIndex> index;
  std::vector<bool>* marked;  // output marks by id, built on first listing
};

PyObject* raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// Runs a body that may throw and turns its C++ exceptions into Python ones, since they must not
// unwind through the interpreter's C frames. A body that returns null must have set the Python
// error itself. bad_alloc is caught first because it also derives from std::exception.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// The index is built before the object is allocated, so a blob that fails the check raises
// ValueError and leaves no half-made object for index_dealloc to meet.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"data", nullptr};
  PyObject* data;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:RecordIndex", const_cast<char**>(names), &PyBytes_Type, &data)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    zorbant::BlobError error{};
    std::optional<RecordIndex> built =
        RecordIndex::build(std::string_view(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data)), error);
    if (!built) return raise_value_error(error.message());
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* obj = reinterpret_cast<IndexObject*>(self.get());
    new (&obj->index) std::optional<RecordIndex>(std::move(built));
    obj->data = Py_NewRef(data);
    obj->marked = nullptr;
    return self.release();
  });
}

// Undoes index_new. The explicit destructor call pairs with the placement new, and `marked` may
// still be null, which delete accepts. An instance of a heap type owns a reference to its type, so
// that is given back last, after tp_free.
void index_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<IndexObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->index.~optional();
  delete obj->marked;
  Py_XDECREF(obj->data);
  type->tp_free(self);
  Py_DECREF(type);
}

// Dereferences the optional unchecked: index_new fills it before the object reaches Python.
RecordIndex& index_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->index; }

// PyList_SET_ITEM takes over the reference to each number, so none is released here. If a number
// cannot be made, `list` drops the partly filled list, whose remaining slots are null.
PyObject* id_list(const std::vector<std::uint32_t>& ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(ids[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// Converts a Python integer to a node id, or sets an error and returns false. The range is tested
// at 64 bits, before the narrowing, so 2^32 is refused instead of turning into node 0.
bool read_id(PyObject* self, PyObject* arg, std::uint32_t& id) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(arg);
  // The all-ones value is both the error return and a legal number, so only a pending exception
  // tells them apart. Without one it goes on to the range check.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v >= index_of(self).node_count()) {
    PyErr_Format(PyExc_ValueError, "no node with id %llu", v);
    return false;
  }
  id = static_cast<std::uint32_t>(v);
  return true;
}

PyObject* node_count(PyObject* self, PyObject*) { return PyLong_FromUnsignedLong(index_of(self).node_count()); }

PyObject* regular(PyObject* self, PyObject*) { return PyBool_FromLong(index_of(self).regular()); }

PyObject* outputs(PyObject* self, PyObject*) { return id_list(index_of(self).outputs()); }

// Ids come in slot order, and a node used in two slots appears twice.
PyObject* inputs(PyObject* self, PyObject* arg) {
  std::uint32_t id;
  if (!read_id(self, arg, id)) return nullptr;
  const RecordIndex& index = index_of(self);
  std::vector<std::uint32_t> ids(index.input_count(id));
  for (std::uint32_t k = 0; k < ids.size(); ++k) ids[k] = index.input(id, k);
  return id_list(ids);
}

PyObject* record(PyObject* self, PyObject* arg) {
  std::uint32_t id;
  if (!read_id(self, arg, id)) return nullptr;
  const RecordIndex& index = index_of(self);
  // The record is the half-open range from its start to its end. The bytes object made from it is
  // a copy and does not depend on the index afterwards.
  const std::string_view bytes = index.blob().substr(index.record_start(id), index.record_end(id) - index.record_start(id));
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// Builds the marks once and reuses them; the outputs do not change after the index is built, so
// they cannot go stale. The allocation may throw, so call this from inside guarded().
const std::vector<bool>& marks(PyObject* self) {
  auto* obj = reinterpret_cast<IndexObject*>(self);
  if (!obj->marked) {
    // Held by a unique_ptr until it is filled, then handed to the raw pointer that index_dealloc
    // deletes.
    auto marked = std::make_unique<std::vector<bool>>(obj->index->node_count(), false);
    for (const std::uint32_t id : obj->index->outputs()) (*marked)[id] = true;
    obj->marked = marked.release();
  }
  return *obj->marked;
}

// Shared by lines and lines_for: appends the lines into one string and decodes it once at the end.
// The ids must already be in range, since marked[id] is not checked. If a line fails, the text
// gathered so far is dropped and ValueError is raised.
template <class Ids>
PyObject* lines_of(PyObject* self, const Ids& ids) {
  return guarded([&]() -> PyObject* {
    const RecordIndex& index = index_of(self);
    const std::vector<bool>& marked = marks(self);
    std::string out;
    for (const std::uint32_t id : ids) {
      if (auto error = zorbant::records::append_line(out, index, id, marked[id])) return raise_value_error(*error);
    }
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
  });
}

// Just enough of a range for the loop in lines_of, so that listing a long run of nodes needs no
// vector of ids. `last` is exclusive.
struct IdRange {
  std::uint32_t first, last;
  struct It {
    std::uint32_t v;
    std::uint32_t operator*() const { return v; }
    It& operator++() { ++v; return *this; }
    bool operator!=(const It& o) const { return v != o.v; }
  };
  It begin() const { return {first}; }
  It end() const { return {last}; }
};

PyObject* lines(PyObject* self, PyObject* args) {
  unsigned long long start, stop;
  if (!PyArg_ParseTuple(args, "KK:lines", &start, &stop)) return nullptr;
  const std::uint32_t n = index_of(self).node_count();
  // Compared at 64 bits before narrowing. The "K" format does not check for overflow, so -1
  // arrives as 2^64 - 1 and is refused here. Equal bounds are allowed and give an empty text.
  if (start > stop || stop > n) return raise_value_error("lines: the range lies outside the graph");
  return lines_of(self, IdRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop)});
}

// Takes a list or tuple as it is and gathers other iterables into a list. The ids are all checked
// before a line is written; a repeated id gives a repeated line.
PyObject* lines_for(PyObject* self, PyObject* arg) {
  PyRef seq = PyRef::steal(PySequence_Fast(arg, "lines_for: expected a sequence of ids"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::uint32_t> ids(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!read_id(self, PySequence_Fast_GET_ITEM(seq.get(), i), ids[static_cast<std::size_t>(i)])) return nullptr;
  }
  return lines_of(self, ids);
}

// Needs the index non-const, because the first call adds the table of users to it.
PyObject* neighbourhood(PyObject* self, PyObject* args) {
  PyObject* centre_obj;
  unsigned long long depth;
  if (!PyArg_ParseTuple(args, "OK:neighbourhood", &centre_obj, &depth)) return nullptr;
  std::uint32_t centre;
  if (!read_id(self, centre_obj, centre)) return nullptr;
  return guarded([&]() -> PyObject* {
    const zorbant::records::Neighbourhood near = zorbant::records::neighbourhood(index_of(self), centre, depth);
    PyRef kept = PyRef::steal(id_list(near.kept));
    if (!kept) return nullptr;
    PyRef cut = PyRef::steal(id_list(near.cut));
    if (!cut) return nullptr;
    // PyTuple_Pack takes its own references, so `kept` and `cut` release theirs as usual.
    return PyTuple_Pack(2, kept.get(), cut.get());
  });
}

// Returns two 64-bit words a node, low then high, in the machine's own byte order. That is the
// layout hash_array reads back.
PyObject* structural_hashes(PyObject* self, PyObject* arg) {
  const int commutative = PyObject_IsTrue(arg);
  if (commutative < 0) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::vector<std::uint64_t> h = zorbant::records::structural_hashes(index_of(self), commutative != 0);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h.data()),
                                     static_cast<Py_ssize_t>(h.size() * sizeof(std::uint64_t)));
  });
}

// Filled by memcpy from the bytes of structural_hashes(), so the order and size of the two fields
// are part of that format.
struct Hash128 {
  std::uint64_t low, high;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};
// The key is itself a hash, so its low half serves as the table's hash; equality still compares
// both halves.
struct Hash128Hasher {
  std::size_t operator()(const Hash128& h) const noexcept { return h.low; }
};

// A wrong type and a length that is not a multiple of 16 both raise TypeError. Empty bytes give an
// empty vector, and the copy is then skipped because data() may be null.
bool hash_array(PyObject* obj, std::vector<Hash128>& out) {
  if (!PyBytes_Check(obj) || PyBytes_GET_SIZE(obj) % 16 != 0) {
    PyErr_SetString(PyExc_TypeError, "expected the bytes of structural_hashes()");
    return false;
  }
  out.resize(static_cast<std::size_t>(PyBytes_GET_SIZE(obj)) / 16);
  if (!out.empty()) std::memcpy(out.data(), PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

// Whether two arrays of node hashes hold the same multiset (two nodes of
// one store share a hash where only the operand order of a commutative
// operation tells them apart).
PyObject* same_node_sets(PyObject*, PyObject* args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO:same_node_sets", &a, &b)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<Hash128> ha, hb;
    if (!hash_array(a, ha) || !hash_array(b, hb)) return nullptr;
    // With equal sizes, counting down over `hb` is enough: a hash left over from `ha` means some
    // other hash ran short. For x, x, y against x, y, y the second y finds its count at 0.
    if (ha.size() != hb.size()) Py_RETURN_FALSE;
    boost::unordered_flat_map<Hash128, std::size_t, Hash128Hasher> counts;
    counts.reserve(ha.size());
    for (const Hash128& h : ha) ++counts[h];
    for (const Hash128& h : hb) {
      auto it = counts.find(h);
      if (it == counts.end() || it->second == 0) Py_RETURN_FALSE;
      --it->second;
    }
    Py_RETURN_TRUE;
  });
}

// An order-independent digest of a set of node hashes: the lane-wise sum of
// the hashes, each mixed first so that related hashes do not cancel.
PyObject* unordered_digest(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::vector<Hash128> h;
    if (!hash_array(arg, h)) return nullptr;
    // The sums wrap modulo 2^64 and do not depend on the order of the hashes. A hash that occurs
    // twice is added twice, and an empty input gives 16 zero bytes.
    std::uint64_t sum[2] = {0, 0};
    auto mix = [](std::uint64_t x) {
      x ^= x >> 30;
      x *= 0xBF58476D1CE4E5B9ULL;
      x ^= x >> 27;
      x *= 0x94D049BB133111EBULL;
      return x ^ (x >> 31);
    };
    for (const Hash128& v : h) {
      // mix(0) is 0, so the constant makes a zero low half count too. The second lane takes in
      // both halves.
      sum[0] += mix(v.low ^ 0x9E3779B97F4A7C15ULL);
      sum[1] += mix(v.high + v.low);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sum), sizeof sum);
  });
}

PyMethodDef index_methods[] = {
    {"node_count", node_count, METH_NOARGS, "How many records the blob holds."},
    {"regular", regular, METH_NOARGS,
     "Whether record i is node i: no record repeats another and every one is in the writer's form."},
    {"outputs", outputs, METH_NOARGS, "The output ids as written, repetitions included."},
    {"inputs", inputs, METH_O, "The input ids of one node."},
    {"record", record, METH_O, "The bytes of one node's record."},
    {"lines", lines, METH_VARARGS, "The listing lines of the nodes start .. stop - 1."},
    {"lines_for", lines_for, METH_O, "The listing lines of the given nodes, in the given order."},
    {"neighbourhood", neighbourhood, METH_VARARGS,
     "(kept, cut): the ids within depth edges of centre, both ways, and those of them with an edge left out."},
    {"structural_hashes", structural_hashes, METH_O,
     "structural_hashes(commutative): 16 bytes a node, a hash of the node with its inputs replaced by their own "
     "hashes."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {Py_tp_doc, const_cast<char*>("RecordIndex(data)\n--\n\nWhere each record of a blob lies; checks the blob.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so its instances have exactly the
// layout of IndexObject.
PyType_Spec index_spec = {
    "zorbant._records.RecordIndex", sizeof(IndexObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    index_slots,
};

int exec_module(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &index_spec, nullptr);
  if (!type) return -1;
  // PyModule_AddObjectRef takes its own reference and leaves ours alone, so ours is released on
  // success and on failure alike.
  return PyModule_AddObjectRef(module, "RecordIndex", type) < 0 ? (Py_DECREF(type), -1) : (Py_DECREF(type), 0);
}

PyMethodDef module_methods[] = {
    {"same_node_sets", same_node_sets, METH_VARARGS, "Whether two arrays of structural hashes hold the same set."},
    {"unordered_digest", unordered_digest, METH_O, "16 bytes that depend on the set of node hashes only."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "zorbant._records", "The record index of a zorbant IR blob.", 0, module_methods,
    module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Multi-phase initialisation: this returns the definition, and the import machinery then creates
// the module and runs exec_module on it.
PyMODINIT_FUNC PyInit__records() { return PyModuleDef_Init(&module_def); }
