// fork(). A forked child has only the thread that forked: a lock that another
// thread of the parent held at that moment would stay held in the child for
// ever, what it guards could be half-changed, and the parent's runtimes are
// there without their threads. What a child inherits of the module, and who
// handles it:
//
// - Every runtime that still has a context (running, or being torn down by a
//   reaper): abandoned in the child by fork() itself. The runtime registry's
//   child step (runtime.cpp) closes, in the child only, every descriptor
//   that its reactor watches and the reactor's own (close_reactor_in_child),
//   so the parent's sockets and connections go on as they were; the runtime
//   then counts as shut down (fork_generation()) and is never destroyed or
//   joined in the child. A socket that a task is creating or accepting at the
//   moment of the fork, not yet watched by the reactor, stays open.
// - The process-wide locks, each held across fork() (hold_across_fork): the
//   runtime registry (runtime.cpp; the child forgets the parent's runtimes
//   and reapers), the interpreter gate (py/interpreter_guard.cpp; nobody is
//   inside it in the child), the deferred-release list (py/deferred.cpp), the
//   nodes' delivery lists (py/delivery.cpp), the log subscriber (log/log.cpp)
//   and the lookup function (async/lookup.cpp).
// - The Node objects: made stopped by the handler that os.fork() runs in the
//   child (py/node.cpp), which lets go of their runtimes without destroying
//   them and frees their exclusive use.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "async/asio.h"

namespace vardimont::async {

// Registers the handlers for the mutex that `Lock()` returns: the forking
// thread takes it before fork() and gives it back on both sides afterwards;
// in the child, `InChild` (when given) runs first, with the mutex held. Call
// it once, when the library is loaded (a namespace-scope initialiser),
// before any thread can hold the mutex. Returns pthread_atfork's result.
//
// Only for locks that are held for short steps in which their holder waits
// for nothing else (no other lock of this kind, no GIL, no I/O): fork() waits
// for them.
template <std::mutex& (*Lock)(), void (*InChild)() noexcept = nullptr>
int hold_across_fork() noexcept {
  return ::pthread_atfork([] { Lock().lock(); }, [] { Lock().unlock(); },
                          [] {
                            if constexpr (InChild != nullptr) InChild();
                            Lock().unlock();
                          });
}

// How many forks this process is the child of (0 in the original process):
// a runtime built in an earlier generation was inherited from a parent.
std::uint64_t fork_generation() noexcept;

// The epoll descriptor of the reactor of `ctx` (which makes the reactor if
// it does not exist yet).
int reactor_descriptor(asio::io_context& ctx);

// In a forked child: closes every descriptor that the reactor with the epoll
// descriptor `epoll_fd` watches (the context's sockets, the reactor's
// interrupter and timer descriptor), each only while its number still names
// the file that was registered, then `epoll_fd`. Only system calls, no
// allocation: the child may hold nothing that the parent's threads had.
void close_reactor_in_child(int epoll_fd) noexcept;

}  // namespace vardimont::async
