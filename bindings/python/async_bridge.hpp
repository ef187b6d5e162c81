// The awaitable bridge: runs an operation on the process-wide runtime and
// hands its result to an asyncio future on the calling thread's loop.
#pragma once

#include <Python.h>

#include <functional>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "module_state.hpp"

namespace kova::python {

// Turns a finished operation's value into a Python object; runs on the
// event loop's thread, with the GIL.
using Deliver = std::function<PyObject*(ModuleState&)>;

// Returns a new asyncio future of the running loop of this thread (or null
// with the loop lookup error set) for `operation`, which starts once the
// loop turns, together with the others this thread started meanwhile. The
// future gets the delivered object or a RuntimeError with the error's
// display text, set in the caller's context through the loop's thread-safe
// entry. Cancelling the future drops the operation before it starts or at
// its next suspension point.
// Runtime workers never touch Python: finished operations go to one
// hand-over thread, which passes each loop its results in batches, and
// stops touching Python once the interpreter has begun to exit.
PyObject* start_for_asyncio(PyObject* module, asio::awaitable<Result<Deliver>> operation);

// Looks up the asyncio entry points into `state` and registers the
// interpreter-exit guard; called once from the module's exec.
int install_bridge(PyObject* module, ModuleState& state);

}  // namespace kova::python
