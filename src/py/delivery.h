// Delivery to Python: the two kinds of task that carry work from a node's
// runtime to asyncio loops. One drain_loop per registered actor takes the
// actor's mailbox messages and schedules `callback(payload, meta_dict)`; one
// event_drain_loop per event handler schedules `callback(event_dict)` for each
// transport event. Both only ever hand the callback to the loop's
// call_soon_threadsafe (looked up anew for every item); neither calls it.
//
// A worker thread takes what is ready (at most 64 items, and for messages no
// more once their payloads reach 64 KiB) and holds the GIL across their
// conversions and scheduling calls, in order, never across a wait. It takes
// nothing while the loop holds as many items handed to it and not yet run as
// the mailbox (or the broadcast) can hold (backlog.h). A failed
// item is dropped with a WARN event on `_core::py::node` and the task goes
// on; a task whose thread can no longer attach to the interpreter (it is
// shutting down) ends.
#pragma once

#include "py/python.h"

#include <atomic>
#include <cstddef>
#include <memory>

#include "async/asio.h"
#include "async/queue.h"
#include "py/backlog.h"
#include "py/ref.h"
#include "transport/transport.h"
#include "wire/message.h"

namespace vardimont::py {

class Delivery;

// What the delivery tasks of one started node share with it: whether the
// node has been stopped (nothing is delivered from then on), and every
// Delivery alive, whose Python objects the node's garbage-collector
// traversal visits: the tasks keep them alive for the node, out of the
// collector's sight otherwise, so that a callback that refers to its node
// would make a cycle that is never collected.
class Deliveries {
 public:
  Deliveries() = default;
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // GIL held: a delivery looks at the flag under the GIL before each item.
  void stop() noexcept { stopped_.store(true, std::memory_order_release); }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // Visits the event loop and the callback of every Delivery alive. GIL held.
  int traverse(visitproc visit, void* arg) const;

 private:
  friend class Delivery;
  // One Delivery's references, linked into its node's list.
  struct Entry {
    Ref event_loop;
    Ref callback;
    Ref marker;  // made when first scheduled
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  std::atomic<bool> stopped_{false};
  Entry* head_ = nullptr;  // under the process-wide deliveries lock (delivery.cpp)
};

// The event loop and the callback that one task delivers to; strong
// references owned by that task, listed in its node's Deliveries; and what
// the task has handed to that loop that has not run yet (backlog.h).
// Destroying it never needs the GIL: the references go to the
// deferred-release list, so it may happen on any thread (a worker, or the
// thread that destroys a shut-down runtime).
class Delivery {
 public:
  // Takes a new reference to each. Needs the GIL. The loop is handed at most
  // `backlog_limit` items that it has not run yet.
  Delivery(PyObject* event_loop, PyObject* callback, std::shared_ptr<Deliveries> deliveries,
           std::size_t backlog_limit);
  Delivery(Delivery&& other) noexcept = default;
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  ~Delivery();

  PyObject* event_loop() const noexcept;
  PyObject* callback() const noexcept;
  // Whether the node has been stopped; nothing is delivered from then on.
  bool node_stopped() const noexcept { return deliveries_->stopped(); }

  // What the task has handed to the loop and the loop has not run yet.
  Backlog& backlog() noexcept { return *backlog_; }
  // GIL held: `n` more items were handed to the loop, and behind them, when
  // one is due, a marker that counts them down as it runs.
  void handed(std::size_t n) noexcept;

 private:
  std::shared_ptr<Deliveries> deliveries_;
  std::unique_ptr<Deliveries::Entry> entry_;  // empty once moved from
  std::shared_ptr<Backlog> backlog_;  // shared with the marker
};

// An actor's task: runs until its mailbox is closed and drained, or until the
// interpreter can't be entered any more.
async::awaitable<void> drain_loop(async::Receiver<wire::WireMessage> mailbox, Delivery delivery);

// An event handler's task: runs until the broadcast closes or the interpreter
// can't be entered any more. Events lost by falling behind are skipped, with
// a WARN "event handler fell behind, events skipped" saying how many.
async::awaitable<void> event_drain_loop(transport::EventReceiver events, Delivery delivery);

// --- the pieces of one delivery, exposed for the loops' tests

// The metadata of a message: {"src", "reply_to", "correlation_id", "msg_id"},
// in that order. New reference, or nullptr with an exception set. Needs the GIL.
PyObject* meta_dict(const wire::WireMessage& message);

// The dictionary of an event: "kind" first, then its keys. New reference, or
// nullptr with an exception set. Needs the GIL.
PyObject* event_dict(const transport::Event& event);

}  // namespace vardimont::py
