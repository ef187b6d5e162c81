// The engine methods shared by the synchronous and the asyncio classes:
// their text signatures, argument binding, and the engine call each makes.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "module_state.hpp"
#include "store/memory_engine.hpp"

namespace kova::python {

enum class Method { Add, Search, Get, GetAll, Update, Delete, DeleteAll, History, Reset };

// What an engine call produces; monostate for the calls that return None.
using EngineValue = std::variant<std::monostate, AddResult, SearchResult, MemoryItem, std::vector<MemoryItem>,
                                 std::vector<MemoryEvent>>;
using EngineCall = asio::awaitable<Result<EngineValue>>;

// Binds and converts the arguments of `method`; the returned call keeps
// `engine` alive until it finishes. Nothing with a Python exception set.
std::optional<EngineCall> bind_call(Method method, std::shared_ptr<store::MemoryEngine> engine, PyObject* args,
                                    PyObject* kwargs);

// The Python value of a finished call (a new reference, or null with an
// exception set).
PyObject* to_py(ModuleState& state, EngineValue value);

// Reads `config_json` (None or str) as the engine configuration; null with
// RuntimeError "Invalid config: ..." set on failure.
std::optional<MemoryEngineConfig> read_config_argument(PyObject* config_json);

// Whether the calling process is `creator`, the one that built an engine;
// false with RuntimeError set in a forked child, whose copy of the engine
// has lost the threads that run it. Such a copy is also never destroyed.
bool in_creating_process(pid_t creator);

// The text signature and doc of each method, as stored in a method table.
const char* method_doc(Method method);

// How an engine class runs one bound method call.
using RunMethod = PyObject* (*)(PyObject* self, Method method, PyObject* args, PyObject* kwargs);

template <RunMethod Run, Method M>
PyObject* dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Run(self, M, args, kwargs);
}

// Writes the nine engine methods, in their order, into `table` (which has
// room for them and a terminating entry).
template <RunMethod Run>
void fill_engine_methods(PyMethodDef* table) {
  struct Entry {
    const char* name;
    Method method;
    PyCFunctionWithKeywords function;
  };
  const Entry entries[] = {
      {"add", Method::Add, dispatch<Run, Method::Add>},
      {"search", Method::Search, dispatch<Run, Method::Search>},
      {"get", Method::Get, dispatch<Run, Method::Get>},
      {"get_all", Method::GetAll, dispatch<Run, Method::GetAll>},
      {"update", Method::Update, dispatch<Run, Method::Update>},
      {"delete", Method::Delete, dispatch<Run, Method::Delete>},
      {"delete_all", Method::DeleteAll, dispatch<Run, Method::DeleteAll>},
      {"history", Method::History, dispatch<Run, Method::History>},
      {"reset", Method::Reset, dispatch<Run, Method::Reset>},
  };
  for (const Entry& e : entries) {
    *table++ = {e.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(e.function)),
                METH_VARARGS | METH_KEYWORDS, method_doc(e.method)};
  }
  *table = {nullptr, nullptr, 0, nullptr};
}

}  // namespace kova::python
