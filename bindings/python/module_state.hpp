// Per-module state: the heap types the module creates, and the asyncio
// entry points every awaitable call needs (looked up once).
#pragma once

#include <Python.h>

#include <array>

namespace kova::python {

struct ModuleState {
  PyTypeObject* memory_engine = nullptr;
  PyTypeObject* async_memory_engine = nullptr;
  PyTypeObject* memory_item = nullptr;
  PyTypeObject* memory_action_result = nullptr;
  PyTypeObject* graph_relation = nullptr;
  PyTypeObject* add_result = nullptr;
  PyTypeObject* search_result = nullptr;
  PyTypeObject* memory_event = nullptr;
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  PyObject* copy_context = nullptr;      // contextvars.copy_context

  // Every type slot, for traversal and clearing.
  std::array<PyTypeObject**, 8> types() {
    return {&memory_engine, &async_memory_engine, &memory_item, &memory_action_result,
            &graph_relation, &add_result, &search_result, &memory_event};
  }
  // Every other object slot.
  std::array<PyObject**, 2> objects() { return {&get_running_loop, &copy_context}; }
};

// The state of the module that defined `type` (one of ours, never subclassed).
inline ModuleState& state_of(PyTypeObject* type) { return *static_cast<ModuleState*>(PyType_GetModuleState(type)); }

// Frees an instance of one of the module's heap types and drops the
// reference the instance held on its type.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

}  // namespace kova::python
