#include "py/interpreter_guard.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

#include "async/fork.h"
#include "async/runtime.h"
#include "py/deferred.h"
#include "py/ref.h"
#include "py/register.h"

namespace vardimont::py {
namespace {

// Invariant: `inside` counts the threads that passed the gate while it was
// open and have not yet given the GIL back. Once `closing` is set it is never
// cleared, and `inside` only goes down.
struct Gate {
  std::mutex mutex;
  std::condition_variable drained;
  bool closing = false;
  std::thread::id closer;  // the thread that closed the gate and finalises
  std::size_t inside = 0;
};

Gate& gate() {
  static Gate* const g = new Gate;  // leaked: see the header
  return *g;
}

// fork(): the forking thread holds the gate's lock across it (async/fork.h).
// The child has none of the parent's other threads, so none of them is
// inside: a delivery in progress in the parent must not hold up the child's
// exit.
std::mutex& gate_mutex() { return gate().mutex; }
void nobody_inside() noexcept { gate().inside = 0; }
[[maybe_unused]] const int gate_held_across_fork = async::hold_across_fork<gate_mutex, nobody_inside>();

bool installed = false;  // touched only with the GIL held

// The atexit callback: runs on the finalising thread with the GIL held,
// before the interpreter starts tearing itself down. Closes the gate, waits
// for the deliveries in progress, then stops every runtime of the process
// and joins all of their threads: nothing of the module runs on while the
// interpreter and then the process's static objects are destroyed.
PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closing = true;
    g.closer = std::this_thread::get_id();
  }
  // A worker past the gate may be waiting for the GIL we hold, and an ending
  // worker takes it to give its thread state back: release it while we wait.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mutex);
    g.drained.wait(lock, [&] { return g.inside == 0; });
  }
  async::Runtime::stop_all_and_wait();
  Py_END_ALLOW_THREADS
  // What the torn-down tasks held (event loops, callbacks) is released now,
  // while the interpreter is whole.
  drain_deferred();
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_vardimont_gate", close_gate, METH_NOARGS,
                              "Stops native worker threads from entering the interpreter."};

}  // namespace

int install_exit_guard(PyObject* module) {
  if (installed) return 0;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref callback = module_function(&close_gate_def, nullptr, module);
  if (!callback) return -1;
  Ref result = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!result) return -1;
  installed = true;
  return 0;
}

// A worker keeps the thread state that its first attach created, and later
// attaches only take the GIL with it: creating and destroying a thread state
// for every delivery would cost more than the delivery. The worker gives it
// back as it ends (end_python_thread). A plain pointer: a thread_local with a
// destructor would run, on some C libraries, after the interpreter has
// already discarded the thread's state.
thread_local PyThreadState* tl_kept_state = nullptr;

bool enter_python() noexcept {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.closing) return false;
    ++g.inside;
  }
  // Py_IsInitialized needs no GIL; it covers a module used by an embedder
  // that finalises without running atexit callbacks.
  if (!Py_IsInitialized()) {
    std::lock_guard lock(g.mutex);
    --g.inside;
    g.drained.notify_all();
    return false;
  }
  if (tl_kept_state != nullptr) {
    PyEval_RestoreThread(tl_kept_state);
  } else {
    (void)PyGILState_Ensure();  // creates this thread's state: the thread had none
    tl_kept_state = PyGILState_GetThisThreadState();
  }
  return true;
}

void leave_python() noexcept {
  (void)PyEval_SaveThread();
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  --g.inside;
  if (g.inside == 0) g.drained.notify_all();
}

void end_python_thread() noexcept {
  PyThreadState* const state = std::exchange(tl_kept_state, nullptr);
  // Every worker ends before the interpreter finalises (the exit callback
  // joins them, with the GIL released); the test covers an embedder that
  // finalises without running atexit callbacks.
  if (state == nullptr || !Py_IsInitialized()) return;
  PyEval_RestoreThread(state);
  PyGILState_Release(PyGILState_UNLOCKED);  // the first attach's: deletes the state, drops the GIL
}

PyThreadState* release_gil() noexcept { return PyEval_SaveThread(); }

void restore_gil(PyThreadState* saved) noexcept {
  Gate& g = gate();
  {
    std::unique_lock lock(g.mutex);
    // The finalising thread itself goes on: it has the interpreter to tear
    // down (later atexit callbacks may still call into the module).
    if (g.closing && g.closer != std::this_thread::get_id()) {
      // Never notified: the process ends around this thread.
      std::condition_variable never;
      for (;;) never.wait(lock);
    }
    ++g.inside;
  }
  PyEval_RestoreThread(saved);
  std::lock_guard lock(g.mutex);
  --g.inside;
  if (g.inside == 0) g.drained.notify_all();
}

bool interpreter_closing() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.closing;
}

}  // namespace vardimont::py
