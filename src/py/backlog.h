// What one delivery task has handed to its event loop and the loop has not
// run yet. An item counts from its successful call_soon_threadsafe; a marker
// of the module's own, scheduled on the same loop after some items, counts
// them down when the loop runs it (a loop runs what it is handed in order,
// so by then they have run). The task takes no more items while the count is
// at its limit: a loop that is stuck then holds at most `limit` items, and
// what arrives meanwhile waits in the mailbox (or the broadcast) until that
// overflows, into MailboxFull and error replies (or a lag notice).
//
// The task itself calls room() and handed(); ran() comes from the loop's
// thread (the marker), or from the task when a marker cannot be scheduled.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "async/asio.h"
#include "async/queue.h"

namespace vardimont::py {

class Backlog {
 public:
  // A marker follows at least every MARK_EVERY items handed, and the items
  // handed when the count reaches the limit.
  static constexpr std::size_t MARK_EVERY = 64;

  explicit Backlog(std::size_t limit) : Backlog(limit, async::make_queue<char>(1)) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Waits until the loop holds fewer items than the limit; returns how many
  // more the task may hand over now (at least one).
  async::awaitable<std::size_t> room();

  // `n` more items were handed. Returns how many items a marker scheduled
  // now must count down (0: none is due yet).
  std::size_t handed(std::size_t n) noexcept;

  // A marker ran (or could not be scheduled): `n` items no longer wait.
  void ran(std::size_t n) noexcept;

 private:
  Backlog(std::size_t limit, std::pair<async::Sender<char>, async::Receiver<char>> wake);

  const std::size_t limit_;
  std::atomic<std::size_t> waiting_in_loop_{0};
  std::size_t unmarked_ = 0;  // the task's: handed since the last marker
  std::atomic<bool> task_waits_{false};
  // A wake-up for the task waiting in room(): at most one pending.
  async::Sender<char> wake_tx_;
  async::Receiver<char> wake_rx_;
};

}  // namespace vardimont::py
