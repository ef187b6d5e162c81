#include "async_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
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

// The method names the bridge calls, interned once per process (in
// install_bridge): a call by name then neither builds the name's string
// nor binds a method object.
enum Name {
  kCreateFuture, kAddDoneCallback, kCallSoon, kCallSoonThreadsafe, kDone, kCancelled, kSetResult, kSetException, kRun,
  kNameCount
};
// In the order of Name; a text missing would be a null name at run time.
constexpr const char* kNameText[] = {
    "create_future", "add_done_callback", "call_soon", "call_soon_threadsafe", "done", "cancelled", "set_result",
    "set_exception", "run"};
static_assert(std::size(kNameText) == kNameCount);
PyObject* g_names[kNameCount] = {};

// object.name(*args); a new reference, or null with the exception set.
template <class... Args>
PyObject* call(PyObject* object, Name name, Args*... args) {
  return PyObject_CallMethodObjArgs(object, g_names[name], static_cast<PyObject*>(args)..., nullptr);
}

// One operation in flight. The Python references are released only with
// the GIL (or leaked, once the interpreter is exiting).
struct Pending {
  PyObject* module = nullptr;
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // Set from the loop's side when the future is cancelled, for an
  // operation not yet started (whose slot has no handler to take a signal).
  std::atomic<bool> cancelled{false};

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
  PyRef done = PyRef::steal(call(future, kDone));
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
      PyRef raised = PyRef::steal(call(future, kSetException, error ? error : Py_None));
      Py_XDECREF(type);
      Py_XDECREF(error);
      Py_XDECREF(traceback);
      if (!raised) return nullptr;
      Py_RETURN_NONE;
    }
    PyRef set = PyRef::steal(call(future, kSetResult, value.get()));
    if (!set) return nullptr;
    Py_RETURN_NONE;
  }
  PyRef error = PyRef::steal(new_error(item.outcome.error()));
  if (!error) return nullptr;
  PyRef set = PyRef::steal(call(future, kSetException, error.get()));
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
    PyRef done = index ? PyRef::steal(call(pending.context, kRun, one.get(), index.get())) : PyRef();
    // One delivery's failure must not keep the others from their futures.
    if (!done) PyErr_WriteUnraisable(pending.future);
    pending.release_python();
  }
  if (batch->next == batch->items.size()) Py_RETURN_NONE;
  PyRef again = PyRef::steal(PyCFunction_New(&drain_def, capsule));
  if (!again) return nullptr;
  return call(batch->items[batch->next].pending->loop, kCallSoon, again.get());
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
    if (callback) scheduled = PyRef::steal(call(loop, kCallSoonThreadsafe, callback.get()));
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

// Runs `operation` on the runtime; its outcome goes to the hand-over thread.
// Called on the operation's strand, where cancellations are emitted: the
// slot is then never connected while a signal is emitted, and a
// cancellation that came first (and found no handler) is seen here.
void spawn_here(std::shared_ptr<Pending> pending, asio::awaitable<Result<Deliver>> operation) {
  if (pending->cancelled) {
    HandOver::shared().push({pending, fail(ErrorKind::Other, "cancelled")});
    return;
  }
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
}

// The operations that one loop's thread started in one synchronous stretch.
// They are spawned together once the loop turns, by one post to the runtime:
// the caller's stretch then neither competes with the workers for the cores
// nor wakes one per call (like a task, an operation starts when the caller
// yields to the loop). Freed with the GIL (the capsule's destructor).
struct Starts {
  PyObject* loop = nullptr;  // borrowed: every item's Pending holds it
  std::vector<std::pair<std::shared_ptr<Pending>, asio::awaitable<Result<Deliver>>>> items;

  ~Starts() {
    // Never spawned: the loop was closed before it turned.
    for (auto& item : items) item.first->release_python();
  }
};

const char* kStartsCapsule = "kova.starts";

// The batch still taking operations; guarded by the GIL.
Starts* g_open = nullptr;

Starts* starts_of(PyObject* capsule) { return static_cast<Starts*>(PyCapsule_GetPointer(capsule, kStartsCapsule)); }

void starts_destructor(PyObject* capsule) {
  Starts* starts = starts_of(capsule);
  if (g_open == starts) g_open = nullptr;
  delete starts;
}

// The loop callback: closes the batch and hands its operations to the runtime.
PyObject* spawn_all(PyObject* capsule, PyObject*) {
  Starts* starts = starts_of(capsule);
  if (starts == nullptr) return nullptr;
  if (g_open == starts) g_open = nullptr;
  using Items = decltype(starts->items);
  std::shared_ptr<Items> items;
  try {
    items = std::make_shared<Items>(std::move(starts->items));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();  // the batch's destructor releases its operations
  }
  starts->items.clear();
  auto spawn_each = [items] {
    for (auto& [pending, operation] : *items) {
      auto strand = pending->strand;
      asio::post(strand, [pending = std::move(pending), operation = std::move(operation)]() mutable {
        spawn_here(std::move(pending), std::move(operation));
      });
    }
  };
  try {
    asio::post(runtime::Runtime::shared().executor(), std::move(spawn_each));
  } catch (const std::bad_alloc&) {
    starts->items = std::move(*items);  // for the batch's destructor to release
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

PyMethodDef spawn_all_def = {"_kova_spawn_all", spawn_all, METH_NOARGS, nullptr};

// Adds the operation to this loop's open batch, opening one (and scheduling
// its spawn) if needed. False with an exception set if it could not.
bool defer_start(std::shared_ptr<Pending> pending, asio::awaitable<Result<Deliver>> operation) try {
  if (g_open == nullptr || g_open->loop != pending->loop) {
    auto starts = std::make_unique<Starts>();
    starts->loop = pending->loop;
    PyRef capsule = PyRef::steal(PyCapsule_New(starts.get(), kStartsCapsule, starts_destructor));
    if (!capsule) return false;
    Starts* opened = starts.release();
    PyRef callback = PyRef::steal(PyCFunction_New(&spawn_all_def, capsule.get()));
    if (!callback) return false;
    PyRef scheduled = PyRef::steal(call(pending->loop, kCallSoon, callback.get()));
    if (!scheduled) return false;
    g_open = opened;
  }
  g_open->items.emplace_back(std::move(pending), std::move(operation));
  return true;
} catch (const std::bad_alloc&) {
  PyErr_NoMemory();
  return false;
}

// Future done-callback: a cancelled future cancels the operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* weak = static_cast<std::weak_ptr<Pending>*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
  if (weak == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(call(future, kCancelled));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    if (auto pending = weak->lock()) {
      pending->cancelled = true;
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
  for (int name = 0; name < kNameCount; ++name) {
    if (g_names[name] == nullptr) g_names[name] = PyUnicode_InternFromString(kNameText[name]);
    if (g_names[name] == nullptr) return -1;
  }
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
  PyRef future = PyRef::steal(call(loop.get(), kCreateFuture));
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
  PyRef added = PyRef::steal(call(future.get(), kAddDoneCallback, on_done.get()));
  if (!added) return nullptr;

  pending->module = Py_NewRef(module);
  pending->loop = loop.release();
  pending->future = Py_NewRef(future.get());
  pending->context = context.release();

  if (!defer_start(pending, std::move(operation))) {
    pending->release_python();
    return nullptr;
  }
  return future.release();
}

}  // namespace kova::python
