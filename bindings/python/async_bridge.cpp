#include "async_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Once set, the hand-over thread never takes the GIL again; `g_inside` says
// whether it is taking or holding it, so that the exit guard can wait.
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

// An operation that has ended, on its way to its loop.
struct Finished {
  std::shared_ptr<Pending> pending;
  Result<Deliver> outcome;
};

// The finished operations of one loop that one loop callback delivers, in
// the order they ended. Freed with the GIL (the capsule's destructor).
struct Batch {
  std::vector<Finished> items;
  std::size_t next = 0;

  ~Batch() {
    for (Finished& item : items) item.pending->release_python();
  }
};

const char* kBatchCapsule = "kova.batch";
const char* kPendingCapsule = "kova.pending";

// Deliveries per loop callback: a large batch yields to the loop's other
// callbacks between turns instead of stalling it.
constexpr std::size_t kPerTurn = 64;

void batch_destructor(PyObject* capsule) {
  delete static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule));
}

Batch* batch_of(PyObject* capsule) { return static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule)); }

// Resolves one future unless it is already done (cancelled); run inside
// the caller's context.
PyObject* deliver_one(PyObject* capsule, PyObject* index) {
  Batch* batch = batch_of(capsule);
  if (batch == nullptr) return nullptr;
  Finished& item = batch->items[PyLong_AsSize_t(index)];
  PyObject* future = item.pending->future;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;  // cancelled meanwhile: drop quietly
  if (item.outcome) {
    ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(item.pending->module));
    PyRef value = PyRef::steal((*item.outcome)(state));
    if (!value) {
      // The conversion failed (memory): hand that exception to the awaiting code.
      PyObject *type, *error, *traceback;
      PyErr_Fetch(&type, &error, &traceback);
      PyErr_NormalizeException(&type, &error, &traceback);
      PyRef raised = PyRef::steal(PyObject_CallMethod(future, "set_exception", "O", error ? error : Py_None));
      Py_XDECREF(type);
      Py_XDECREF(error);
      Py_XDECREF(traceback);
      if (!raised) return nullptr;
      Py_RETURN_NONE;
    }
    PyRef set = PyRef::steal(PyObject_CallMethod(future, "set_result", "O", value.get()));
    if (!set) return nullptr;
    Py_RETURN_NONE;
  }
  PyRef error = PyRef::steal(new_error(item.outcome.error()));
  if (!error) return nullptr;
  PyRef set = PyRef::steal(PyObject_CallMethod(future, "set_exception", "O", error.get()));
  if (!set) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef deliver_one_def = {"_kova_deliver_one", deliver_one, METH_O, nullptr};

PyObject* drain(PyObject* capsule, PyObject*);
PyMethodDef drain_def = {"_kova_drain", drain, METH_NOARGS, nullptr};

// The loop callback: delivers the next turn of its batch and, when more
// remain, schedules itself again behind the callbacks already ready.
PyObject* drain(PyObject* capsule, PyObject*) {
  Batch* batch = batch_of(capsule);
  if (batch == nullptr) return nullptr;
  PyRef one = PyRef::steal(PyCFunction_New(&deliver_one_def, capsule));
  if (!one) return nullptr;
  std::size_t end = std::min(batch->items.size(), batch->next + kPerTurn);
  for (; batch->next < end; ++batch->next) {
    Pending& pending = *batch->items[batch->next].pending;
    PyRef index = PyRef::steal(PyLong_FromSize_t(batch->next));
    PyRef done = index ? PyRef::steal(PyObject_CallMethod(pending.context, "run", "OO", one.get(), index.get()))
                       : PyRef();
    // One delivery's failure must not keep the others from their futures.
    if (!done) PyErr_WriteUnraisable(pending.future);
    pending.release_python();
  }
  if (batch->next == batch->items.size()) Py_RETURN_NONE;
  PyRef again = PyRef::steal(PyCFunction_New(&drain_def, capsule));
  if (!again) return nullptr;
  return PyObject_CallMethod(batch->items[batch->next].pending->loop, "call_soon", "O", again.get());
}

// Hands each loop its batch through the loop's thread-safe entry; a closed
// loop (or any failure to schedule) drops its results quietly. Needs the GIL.
void schedule(std::vector<Finished> finished) {
  std::vector<std::unique_ptr<Batch>> batches;
  for (Finished& item : finished) {
    auto same_loop = [&](const std::unique_ptr<Batch>& b) { return b->items.front().pending->loop == item.pending->loop; };
    auto it = std::find_if(batches.begin(), batches.end(), same_loop);
    if (it == batches.end()) it = batches.insert(batches.end(), std::make_unique<Batch>());
    (*it)->items.push_back(std::move(item));
  }
  for (auto& batch : batches) {
    PyObject* loop = batch->items.front().pending->loop;
    PyRef capsule = PyRef::steal(PyCapsule_New(batch.get(), kBatchCapsule, batch_destructor));
    if (!capsule) continue;  // the batch is freed below, with the GIL
    batch.release();
    PyRef callback = PyRef::steal(PyCFunction_New(&drain_def, capsule.get()));
    PyRef scheduled;
    if (callback) scheduled = PyRef::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "O", callback.get()));
    PyErr_Clear();
  }
  batches.clear();
}

// The one thread per process that takes the GIL to hand results over, so
// runtime workers never wait for it: they queue what ended and go on.
class HandOver {
 public:
  static HandOver& shared() {
    static std::mutex mutex;
    static HandOver* instance = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(mutex);
    // A forked child has no copy of the parent's thread: it starts its own.
    if (instance == nullptr || owner != runtime::process_id()) {
      instance = new HandOver;
      owner = runtime::process_id();
    }
    return *instance;
  }

  void push(Finished finished) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(finished));
    ready_.notify_one();
  }

 private:
  HandOver() { std::thread([this] { run(); }).detach(); }

  void run() {
    // Our thread state, kept between batches: a new one each time would map
    // and unmap its frame stack.
    PyThreadState* state = nullptr;
    for (;;) {
      std::vector<Finished> taken;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        taken.swap(queue_);
      }
      ++g_inside;
      if (g_exiting) {
        // The interpreter is going away: nothing to deliver to, and the
        // Python references are left as they are.
        --g_inside;
        continue;
      }
      if (state == nullptr) {
        PyGILState_Ensure();
      } else {
        PyEval_RestoreThread(state);
      }
      schedule(std::move(taken));
      state = PyEval_SaveThread();
      --g_inside;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Finished> queue_;
};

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

int install_bridge(PyObject* module, ModuleState& state) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!asyncio || !contextvars) return -1;
  state.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  state.copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
  if (state.get_running_loop == nullptr || state.copy_context == nullptr) return -1;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef guard = PyRef::steal(PyCFunction_NewEx(&exit_guard_def, nullptr, module));
  if (!guard) return -1;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", guard.get()));
  return registered ? 0 : -1;
}

PyObject* start_for_asyncio(PyObject* module, asio::awaitable<Result<Deliver>> operation) {
  ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(module));
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(state.get_running_loop));
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(state.copy_context));
  if (!context) return nullptr;

  auto& runtime = runtime::Runtime::shared();
  // One strand per operation: its steps run one at a time, so a
  // cancellation can be emitted safely from the loop's side (and
  // runtime::join needs one).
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
                                                      HandOver::shared().push({pending, fail(ErrorKind::Other, "cancelled")});
                                                      return;
                                                    }
                                                    outcome = fail(ErrorKind::Other, e.what());
                                                  } catch (const std::exception& e) {
                                                    outcome = fail(ErrorKind::Other, e.what());
                                                  } catch (...) {
                                                    outcome = fail(ErrorKind::Other, "unknown failure");
                                                  }
                                                }
                                                HandOver::shared().push({pending, std::move(outcome)});
                                              }));
  return future.release();
}

}  // namespace kova::python
