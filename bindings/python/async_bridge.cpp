#include "async_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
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

struct LoopQueue;

// One operation in flight. The Python references are released only with
// the GIL (or leaked, once the interpreter is exiting).
struct Pending {
  PyObject* module = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  LoopQueue* queue = nullptr;  // its loop's; alive while the operation is
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;

  explicit Pending(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  void release_python() {
    Py_CLEAR(module);
    Py_CLEAR(future);
    Py_CLEAR(context);
  }
};

// An operation that has ended, on its way to its loop.
struct Finished {
  std::shared_ptr<Pending> pending;
  Result<Deliver> outcome;
};

// The operations of one event loop that have ended and wait for the loop
// to take them. While `armed`, a drain is scheduled on the loop (or on its
// way there), so a worker only queues what ended: the loop takes results in
// batches, and the GIL is needed only to schedule a drain when none is.
// `in_flight` (touched only with the GIL) counts the loop's operations not
// yet delivered; the queue is dropped from the registry once that is zero
// and no drain is armed.
struct LoopQueue : std::enable_shared_from_this<LoopQueue> {
  explicit LoopQueue(PyObject* l) : loop(Py_NewRef(l)) {}
  // Its owners drop it with the GIL; once the interpreter is exiting, the
  // hand-over thread drops it without and the reference is left.
  ~LoopQueue() {
    if (!g_exiting) Py_DECREF(loop);
  }
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  PyObject* loop;
  std::size_t in_flight = 0;
  std::mutex mutex;
  std::deque<Finished> items;
  bool armed = false;
};

// The queue of every loop with operations in flight, by loop. Touched only
// with the GIL, so its owners (here and a scheduled drain's capsule) drop
// loop references safely.
class Registry {
 public:
  static Registry& shared() {
    static Registry* instance = new Registry;  // never destroyed: outlives exit
    // A forked child has none of the parent's operations in flight: their
    // queues are left as they are (a worker may have held a lock at the fork).
    if (instance->owner_ != runtime::process_id()) {
      new Map(std::move(instance->queues_));
      instance->queues_.clear();
      instance->owner_ = runtime::process_id();
    }
    return *instance;
  }

  LoopQueue& of(PyObject* loop) {
    auto& queue = queues_[loop];
    if (!queue) queue = std::make_shared<LoopQueue>(loop);
    return *queue;
  }

  // Drops the loop's queue once nothing of it is left (a queue already
  // replaced by a newer one for the same loop is left to its owners).
  void forget_if_done(LoopQueue& queue) {
    bool armed;
    {
      std::lock_guard lock(queue.mutex);
      armed = queue.armed;
    }
    auto it = queues_.find(queue.loop);
    if (queue.in_flight == 0 && !armed && it != queues_.end() && it->second.get() == &queue) queues_.erase(it);
  }

 private:
  using Map = std::unordered_map<PyObject*, std::shared_ptr<LoopQueue>>;
  Map queues_;
  pid_t owner_ = runtime::process_id();
};

const char* kDrainCapsule = "kova.drain";
const char* kPendingCapsule = "kova.pending";

// Deliveries per loop callback: a long queue yields to the loop's other
// callbacks between turns instead of stalling it.
constexpr std::size_t kPerTurn = 64;

LoopQueue* queue_of(PyObject* capsule) {
  auto* owner = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
  return owner == nullptr ? nullptr : owner->get();
}

// Lets go of finished operations that will never be delivered (their loop
// is closed). Needs the GIL.
void abandon(LoopQueue& queue) {
  std::deque<Finished> dropped;
  {
    std::lock_guard lock(queue.mutex);
    dropped.swap(queue.items);
    queue.armed = false;
  }
  for (Finished& item : dropped) {
    item.pending->release_python();
    --queue.in_flight;
  }
  dropped.clear();
  Registry::shared().forget_if_done(queue);
}

// A drain that will never run (its loop was closed with the drain still
// scheduled) leaves what it would have delivered to be let go here.
void drain_capsule_destructor(PyObject* capsule) {
  auto* owner = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
  if (owner == nullptr) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef closed = PyRef::steal(PyObject_CallMethod((*owner)->loop, "is_closed", nullptr));
  if (closed && PyObject_IsTrue(closed.get())) abandon(**owner);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  delete owner;
}

// Resolves one future unless it is already done (cancelled); run inside
// the caller's context.
PyObject* deliver_one(PyObject* capsule, PyObject*) {
  auto* item = static_cast<Finished*>(PyCapsule_GetPointer(capsule, nullptr));
  if (item == nullptr) return nullptr;
  PyObject* future = item->pending->future;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;  // cancelled meanwhile: drop quietly
  if (item->outcome) {
    ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(item->pending->module));
    PyRef value = PyRef::steal((*item->outcome)(state));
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
  PyRef error = PyRef::steal(new_error(item->outcome.error()));
  if (!error) return nullptr;
  PyRef set = PyRef::steal(PyObject_CallMethod(future, "set_exception", "O", error.get()));
  if (!set) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef deliver_one_def = {"_kova_deliver_one", deliver_one, METH_NOARGS, nullptr};

PyObject* drain(PyObject* capsule, PyObject*);
PyMethodDef drain_def = {"_kova_drain", drain, METH_NOARGS, nullptr};

// The loop callback: delivers the next turn of the loop's queue and, when
// more remain, schedules itself again behind the callbacks already ready;
// otherwise the next finished operation arms a new drain.
PyObject* drain(PyObject* capsule, PyObject*) {
  LoopQueue* queue = queue_of(capsule);
  if (queue == nullptr) return nullptr;
  std::vector<Finished> turn;
  bool more;
  {
    std::lock_guard lock(queue->mutex);
    std::size_t count = std::min(queue->items.size(), kPerTurn);
    turn.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      turn.push_back(std::move(queue->items.front()));
      queue->items.pop_front();
    }
    more = !queue->items.empty();
    if (!more) queue->armed = false;
  }
  for (Finished& item : turn) {
    Pending& pending = *item.pending;
    PyRef holder = PyRef::steal(PyCapsule_New(&item, nullptr, nullptr));
    PyRef one = holder ? PyRef::steal(PyCFunction_New(&deliver_one_def, holder.get())) : PyRef();
    PyRef done = one ? PyRef::steal(PyObject_CallMethod(pending.context, "run", "O", one.get())) : PyRef();
    // One delivery's failure must not keep the others from their futures.
    if (!done) PyErr_WriteUnraisable(pending.future);
    pending.release_python();
    --queue->in_flight;
  }
  turn.clear();
  if (more) {
    PyRef again = PyRef::steal(PyCFunction_New(&drain_def, capsule));
    if (!again) return nullptr;
    return PyObject_CallMethod(queue->loop, "call_soon", "O", again.get());
  }
  Registry::shared().forget_if_done(*queue);
  Py_RETURN_NONE;
}

// Schedules a drain on the loop through its thread-safe entry; a closed
// loop (or any failure to schedule) lets its results go. Needs the GIL.
void arm(LoopQueue& queue) {
  PyRef capsule = PyRef::steal(PyCapsule_New(new std::shared_ptr<LoopQueue>(queue.shared_from_this()),
                                             kDrainCapsule, drain_capsule_destructor));
  PyRef callback = capsule ? PyRef::steal(PyCFunction_New(&drain_def, capsule.get())) : PyRef();
  PyRef scheduled;
  if (callback) scheduled = PyRef::steal(PyObject_CallMethod(queue.loop, "call_soon_threadsafe", "O", callback.get()));
  PyErr_Clear();
  if (!scheduled) abandon(queue);
}

// The one thread per process that takes the GIL to schedule drains, so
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

  // Queues an ended operation for its loop; the first one to find no drain
  // armed asks this thread for one.
  void finish(std::shared_ptr<Pending> pending, Result<Deliver> outcome) {
    LoopQueue* queue = pending->queue;
    // Taken under the lock: once the item is queued, a closing loop may let
    // it go and drop the queue at any time.
    std::shared_ptr<LoopQueue> to_arm;
    {
      std::lock_guard lock(queue->mutex);
      queue->items.push_back({std::move(pending), std::move(outcome)});
      if (!queue->armed) {
        queue->armed = true;
        to_arm = queue->shared_from_this();
      }
    }
    if (!to_arm) return;
    std::lock_guard lock(mutex_);
    to_arm_.push_back(std::move(to_arm));
    ready_.notify_one();
  }

 private:
  HandOver() { std::thread([this] { run(); }).detach(); }

  void run() {
    // Our thread state, kept between rounds: a new one each time would map
    // and unmap its frame stack.
    PyThreadState* state = nullptr;
    for (;;) {
      std::vector<std::shared_ptr<LoopQueue>> taken;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !to_arm_.empty(); });
        taken.swap(to_arm_);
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
      for (auto& queue : taken) arm(*queue);
      taken.clear();  // the last owner of a queue drops its loop reference
      state = PyEval_SaveThread();
      --g_inside;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<LoopQueue>> to_arm_;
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
  // cancellation can be emitted safely from the loop's side.
  auto pending = std::make_shared<Pending>(asio::make_strand(runtime.executor()));

  PyRef weak = PyRef::steal(PyCapsule_New(new std::weak_ptr<Pending>(pending), kPendingCapsule,
                                          pending_capsule_destructor));
  if (!weak) return nullptr;
  PyRef on_done = PyRef::steal(PyCFunction_New(&on_done_def, weak.get()));
  if (!on_done) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;

  LoopQueue& queue = Registry::shared().of(loop.get());
  ++queue.in_flight;
  pending->queue = &queue;
  pending->module = Py_NewRef(module);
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
                                                      HandOver::shared().finish(pending, fail(ErrorKind::Other, "cancelled"));
                                                      return;
                                                    }
                                                    outcome = fail(ErrorKind::Other, e.what());
                                                  } catch (const std::exception& e) {
                                                    outcome = fail(ErrorKind::Other, e.what());
                                                  } catch (...) {
                                                    outcome = fail(ErrorKind::Other, "unknown failure");
                                                  }
                                                }
                                                HandOver::shared().finish(pending, std::move(outcome));
                                              }));
  return future.release();
}

}  // namespace kova::python
