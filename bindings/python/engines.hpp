// The two engine classes.
#pragma once

#include <Python.h>

namespace kova::python {

// New heap types bound to `module`; null with an exception set on failure.
PyTypeObject* make_sync_engine_type(PyObject* module);
PyTypeObject* make_async_engine_type(PyObject* module);

}  // namespace kova::python
