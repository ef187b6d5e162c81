/*
 * Converts the Python arguments of the nine engine methods into typed values, starts the matching
 * MemoryEngine coroutine and folds its result into the EngineValue variant. bind_call parses each
 * method's arguments, runs the binding helpers in order and hands the engine's shared_ptr to wrap,
 * whose coroutine frame owns it until the operation ends. to_py turns a finished variant back into
 * a Python object, and method_doc supplies the signatures that fill_engine_methods puts in each
 * method table. read_config_argument and in_creating_process are the checks the engine classes run
 * before building an engine or calling one.
 */
#include "engine_calls.hpp"

#include "arguments.hpp"
#include "results.hpp"
#include "runtime/runtime.hpp"

namespace kova::python {
namespace {

// The `engine` parameter lives in the coroutine frame, so the engine stays alive until the frame
// is destroyed, whether the operation finished or was dropped. A void result becomes monostate,
// which to_py turns into None.
template <class T>
EngineCall wrap(std::shared_ptr<store::MemoryEngine> engine, asio::awaitable<Result<T>> operation) {
  auto result = co_await std::move(operation);
  (void)engine;  // held until the operation is over
  if (!result) co_return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>) {
    co_return EngineValue{};
  } else {
    co_return EngineValue(std::move(*result));
  }
}

// Unused pointer slots default to null; the format string decides how many are read, so the extra
// nulls are never touched. The call returns false with an exception set when parsing fails.
bool parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* names, PyObject** a,
           PyObject** b = nullptr, PyObject** c = nullptr, PyObject** d = nullptr, PyObject** e = nullptr,
           PyObject** f = nullptr, PyObject** g = nullptr, PyObject** h = nullptr) {
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), a, b, c, d, e, f, g, h) != 0;
}

// The && chain stops at the first argument that fails, so only that argument's error is reported.
bool bind_scope(PyObject* user, PyObject* agent, PyObject* run, store::Scope& scope) {
  return bind_optional_str(user, "user_id", scope.user_id) && bind_optional_str(agent, "agent_id", scope.agent_id) &&
         bind_optional_str(run, "run_id", scope.run_id);
}

// The text is bound first and then parsed as a Uuid; the result is true only when both steps
// succeed.
bool bind_memory_id(PyObject* value, Uuid& id) {
  std::string text;
  return bind_str(value, "memory_id", text) && convert_uuid(text, id);
}

}  // namespace

// The part before the "--" line is what inspect reads as the text signature. A value outside the
// nine cases gets an empty string.
const char* method_doc(Method method) {
  switch (method) {
    case Method::Add:
      return "add($self, messages, user_id=None, agent_id=None, run_id=None, metadata=None, infer=None)\n--\n\n";
    case Method::Search:
      return "search($self, query, user_id=None, agent_id=None, run_id=None, limit=5, filters=None, rerank=None, mode=None)\n--\n\n";
    case Method::Get: return "get($self, memory_id)\n--\n\n";
    case Method::GetAll: return "get_all($self, user_id=None, agent_id=None, run_id=None, filters=None)\n--\n\n";
    case Method::Update: return "update($self, memory_id, new_text)\n--\n\n";
    case Method::Delete: return "delete($self, memory_id)\n--\n\n";
    case Method::DeleteAll: return "delete_all($self, user_id=None, agent_id=None, run_id=None)\n--\n\n";
    case Method::History: return "history($self, memory_id)\n--\n\n";
    case Method::Reset: return "reset($self)\n--\n\n";
  }
  return "";
}

std::optional<EngineCall> bind_call(Method method, std::shared_ptr<store::MemoryEngine> engine, PyObject* args,
                                    PyObject* kwargs) {
  // Borrowed Py_None: optional arguments that are left out stay None, which the binding helpers
  // treat as not given.
  PyObject* none = Py_None;
  switch (method) {
    case Method::Add: {
      static const char* names[] = {"messages", "user_id", "agent_id", "run_id", "metadata", "infer", nullptr};
      PyObject *messages, *user = none, *agent = none, *run = none, *metadata = none, *infer = none;
      if (!parse(args, kwargs, "O|OOOOO:add", names, &messages, &user, &agent, &run, &metadata, &infer)) return {};
      std::vector<ChatMessage> chat;
      store::Scope scope;
      std::optional<std::string> metadata_text;
      bool infer_flag = true;
      std::optional<Json> metadata_value;
      // metadata arrives as a JSON string and is parsed only after every other argument is bound,
      // so a type error in an earlier argument is reported first.
      if (!bind_messages(messages, chat) || !bind_scope(user, agent, run, scope) ||
          !bind_optional_str(metadata, "metadata", metadata_text) || !bind_flag(infer, "infer", true, infer_flag) ||
          !convert_json(metadata_text, "metadata", metadata_value)) {
        return {};
      }
      // The raw pointer is taken before the shared_ptr is moved into wrap, because the evaluation
      // order of the call's arguments is not specified; it stays valid because wrap's parameter
      // owns the engine.
      auto* e = engine.get();
      return wrap(std::move(engine), e->add(std::move(chat), std::move(scope), std::move(metadata_value), infer_flag));
    }
    case Method::Search: {
      static const char* names[] = {"query", "user_id", "agent_id", "run_id", "limit", "filters", "rerank", "mode",
                                    nullptr};
      // limit alone starts as nullptr instead of None, so leaving it out keeps count at 5. For
      // example, search("q") searches for 5 results, while search("q", limit=None) passes None on
      // to bind_count.
      PyObject *query, *user = none, *agent = none, *run = none, *limit = nullptr, *filters = none, *rerank = none,
               *mode = none;
      if (!parse(args, kwargs, "O|OOOOOOO:search", names, &query, &user, &agent, &run, &limit, &filters, &rerank,
                 &mode)) {
        return {};
      }
      std::string query_text;
      store::Scope scope;
      std::size_t count = 5;
      std::optional<std::string> filters_text;
      bool rerank_flag = true;
      std::optional<Json> filters_value;
      std::optional<SearchMode> search_mode;
      if (!bind_str(query, "query", query_text) || !bind_scope(user, agent, run, scope) ||
          (limit != nullptr && !bind_count(limit, "limit", count)) ||
          !bind_optional_str(filters, "filters", filters_text) || !bind_flag(rerank, "rerank", true, rerank_flag) ||
          !bind_search_mode(mode, search_mode) || !convert_json(filters_text, "filters", filters_value)) {
        return {};
      }
      auto* e = engine.get();
      return wrap(std::move(engine), e->search(std::move(query_text), std::move(scope), count,
                                               std::move(filters_value), rerank_flag, search_mode));
    }
    case Method::Get:
    case Method::Delete:
    case Method::History: {
      static const char* names[] = {"memory_id", nullptr};
      PyObject* memory_id;
      // The name after ':' labels argument errors, so the three methods share one names table but
      // report their own names.
      const char* format = method == Method::Get ? "O:get" : method == Method::Delete ? "O:delete" : "O:history";
      if (!parse(args, kwargs, format, names, &memory_id)) return {};
      Uuid id;
      if (!bind_memory_id(memory_id, id)) return {};
      auto* e = engine.get();
      if (method == Method::Get) return wrap(std::move(engine), e->get(id));
      if (method == Method::Delete) return wrap(std::move(engine), e->remove(id));
      return wrap(std::move(engine), e->history(id));
    }
    case Method::GetAll: {
      static const char* names[] = {"user_id", "agent_id", "run_id", "filters", nullptr};
      PyObject *user = none, *agent = none, *run = none, *filters = none;
      if (!parse(args, kwargs, "|OOOO:get_all", names, &user, &agent, &run, &filters)) return {};
      store::Scope scope;
      std::optional<std::string> filters_text;
      std::optional<Json> filters_value;
      if (!bind_scope(user, agent, run, scope) || !bind_optional_str(filters, "filters", filters_text) ||
          !convert_json(filters_text, "filters", filters_value)) {
        return {};
      }
      auto* e = engine.get();
      return wrap(std::move(engine), e->get_all(std::move(scope), std::move(filters_value)));
    }
    case Method::Update: {
      static const char* names[] = {"memory_id", "new_text", nullptr};
      PyObject *memory_id, *new_text;
      if (!parse(args, kwargs, "OO:update", names, &memory_id, &new_text)) return {};
      std::string id_text, text;
      Uuid id;
      // Both strings are bound before the id text is parsed, so a wrong type in new_text is
      // reported before a malformed memory_id.
      if (!bind_str(memory_id, "memory_id", id_text) || !bind_str(new_text, "new_text", text) ||
          !convert_uuid(id_text, id)) {
        return {};
      }
      auto* e = engine.get();
      return wrap(std::move(engine), e->update(id, std::move(text)));
    }
    case Method::DeleteAll: {
      static const char* names[] = {"user_id", "agent_id", "run_id", nullptr};
      PyObject *user = none, *agent = none, *run = none;
      if (!parse(args, kwargs, "|OOO:delete_all", names, &user, &agent, &run)) return {};
      store::Scope scope;
      if (!bind_scope(user, agent, run, scope)) return {};
      auto* e = engine.get();
      return wrap(std::move(engine), e->delete_all(std::move(scope)));
    }
    case Method::Reset: {
      static const char* names[] = {nullptr};
      // An empty names table with ":reset" rejects any positional or keyword argument.
      if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":reset", const_cast<char**>(names))) return {};
      auto* e = engine.get();
      return wrap(std::move(engine), e->reset());
    }
  }
  // Reached only for a Method value outside the listed cases; the empty optional comes back
  // without an exception being set here.
  return {};
}

// monostate becomes None; every other alternative is moved into the to_py overload for its own
// type.
PyObject* to_py(ModuleState& state, EngineValue value) {
  return std::visit(
      [&state](auto& v) -> PyObject* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          Py_RETURN_NONE;
        } else {
          return to_py(state, std::move(v));
        }
      },
      value);
}

// Compares the current process id with the one recorded when the engine was built; a mismatch
// raises under the "other" kind.
bool in_creating_process(pid_t creator) {
  if (runtime::process_id() == creator) return true;
  raise_error("engine was created in another process; create a new one after fork", "other");
  return false;
}

// None gives a default configuration, a str is parsed, and any other type fails in
// bind_optional_str. A parse failure raises with "Invalid config: " plus the error payload, under
// the Config kind name.
std::optional<MemoryEngineConfig> read_config_argument(PyObject* config_json) {
  std::optional<std::string> text;
  if (!bind_optional_str(config_json, "config_json", text)) return std::nullopt;
  if (!text) return MemoryEngineConfig{};
  auto config = read_memory_engine_config(*text);
  if (!config) {
    raise_error("Invalid config: " + config.error().payload(), error_kind_name(ErrorKind::Config));
    return std::nullopt;
  }
  return std::move(*config);
}

}  // namespace kova::python
