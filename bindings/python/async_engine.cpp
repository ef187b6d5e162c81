// PyAsyncMemoryEngine: every method returns an asyncio future at once; the
// operation runs on the process-wide runtime without the GIL.
#include <memory>

#include "async_bridge.hpp"
#include "engine_calls.hpp"
#include "engines.hpp"
#include "runtime/runtime.hpp"

namespace kova::python {
namespace {

// Python instance layout of PyAsyncMemoryEngine. `engine` is a heap-allocated owner that only the
// delivery in build() sets, and `creator` records the process id at that moment, so calls from a
// forked child can be refused and its copy left alone at dealloc.
struct AsyncEngineObject {
  PyObject_HEAD
  std::shared_ptr<store::MemoryEngine>* engine;
  pid_t creator;
};

// Borrowed reference to the module the heap type was made with; start_for_asyncio reaches the
// module state through it.
PyObject* engine_module(PyObject* self) { return PyType_GetModule(Py_TYPE(self)); }

// Awaits the bound engine call on the runtime and, on success, packs the value into a Deliver so
// that conversion to Python happens later on the loop's thread with the GIL, never on a worker.
// Errors pass through unchanged for the bridge to raise.
asio::awaitable<Result<Deliver>> deliver_value(EngineCall call) {
  auto value = co_await std::move(call);
  if (!value) co_return std::unexpected(value.error());
  co_return Deliver([v = std::move(*value)](ModuleState& state) mutable { return to_py(state, std::move(v)); });
}

// The process check and argument binding both run synchronously and set a Python exception on
// failure, so a bad call raises at once instead of yielding a failed future. bind_call receives
// its own shared_ptr copy, which keeps the engine alive for the operation.
PyObject* start(PyObject* self, Method method, PyObject* args, PyObject* kwargs) {
  if (!in_creating_process(reinterpret_cast<AsyncEngineObject*>(self)->creator)) return nullptr;
  auto call = bind_call(method, *reinterpret_cast<AsyncEngineObject*>(self)->engine, args, kwargs);
  if (!call) return nullptr;
  return start_for_asyncio(engine_module(self), deliver_value(std::move(*call)));
}

// Builds the engine on the runtime's executor; the Python object is only allocated inside the
// Deliver, on the loop's thread.
asio::awaitable<Result<Deliver>> build(MemoryEngineConfig config) {
  auto engine = co_await store::MemoryEngine::create(std::move(config), runtime::Runtime::shared().executor());
  if (!engine) co_return std::unexpected(engine.error());
  co_return Deliver([engine = std::move(*engine)](ModuleState& state) -> PyObject* {
    // GenericAlloc zero-fills the object, and on failure the null return carries the allocation
    // exception into the future's delivery.
    PyObject* self = PyType_GenericAlloc(state.async_memory_engine, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<AsyncEngineObject*>(self)->engine = new std::shared_ptr<store::MemoryEngine>(engine);
    reinterpret_cast<AsyncEngineObject*>(self)->creator = runtime::process_id();
    return self;
  });
}

// config_json defaults to None, which read_config_argument turns into a default configuration; an
// invalid config raises here, before any future is created.
PyObject* create(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"config_json", nullptr};
  PyObject* config_json = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:create", const_cast<char**>(names), &config_json)) return nullptr;
  auto config = read_config_argument(config_json);
  if (!config) return nullptr;
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(cls));
  if (module == nullptr) return nullptr;
  return start_for_asyncio(module, build(std::move(*config)));
}

void engine_dealloc(PyObject* self) {
  // Operations still running hold engine owners of their own. A forked
  // child's copy is left as it is: its threads are the parent's.
  auto* object = reinterpret_cast<AsyncEngineObject*>(self);
  if (object->creator == runtime::process_id()) delete object->engine;
  free_instance(self);
}

// "create" first, then the nine engine methods.
PyMethodDef methods[11] = {
    {"create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, "create($cls, config_json=None)\n--\n\n"},
};

}  // namespace

// Fills methods[1..9] with the shared engine methods and methods[10] with the terminator; the
// static table must outlive the type that points to it.
PyTypeObject* make_async_engine_type(PyObject* module) {
  fill_engine_methods<start>(methods + 1);
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "Asynchronous wrapper of MemoryEngine. Every method returns an awaitable that runs on the "
                      "process-wide runtime of the awaitable bridge. Engine construction is asynchronous, so "
                      "use the class method create() instead of a constructor.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  // DISALLOW_INSTANTIATION keeps Python from calling the class, so every instance comes from
  // build() and has both fields set.
  PyType_Spec spec = {"_kova.PyAsyncMemoryEngine", sizeof(AsyncEngineObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace kova::python
