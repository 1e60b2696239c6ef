// The three training entry points and the worker entry.
#pragma once

#include "module/py_ref.hpp"
#include "module/train_options.hpp"

namespace tarvex::py {

PyObject* train_to_hf(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* train_to_hf_iter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* train_to_hf_parquet(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* run_worker(PyObject* self, PyObject* unused);

// The docstring of the training function taking `source`: its signature
// and its options come from the option table.
const char* train_doc(Source source);
extern const char kRunWorkerDoc[];

}  // namespace tarvex::py
