// init_telemetry and shutdown_telemetry, the module's two functions.
#pragma once

#include <Python.h>

namespace kova::python {

// Adds both functions to `module`; -1 with an exception set on failure.
int add_telemetry_functions(PyObject* module);

}  // namespace kova::python
