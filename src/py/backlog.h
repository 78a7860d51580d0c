// What one delivery task has handed to its event loop and the loop has not
// run yet. An item counts from its successful call_soon_threadsafe; a marker
// of the module's own, scheduled on the same loop after some items, counts
// them down when the loop runs it (a loop runs what it is handed in order,
// so by then they have run). The task never hands over more than `limit`
// items that have not run: a loop that is stuck then holds at most that
// many, and what arrives meanwhile waits in the mailbox (or the broadcast)
// until that overflows, into MailboxFull and error replies (or a lag
// notice). Once the count is near the limit the task waits until a marker
// has brought it down by a batch's worth (MARK_EVERY, or half the limit), so
// that a loop that is merely slow still gets its items in whole batches.
//
// The task itself calls room(), wait_for_room() and handed(); ran() comes
// from the loop's thread (the marker), or from the task when a marker cannot
// be scheduled.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "async/asio.h"
#include "async/queue.h"

namespace vardimont::py {

class Backlog {
 public:
  // A marker follows at least every MARK_EVERY items handed, and every item
  // handed while the count is near the limit.
  static constexpr std::size_t MARK_EVERY = 64;

  explicit Backlog(std::size_t limit) : Backlog(limit, async::make_queue<char>(1)) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // How many more items the task may hand over now; 0 while the loop holds
  // more than a batch's worth below the limit.
  std::size_t room() const noexcept;
  // Waits until room() is not 0, and returns it.
  async::awaitable<std::size_t> wait_for_room();

  // `n` more items were handed. Returns how many items a marker scheduled
  // now must count down (0: none is due yet).
  std::size_t handed(std::size_t n) noexcept;

  // A marker ran (or could not be scheduled): `n` items no longer wait.
  void ran(std::size_t n) noexcept;

 private:
  Backlog(std::size_t limit, std::pair<async::Sender<char>, async::Receiver<char>> wake);

  const std::size_t limit_;
  const std::size_t resume_at_;  // the task takes more once the count is at most this
  std::atomic<std::size_t> waiting_in_loop_{0};
  std::size_t unmarked_ = 0;  // the task's: handed since the last marker
  std::atomic<bool> task_waits_{false};
  // A wake-up for the task waiting in room(): at most one pending.
  async::Sender<char> wake_tx_;
  async::Receiver<char> wake_rx_;
};

}  // namespace vardimont::py
