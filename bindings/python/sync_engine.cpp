// PyMemoryEngine: each method runs one engine operation on the object's
// private runtime while the calling thread waits, holding the GIL.
#include <chrono>
#include <memory>
#include <new>

#include "engine_calls.hpp"
#include "engines.hpp"
#include "results.hpp"
#include "runtime/runtime.hpp"

namespace kova::python {
namespace {

// How often a waiting call looks for signals such as Ctrl-C, and how long
// an interrupted call waits for its operation to wind down.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};
constexpr std::chrono::milliseconds kInterruptGrace{1000};

struct SyncState {
  // Declared first so that it is destroyed last: the engine's clients wind
  // down on the runtime's threads.
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<store::MemoryEngine> engine;
  pid_t creator = runtime::process_id();
};

struct SyncEngineObject {
  PyObject_HEAD
  SyncState* state;
};

SyncState& state(PyObject* self) { return *reinterpret_cast<SyncEngineObject*>(self)->state; }

PyObject* run_blocking(PyObject* self, Method method, PyObject* args, PyObject* kwargs) {
  if (!in_creating_process(state(self).creator)) return nullptr;
  auto call = bind_call(method, state(self).engine, args, kwargs);
  if (!call) return nullptr;
  try {
    // The GIL stays held, but Ctrl-C is heard: a pending signal handler that
    // raises (KeyboardInterrupt) cancels the operation, and its exception
    // reaches the caller once the operation has ended.
    auto result = state(self).runtime->block_on_interruptible(std::move(*call), kSignalCheckInterval, kInterruptGrace,
                                                              [] { return PyErr_CheckSignals() != 0; });
    if (!result) return nullptr;
    if (!*result) return to_py_err(result->error());
    return to_py(state_of(Py_TYPE(self)), std::move(**result));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"config_json", nullptr};
  PyObject* config_json = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:PyMemoryEngine", const_cast<char**>(names), &config_json)) {
    return nullptr;
  }
  auto config = read_config_argument(config_json);
  if (!config) return nullptr;

  auto owned = std::make_unique<SyncState>();
  try {
    owned->runtime = std::make_unique<runtime::Runtime>(0);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "Failed to build the asynchronous runtime: %s", e.what());
    return nullptr;
  }
  try {
    auto engine = owned->runtime->block_on(store::MemoryEngine::create(std::move(*config), owned->runtime->executor()));
    if (!engine) return to_py_err(engine.error());
    owned->engine = std::move(*engine);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }

  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<SyncEngineObject*>(self)->state = owned.release();
  return self;
}

void engine_dealloc(PyObject* self) {
  SyncState* owned = reinterpret_cast<SyncEngineObject*>(self)->state;
  // A forked child's copy is left as it is: its threads are the parent's.
  if (owned->creator == runtime::process_id()) delete owned;
  free_instance(self);
}

PyMethodDef methods[10];

}  // namespace

PyTypeObject* make_sync_engine_type(PyObject* module) {
  fill_engine_methods<run_blocking>(methods);
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("PyMemoryEngine(config_json=None)\n--\n\n"
                                    "Python wrapper of MemoryEngine: a long-term memory store whose methods "
                                    "block until the operation is done.")},
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"_kova.PyMemoryEngine", sizeof(SyncEngineObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace kova::python
