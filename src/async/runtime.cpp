#include "async/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "async/blocking_pool.h"
#include "async/fork.h"
#include "log/log.h"

namespace vardimont::async {

namespace {

// Set for the life of a worker thread (and of a reaper thread, which runs the
// destructors of the tasks it drops).
thread_local bool tl_worker = false;

constexpr std::string_view RUNTIME_TARGET = "_core::runtime";

void name_thread(const char* name) noexcept {
  // At most 15 characters; failure only loses the name.
  (void)::pthread_setname_np(::pthread_self(), name);
}

void worker_main(asio::io_context* ctx, Runtime::WorkerEnd on_end) noexcept {
  tl_worker = true;
  name_thread("vardimont-work");
  for (;;) {
    try {
      ctx->run();
      break;  // stopped
    } catch (const std::exception& e) {
      // A handler let an exception escape. The task that threw is gone; the
      // worker goes on with the others.
      log::event(log::Level::Error, RUNTIME_TARGET, "task failed with an exception",
                 {{"e", e.what()}});
    } catch (...) {
      log::event(log::Level::Error, RUNTIME_TARGET, "task failed with an exception",
                 {{"e", "unknown exception"}});
    }
  }
  if (on_end != nullptr) on_end();
}

// A thread that tears one runtime down. It marks itself done as its last
// step; whoever takes it off the registry joins it and frees it.
struct Reaper {
  std::thread thread;
  bool done = false;  // under the registry's lock
  Reaper* next = nullptr;
};

// What the process must know of its runtimes, under one lock, held for one
// change at a time and across fork() (by the forking thread), so that the
// child finds it whole and the lock free:
// - `running`: every runtime from create() until its shutdown takes its
//   context; `reapers`: every reaper thread not yet joined; `finishing`: the
//   runtimes that shutdown_and_wait() is tearing down on its caller's thread.
//   Together, every thread and every teardown of every runtime; process exit
//   stops and waits for them all, and sets `closed`, after which create()
//   refuses.
// - `reactors`: the epoll descriptor of every context whose reactor exists,
//   from its creation until its tasks have been dropped (fork()).
// Lock order: this lock, then a runtime's own.
struct Registry {
  std::mutex mu;
  std::vector<Runtime*> running;
  Reaper* reapers = nullptr;
  std::size_t finishing = 0;  // shutdown_and_wait() calls tearing a runtime down
  std::condition_variable finished;  // `finishing` went down
  bool closed = false;
  std::vector<int> reactors;
};

Registry& registry() {
  static Registry* const r = new Registry();  // never destroyed: reapers may outlive statics
  return *r;
}

void remember_reactor(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.reactors.push_back(fd);
}

void forget_reactor(int fd) noexcept {
  if (fd < 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto found = std::find(r.reactors.begin(), r.reactors.end(), fd);
  if (found != r.reactors.end()) r.reactors.erase(found);
}

// Takes the reapers that are done off the list (the lock held); the caller
// joins them with join_reapers() once it has let the lock go.
Reaper* take_done_reapers(Registry& r) noexcept {
  Reaper* done = nullptr;
  for (Reaper** link = &r.reapers; *link != nullptr;) {
    Reaper* reaper = *link;
    if (!reaper->done) {
      link = &reaper->next;
      continue;
    }
    *link = reaper->next;
    reaper->next = done;
    done = reaper;
  }
  return done;
}

// Joins and frees each reaper of the list; one that was let go (detached at
// exit) may still mark its record, which is left as it is.
void join_reapers(Reaper* reapers) noexcept {
  while (reapers != nullptr) {
    Reaper* next = reapers->next;
    if (reapers->thread.joinable()) {
      reapers->thread.join();
      delete reapers;
    }
    reapers = next;
  }
}

// In a forked child, with the registry's lock held: the runtimes and reapers
// listed are the parent's, whose threads the child does not have. Their
// reactors' descriptors are closed; the runtimes themselves are forgotten
// (and count as shut down, being of an earlier fork generation), the
// reapers' records left behind.
void forget_parent_runtimes() noexcept {
  Registry& r = registry();
  for (const int fd : r.reactors) close_reactor_in_child(fd);
  r.reactors.clear();
  r.running.clear();
  r.reapers = nullptr;
  r.finishing = 0;
}

std::mutex& registry_mutex() { return registry().mu; }
[[maybe_unused]] const int registry_held_across_fork = hold_across_fork<registry_mutex, forget_parent_runtimes>();

// A program that ends without stop_all_and_wait() (one that embeds the
// runtime without Python) still joins the reapers that are done; those still
// tearing a runtime down are let go, their records left on the list.
void settle_reapers_at_exit() noexcept {
  Registry& r = registry();
  Reaper* done = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    done = take_done_reapers(r);
    for (Reaper* reaper = r.reapers; reaper != nullptr; reaper = reaper->next) {
      if (reaper->thread.joinable()) reaper->thread.detach();
    }
  }
  join_reapers(done);
}
[[maybe_unused]] const int exit_handler = std::atexit(settle_reapers_at_exit);

}  // namespace

BlockingOnWorker::BlockingOnWorker()
    : std::runtime_error("blocking call refused on a runtime worker thread") {}

RuntimeStopped::RuntimeStopped() : std::runtime_error("the runtime has been shut down") {}

struct Runtime::Threads {
  explicit Threads(asio::io_context& ctx) : guard(asio::make_work_guard(ctx)) {}

  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
};

Runtime::Runtime() : generation_(fork_generation()) {}

bool Runtime::abandoned() const noexcept {
  return generation_ != fork_generation();
}

Runtime::~Runtime() { shutdown_in_background(); }

Result<std::shared_ptr<Runtime>, std::string> Runtime::create(WorkerEnd on_worker_end) {
  std::shared_ptr<Runtime> rt(new Runtime());
  try {
    // Asio makes the parts of a context that need descriptors when they are
    // first used: the reactor (its epoll descriptor, interrupter and timer
    // descriptor) with the first socket, timer or wait, on a worker. A
    // Context makes them at once instead, and the services the tasks use are
    // made here, so that a failure is this function's error and not an
    // exception out of a task.
    rt->ctx_ = std::make_unique<Context>(WORKER_THREADS);
    (void)BlockingPool::of(rt->ctx_->get_executor());
    const int reactor_fd = reactor_descriptor(*rt->ctx_);
    remember_reactor(reactor_fd);
    rt->reactor_fd_ = reactor_fd;
    rt->threads_ = std::make_unique<Threads>(*rt->ctx_);
    rt->threads_->workers.reserve(WORKER_THREADS);
    for (int i = 0; i < WORKER_THREADS; ++i) {
      rt->threads_->workers.emplace_back(worker_main, rt->ctx_.get(), on_worker_end);
    }
    Registry& r = registry();
    bool closed = false;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      closed = r.closed;
      if (!closed) r.running.push_back(rt.get());
    }
    if (closed) {
      rt->shutdown_and_wait();
      return err(std::string("the process is exiting"));
    }
  } catch (const std::system_error& e) {
    rt->shutdown_and_wait();  // joins the workers that did start
    return err(e.code().message());
  } catch (const std::exception& e) {
    rt->shutdown_and_wait();
    return err(std::string(e.what()));
  }
  return rt;
}

Executor Runtime::executor() const {
  if (abandoned()) throw RuntimeStopped();
  std::lock_guard<std::mutex> lock(mu_);
  if (!ctx_) throw RuntimeStopped();
  return ctx_->get_executor();
}

bool Runtime::on_worker_thread() noexcept { return tl_worker; }

void Runtime::check_blocking_allowed() {
  if (on_worker_thread()) throw BlockingOnWorker();
}

// Joins the workers, then shuts the context down, which abandons every wait
// and destroys every pending handler and with them the frames of all
// suspended coroutines (closing their sockets), and destroys it, which closes
// the reactor. The context leaves the registry's reactors in between: until
// then a fork closes in the child what the context still holds, and from then
// on its epoll descriptor may go.
void Runtime::finish(Stopped stopped) noexcept {
  for (std::thread& w : stopped.workers) {
    if (w.joinable()) w.join();
  }
  try {
    stopped.ctx->shutdown();
  } catch (...) {
    // A destructor threw during teardown; nothing is left to tell.
  }
  forget_reactor(stopped.reactor_fd);
  try {
    stopped.ctx.reset();
  } catch (...) {
  }
}

Runtime::Stopped Runtime::take_and_stop_locked() noexcept {
  Stopped out;
  if (abandoned()) {
    // Inherited by a forked child: its workers and the threads that could
    // hold its locks are not here. Everything is left as it is.
    (void)ctx_.release();
    (void)threads_.release();
    return out;
  }
  std::unique_ptr<Threads> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.ctx = std::move(ctx_);
    threads = std::move(threads_);
    out.reactor_fd = std::exchange(reactor_fd_, -1);
  }
  std::vector<Runtime*>& running = registry().running;
  running.erase(std::remove(running.begin(), running.end(), this), running.end());
  if (!out.ctx) return out;
  if (threads) {
    threads->guard.reset();
    out.workers = std::move(threads->workers);
  }
  // Stopping is immediate and thread-safe: the workers leave run() once their
  // current handlers return, also when this is one of them.
  out.ctx->stop();
  return out;
}

void Runtime::reap_locked() noexcept {
  Stopped stopped = take_and_stop_locked();
  if (!stopped.ctx) return;
  Registry& r = registry();
  auto* reaper = new (std::nothrow) Reaper;
  auto* job = new (std::nothrow) Stopped{std::move(stopped)};
  if (reaper != nullptr && job != nullptr) {
    try {
      reaper->thread = std::thread([reaper, job] {
        tl_worker = true;
        name_thread("vardimont-reap");
        finish(std::move(*job));
        delete job;
        std::lock_guard<std::mutex> lock(registry().mu);
        reaper->done = true;
      });
      reaper->next = r.reapers;
      r.reapers = reaper;
      return;
    } catch (...) {
    }
  }
  // No memory or no thread for a reaper: nothing can be handed over. The
  // workers end on their own (the context is stopped); the context is
  // leaked, never destroyed under them.
  delete reaper;
  Stopped& left = job != nullptr ? *job : stopped;
  for (std::thread& w : left.workers) {
    if (w.joinable()) w.detach();
  }
  (void)left.ctx.release();
  delete job;
}

void Runtime::shutdown_in_background() noexcept {
  if (abandoned()) {
    (void)ctx_.release();
    (void)threads_.release();
    return;
  }
  Registry& r = registry();
  Reaper* done = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    reap_locked();
    done = take_done_reapers(r);
  }
  join_reapers(done);
}

void Runtime::stop_all_and_wait() noexcept {
  Registry& r = registry();
  Reaper* reapers = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.closed = true;
    while (!r.running.empty()) r.running.back()->reap_locked();
    reapers = std::exchange(r.reapers, nullptr);
  }
  join_reapers(reapers);
  std::unique_lock<std::mutex> lock(r.mu);
  r.finished.wait(lock, [&] { return r.finishing == 0; });
}

void Runtime::shutdown_and_wait() noexcept {
  if (on_worker_thread()) {
    shutdown_in_background();
    return;
  }
  Registry& r = registry();
  Stopped stopped;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    stopped = take_and_stop_locked();
    if (!stopped.ctx) return;
    ++r.finishing;
  }
  tl_worker = true;  // the teardown below runs task destructors
  finish(std::move(stopped));
  tl_worker = false;
  std::lock_guard<std::mutex> lock(r.mu);
  --r.finishing;
  r.finished.notify_all();
}

}  // namespace vardimont::async
