// The Python class PayloadDescriptor: an immutable holder of one
// PayloadDescriptor record, and the descriptor conversion of add_external.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/binder.hpp"
#include "store/node.hpp"

namespace zorbant::py {

struct PayloadDescriptorObject {
  PyObject_HEAD
  PayloadDescriptor record;  // never changes after construction
};

// The shared type object (see graph_store_type()).
PyTypeObject* payload_descriptor_type();

// The descriptor conversion: a PayloadDescriptor instance (its record is
// copied) or a dict with the same fields, read directly from the dict's
// storage, "preprocessing_ref" first. Its errors never carry the argument
// prefix.
PayloadDescriptor to_descriptor(const Arg& arg);

}  // namespace zorbant::py
