// The six read-only result classes and the error mapping.
#pragma once

#include <Python.h>

#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"
#include "module_state.hpp"

namespace kova::python {

// Creates the six types from their specs into `state` and adds them to
// `module` in the module's order; -1 with an exception set on failure.
int add_result_types(PyObject* module, ModuleState& state);

// New references that hold the records (moved in when the caller can spare
// them); null with an exception set if the interpreter fails.
PyObject* to_py(ModuleState& state, MemoryItem item);
PyObject* to_py(ModuleState& state, MemoryEvent event);
PyObject* to_py(ModuleState& state, AddResult result);
PyObject* to_py(ModuleState& state, SearchResult result);
PyObject* to_py(ModuleState& state, std::vector<MemoryItem> items);
PyObject* to_py(ModuleState& state, std::vector<MemoryEvent> events);

// Sets RuntimeError with the error's display text; returns null for `return`.
// A new RuntimeError with `text`, and `kind` as its attribute `kind`, so
// that callers tell errors apart without parsing text. From a KovaError:
// its display text and its variant's name (error_kind_name).
PyObject* new_error(const std::string& text, std::string_view kind);
PyObject* new_error(const KovaError& error);
// Raise those; return null.
PyObject* raise_error(const std::string& text, std::string_view kind);
PyObject* to_py_err(const KovaError& error);

}  // namespace kova::python
