// The `_kova` extension module: multi-phase initialisation on the limited API.
#include <Python.h>

#include "async_bridge.hpp"
#include "engines.hpp"
#include "module_state.hpp"
#include "results.hpp"
#include "telemetry.hpp"

namespace kova::python {
namespace {

// The state is the sizeof(ModuleState) block that kova_module reserves; it is dereferenced without
// a null check.
ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

// The engine types are stored in the state before result types, telemetry and the bridge are
// added. Any -1 fails the import with the exception set, and whatever state was already filled is
// released by kova_clear.
int kova_exec(PyObject* module) {
  ModuleState& state = module_state(module);
  state.memory_engine = make_sync_engine_type(module);
  if (state.memory_engine == nullptr || PyModule_AddType(module, state.memory_engine) < 0) return -1;
  state.async_memory_engine = make_async_engine_type(module);
  if (state.async_memory_engine == nullptr || PyModule_AddType(module, state.async_memory_engine) < 0) return -1;
  if (add_result_types(module, state) < 0) return -1;
  if (add_telemetry_functions(module) < 0) return -1;
  return install_bridge(module, state);
}

// Reports every type and object held in the state so the garbage collector can trace cycles
// through the module.
int kova_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = module_state(module);
  for (PyTypeObject** type : state.types()) Py_VISIT(reinterpret_cast<PyObject*>(*type));
  for (PyObject** object : state.objects()) Py_VISIT(*object);
  return 0;
}

// Py_CLEAR nulls each slot, so kova_free calling this after an earlier clear releases nothing
// twice.
int kova_clear(PyObject* module) {
  ModuleState& state = module_state(module);
  for (PyTypeObject** type : state.types()) Py_CLEAR(*type);
  for (PyObject** object : state.objects()) Py_CLEAR(*object);
  return 0;
}

void kova_free(void* module) { kova_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kova_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kova_exec)},
    {0, nullptr},
};

PyModuleDef kova_module = {
    PyModuleDef_HEAD_INIT,
    "_kova",
    nullptr,
    sizeof(ModuleState),
    nullptr,
    kova_slots,
    kova_traverse,
    kova_clear,
    kova_free,
};

}  // namespace
}  // namespace kova::python

// Multi-phase init: this only returns the definition, and Python creates the module and runs
// kova_exec afterwards.
PyMODINIT_FUNC PyInit__kova() { return PyModuleDef_Init(&kova::python::kova_module); }
