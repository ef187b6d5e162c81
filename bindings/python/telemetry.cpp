// Telemetry from Python, and the hand-off of Kova's events to `logging` when
// the configuration asks for it: engine threads only queue records; a Python
// thread of ours takes them out and calls the handlers, so no engine thread
// ever waits for the interpreter lock.
#include "telemetry.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "py_ref.hpp"
#include "results.hpp"
#include "telemetry/telemetry.hpp"

namespace kova::python {
namespace {

// How long interpreter exit waits for the last records to reach `logging`.
constexpr double kExitJoinSeconds = 5.0;

// Maps to the standard logging numbers: ERROR 40, WARNING 30, INFO 20, DEBUG 10. Any other level
// gets 5, below DEBUG, so a logger set to DEBUG drops it.
int logging_level(trace::Level level) {
  switch (level) {
    case trace::Level::Error: return 40;
    case trace::Level::Warn: return 30;
    case trace::Level::Info: return 20;
    case trace::Level::Debug: return 10;
    default: return 5;
  }
}

// Returns an owned reference, or null with an exception. Invalid UTF-8 is replaced rather than
// raising.
PyRef text(std::string_view value) {
  return PyRef::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

// Each variant alternative gets its own Python conversion, and monostate becomes None. The uint64
// case uses the unsigned converter, so values above the int64 maximum stay exact.
PyObject* to_py(const trace::FieldValue& value) {
  struct Visitor {
    PyObject* operator()(std::monostate) const { return Py_NewRef(Py_None); }
    PyObject* operator()(bool v) const { return PyBool_FromLong(v); }
    PyObject* operator()(std::int64_t v) const { return PyLong_FromLongLong(v); }
    PyObject* operator()(std::uint64_t v) const { return PyLong_FromUnsignedLongLong(v); }
    PyObject* operator()(double v) const { return PyFloat_FromDouble(v); }
    PyObject* operator()(const std::string& v) const { return text(v).release(); }
  };
  return std::visit(Visitor{}, value);
}

// `extra` may not name what a LogRecord already has; such fields get a prefix.
bool reserved(std::string_view key) {
  // These are the attribute names a LogRecord sets itself. makeRecord raises KeyError if extra
  // tries to overwrite "message", "asctime" or an existing record attribute.
  static constexpr std::array<std::string_view, 23> kReserved = {
      "name", "msg", "args", "levelname", "levelno", "pathname", "filename", "module",
      "exc_info", "exc_text", "stack_info", "lineno", "funcName", "created", "msecs",
      "relativeCreated", "thread", "threadName", "processName", "process", "message", "asctime",
      "taskName"};
  for (std::string_view name : kReserved) {
    if (key == name) return true;
  }
  // Keys that already start with kova_ get the prefix too, so no field can collide with
  // kova_spans. For example, name becomes kova_name and kova_spans becomes kova_kova_spans.
  return key.starts_with("kova_");
}

// Hands one record to its logger; false with an exception set on failure.
bool deliver(PyObject* logging, const telemetry::LogRecord& record) {
  // The logger is named after the record's target, so standard logging configuration can filter or
  // route each target.
  PyRef name = text(record.target);
  if (!name) return false;
  PyRef logger = PyRef::steal(PyObject_CallMethod(logging, "getLogger", "O", name.get()));
  if (!logger) return false;
  int level = logging_level(record.level);
  // isEnabledFor is checked first, so a disabled record costs no field conversion.
  PyRef wanted = PyRef::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
  if (!wanted) return false;
  if (!PyObject_IsTrue(wanted.get())) return true;

  PyRef extra = PyRef::steal(PyDict_New());
  if (!extra) return false;
  // makeRecord sets each entry of extra as an attribute on the LogRecord, so handlers and
  // formatters can read the fields.
  for (const auto& [key, value] : record.fields) {
    std::string name = reserved(key) ? "kova_" + key : key;
    PyRef py_value = PyRef::steal(to_py(value));
    if (!py_value || PyDict_SetItemString(extra.get(), name.c_str(), py_value.get()) < 0) return false;
  }
  // kova_spans is added only when the record has span text, so formatters cannot rely on it
  // existing.
  if (!record.spans.empty()) {
    PyRef spans = text(record.spans);
    if (!spans || PyDict_SetItemString(extra.get(), "kova_spans", spans.get()) < 0) return false;
  }
  PyRef message = text(record.message);
  PyRef args = PyRef::steal(PyTuple_New(0));
  if (!message || !args) return false;
  PyRef made = PyRef::steal(PyObject_CallMethod(logger.get(), "makeRecord", "OisiOOOOO", name.get(), level, "", 0,
                                                message.get(), args.get(), Py_None, Py_None, extra.get()));
  if (!made) return false;
  // The record keeps the time the event happened, not the time of delivery.
  double created = std::chrono::duration<double>(record.time.time_since_epoch()).count();
  PyRef py_created = PyRef::steal(PyFloat_FromDouble(created));
  // msecs is the fractional second in milliseconds. For example, created 1700.25 gives msecs
  // 250.0.
  PyRef msecs = PyRef::steal(PyFloat_FromDouble((created - static_cast<double>(static_cast<long long>(created))) * 1000.0));
  if (!py_created || !msecs || PyObject_SetAttrString(made.get(), "created", py_created.get()) < 0 ||
      PyObject_SetAttrString(made.get(), "msecs", msecs.get()) < 0) {
    return false;
  }
  // handle runs the logger's filters and handlers. A null result means a handler raised, and false
  // is returned with that exception set.
  PyRef handled = PyRef::steal(PyObject_CallMethod(logger.get(), "handle", "O", made.get()));
  return static_cast<bool>(handled);
}

// The count is clamped to INT_MAX because the "i" format passes a C int. A failure is reported as
// unraisable rather than propagated, so delivery continues.
void report_dropped(PyObject* logging, std::size_t dropped) {
  PyRef logger = PyRef::steal(PyObject_CallMethod(logging, "getLogger", "s", "kova_telemetry"));
  PyRef done = logger ? PyRef::steal(PyObject_CallMethod(logger.get(), "warning", "si",
                                                         "%d log records dropped: the queue was full",
                                                         static_cast<int>(std::min<std::size_t>(dropped, INT_MAX))))
                      : PyRef();
  if (!done) PyErr_WriteUnraisable(logging);
}

// The body of the delivery thread: runs until the queue is closed.
PyObject* deliver_logs(PyObject*, PyObject*) {
  telemetry::LogQueue* queue = telemetry::log_queue();
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  // Without the queue or the logging module, the thread's target returns at once.
  if (queue == nullptr || !logging) return nullptr;
  for (;;) {
    std::vector<telemetry::LogRecord> records;
    std::size_t dropped = 0;
    // The GIL is released only while blocking on the queue, so other Python threads run while this
    // one waits.
    Py_BEGIN_ALLOW_THREADS
    records = queue->take();
    dropped = queue->take_dropped();
    Py_END_ALLOW_THREADS
    if (dropped > 0) report_dropped(logging.get(), dropped);
    // An empty batch ends the loop.
    if (records.empty()) break;
    for (const telemetry::LogRecord& record : records) {
      // A failing handler must not end delivery for everyone else.
      if (!deliver(logging.get(), record)) PyErr_WriteUnraisable(logging.get());
    }
  }
  Py_RETURN_NONE;
}

// Registered with atexit: lets the thread deliver what is queued, then ends it.
PyObject* stop_log_delivery(PyObject* thread, PyObject*) {
  // Closing the queue makes take return what remains and then an empty batch. The join is capped
  // at kExitJoinSeconds, and the daemon flag then lets exit continue.
  if (telemetry::LogQueue* queue = telemetry::log_queue()) queue->close();
  return PyObject_CallMethod(thread, "join", "d", kExitJoinSeconds);
}

// PyCFunction objects keep a pointer to their PyMethodDef, so both definitions have static
// storage.
PyMethodDef deliver_logs_def = {"_kova_deliver_logs", deliver_logs, METH_NOARGS, nullptr};
PyMethodDef stop_log_delivery_def = {"_kova_stop_log_delivery", stop_log_delivery, METH_NOARGS, nullptr};

// Creates and starts a daemon thread named kova-logging that runs deliver_logs. It then binds
// stop_log_delivery to that thread and registers it with atexit. Each call starts one more thread
// and registers one more stop. Returns -1 with an exception set on any failure.
int start_log_delivery(PyObject* module) {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef target = PyRef::steal(PyCFunction_NewEx(&deliver_logs_def, nullptr, module));
  if (!threading || !atexit || !target) return -1;
  PyRef thread_type = PyRef::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  PyRef args = PyRef::steal(PyTuple_New(0));
  // daemon=True stops a thread blocked in take from keeping the interpreter alive.
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:s,s:O}", "target", target.get(), "name", "kova-logging",
                                            "daemon", Py_True));
  if (!thread_type || !args || !kwargs) return -1;
  PyRef thread = PyRef::steal(PyObject_Call(thread_type.get(), args.get(), kwargs.get()));
  if (!thread) return -1;
  PyRef started = PyRef::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  // The thread object is bound as self, so stop_log_delivery receives it as its first argument.
  PyRef stop = PyRef::steal(PyCFunction_NewEx(&stop_log_delivery_def, thread.get(), module));
  if (!started || !stop) return -1;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
  return registered ? 0 : -1;
}

// None keeps the default TelemetryConfig. A non-str raises TypeError. A parse failure raises
// RuntimeError with kind json, and an init failure raises RuntimeError with kind config.
PyObject* init_telemetry(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_json", nullptr};
  PyObject* config_json = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:init_telemetry", const_cast<char**>(keywords), &config_json)) {
    return nullptr;
  }
  TelemetryConfig config;
  if (config_json != Py_None) {
    if (!PyUnicode_Check(config_json)) {
      PyErr_SetString(PyExc_TypeError, "init_telemetry: config_json must be a str or None");
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(config_json, &size);
    if (text == nullptr) return nullptr;
    auto read = read_telemetry_config(std::string_view(text, static_cast<std::size_t>(size)));
    if (!read) return raise_error("Invalid telemetry config: " + read.error().payload(), "json");
    config = std::move(*read);
  }
  if (auto started = telemetry::init(config); !started) {
    return raise_error("Failed to init telemetry: " + started.error().display(), "config");
  }
  // The delivery thread starts only after telemetry::init succeeds, and only when console output
  // goes to Python.
  if (config.console == ConsoleOutput::Python && start_log_delivery(module) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Any exporter error stays inside telemetry::shutdown, and the call always returns None.
PyObject* shutdown_telemetry(PyObject*, PyObject*) {
  // The flush may wait for the collector: other Python threads go on.
  Py_BEGIN_ALLOW_THREADS
  telemetry::shutdown();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

// init_telemetry takes three parameters. The flags make Python call it as PyCFunctionWithKeywords,
// so the cast goes through a generic function pointer.
PyMethodDef telemetry_methods[] = {
    {"init_telemetry", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_telemetry)),
     METH_VARARGS | METH_KEYWORDS,
     "init_telemetry(config_json=None)\n--\n\nStarts console output and OTLP span export, once per process."},
    {"shutdown_telemetry", shutdown_telemetry, METH_NOARGS,
     "shutdown_telemetry()\n--\n\nExports the spans still queued and stops the exporter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns PyModule_AddFunctions' status: 0, or -1 with an exception set.
int add_telemetry_functions(PyObject* module) { return PyModule_AddFunctions(module, telemetry_methods); }

}  // namespace kova::python
