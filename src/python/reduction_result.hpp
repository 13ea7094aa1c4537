// The Python form of a reduction's result, shared by GraphStore's reduction
// methods and IncrementalReducer.finalize.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "optimizer/mod/reduced_store.hpp"
#include "python/pyref.hpp"

namespace zorbant::py {

// A dict with the six counts as ints, keyed "input_nodes",
// "reachable_nodes", "canonical_nodes", "stages", "reduced_nodes",
// "boundary_nodes". Throws PythonError on failure.
PyRef report_dict(const ReductionReport& report);

// The tuple (new GraphStore owning the reduced store, report dict).
// Throws PythonError on failure.
PyRef reduction_tuple(ReducedStore reduced);

}  // namespace zorbant::py
