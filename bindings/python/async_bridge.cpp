#include "async_bridge.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "py_ref.hpp"
#include "runtime/runtime.hpp"
#include "results.hpp"

namespace kova::python {
namespace {

// Once set, worker threads never take the GIL again; `g_inside` counts the
// ones that are taking or holding it, so that the exit guard can wait for them.
std::atomic<bool> g_exiting{false};
std::atomic<int> g_inside{0};

// One operation in flight. The Python references are released only with
// the GIL (or leaked, once the interpreter is exiting).
struct Pending {
  PyObject* module = nullptr;
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;

  explicit Pending(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  void release_python() {
    Py_CLEAR(module);
    Py_CLEAR(loop);
    Py_CLEAR(future);
    Py_CLEAR(context);
  }
};

// What the loop runs: resolve the future unless it is already done (cancelled).
struct Delivery {
  PyObject* module;   // strong
  PyObject* future;   // strong
  Result<Deliver> outcome;
};

const char* kDeliveryCapsule = "kova.delivery";
const char* kPendingCapsule = "kova.pending";

void delivery_destructor(PyObject* capsule) {
  auto* d = static_cast<Delivery*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
  if (d == nullptr) return;
  Py_XDECREF(d->module);
  Py_XDECREF(d->future);
  delete d;
}

PyObject* deliver(PyObject* capsule, PyObject*) {
  auto* d = static_cast<Delivery*>(PyCapsule_GetPointer(capsule, kDeliveryCapsule));
  if (d == nullptr) return nullptr;
  PyRef done = PyRef::steal(PyObject_CallMethod(d->future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;  // cancelled meanwhile: drop quietly
  PyRef value;
  if (d->outcome) {
    ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(d->module));
    value = PyRef::steal((*d->outcome)(state));
    if (!value) {
      // The conversion failed (memory): hand that exception to the awaiting code.
      PyObject *type, *error, *traceback;
      PyErr_Fetch(&type, &error, &traceback);
      PyErr_NormalizeException(&type, &error, &traceback);
      PyRef raised = PyRef::steal(PyObject_CallMethod(d->future, "set_exception", "O", error ? error : Py_None));
      Py_XDECREF(type);
      Py_XDECREF(error);
      Py_XDECREF(traceback);
      if (!raised) return nullptr;
      Py_RETURN_NONE;
    }
    PyRef set = PyRef::steal(PyObject_CallMethod(d->future, "set_result", "O", value.get()));
    if (!set) return nullptr;
    Py_RETURN_NONE;
  }
  PyRef error = PyRef::steal(new_error(d->outcome.error()));
  if (!error) return nullptr;
  PyRef set = PyRef::steal(PyObject_CallMethod(d->future, "set_exception", "O", error.get()));
  if (!set) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef deliver_def = {"_kova_deliver", deliver, METH_NOARGS, nullptr};

// Runs on a worker thread when the operation ends.
void hand_over(const std::shared_ptr<Pending>& pending, Result<Deliver> outcome) {
  ++g_inside;
  if (g_exiting) {
    --g_inside;
    return;  // the interpreter is going away: nothing to deliver to, nothing to free
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    auto* d = new Delivery{Py_NewRef(pending->module), Py_NewRef(pending->future), std::move(outcome)};
    PyRef capsule = PyRef::steal(PyCapsule_New(d, kDeliveryCapsule, delivery_destructor));
    if (!capsule) {
      Py_DECREF(d->module);
      Py_DECREF(d->future);
      delete d;
    }
    PyRef callback = capsule ? PyRef::steal(PyCFunction_New(&deliver_def, capsule.get())) : PyRef();
    if (callback) {
      PyRef call_soon = PyRef::steal(PyObject_GetAttrString(pending->loop, "call_soon_threadsafe"));
      PyRef args = PyRef::steal(PyTuple_Pack(1, callback.get()));
      PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "context", pending->context));
      PyRef scheduled;
      if (call_soon && args && kwargs) scheduled = PyRef::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
    }
    // A closed loop (or any failure to schedule) drops the result quietly.
    PyErr_Clear();
    pending->release_python();
  }
  PyGILState_Release(gil);
  --g_inside;
}

// Future done-callback: a cancelled future cancels the operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* weak = static_cast<std::weak_ptr<Pending>*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
  if (weak == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    if (auto pending = weak->lock()) {
      asio::post(pending->strand, [pending] { pending->signal.emit(asio::cancellation_type::all); });
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_kova_on_done", on_future_done, METH_O, nullptr};

void pending_capsule_destructor(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Pending>*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
}

PyObject* exit_guard(PyObject*, PyObject*) {
  g_exiting = true;
  // Let workers already on their way to the GIL finish handing over.
  Py_BEGIN_ALLOW_THREADS
  while (g_inside.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exit_guard_def = {"_kova_exit_guard", exit_guard, METH_NOARGS, nullptr};

}  // namespace

int install_exit_guard(PyObject* module) {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef guard = PyRef::steal(PyCFunction_NewEx(&exit_guard_def, nullptr, module));
  if (!guard) return -1;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", guard.get()));
  return registered ? 0 : -1;
}

PyObject* start_for_asyncio(PyObject* module, asio::awaitable<Result<Deliver>> operation) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return nullptr;

  auto& runtime = runtime::Runtime::shared();
  // One strand per operation: its steps run one at a time, so a
  // cancellation can be emitted safely from the loop's side.
  auto pending = std::make_shared<Pending>(asio::make_strand(runtime.executor()));

  PyRef weak = PyRef::steal(PyCapsule_New(new std::weak_ptr<Pending>(pending), kPendingCapsule,
                                          pending_capsule_destructor));
  if (!weak) return nullptr;
  PyRef on_done = PyRef::steal(PyCFunction_New(&on_done_def, weak.get()));
  if (!on_done) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;

  pending->module = Py_NewRef(module);
  pending->loop = loop.release();
  pending->future = Py_NewRef(future.get());
  pending->context = context.release();

  asio::co_spawn(pending->strand, std::move(operation),
                 asio::bind_cancellation_slot(pending->signal.slot(),
                                              [pending](std::exception_ptr error, Result<Deliver> outcome) {
                                                if (error) {
                                                  try {
                                                    std::rethrow_exception(error);
                                                  } catch (const std::system_error& e) {
                                                    if (e.code() == asio::error::operation_aborted) {
                                                      // Cancelled: the future is already done.
                                                      hand_over(pending, fail(ErrorKind::Other, "cancelled"));
                                                      return;
                                                    }
                                                    outcome = fail(ErrorKind::Other, e.what());
                                                  } catch (const std::exception& e) {
                                                    outcome = fail(ErrorKind::Other, e.what());
                                                  } catch (...) {
                                                    outcome = fail(ErrorKind::Other, "unknown failure");
                                                  }
                                                }
                                                hand_over(pending, std::move(outcome));
                                              }));
  return future.release();
}

}  // namespace kova::python
