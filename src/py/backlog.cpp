#include "py/backlog.h"

#include <algorithm>
#include <optional>

namespace vardimont::py {

Backlog::Backlog(std::size_t limit, std::pair<async::Sender<char>, async::Receiver<char>> wake)
    : limit_(std::max<std::size_t>(limit, 2)),
      resume_at_(limit_ - std::min(MARK_EVERY, limit_ / 2)),
      wake_tx_(std::move(wake.first)),
      wake_rx_(std::move(wake.second)) {}

std::size_t Backlog::room() const noexcept {
  const std::size_t held = waiting_in_loop_.load();
  return held <= resume_at_ ? limit_ - held : 0;
}

async::awaitable<std::size_t> Backlog::wait_for_room() {
  for (;;) {
    if (const std::size_t now = room()) co_return now;
    // Announced before the count is looked at again: a marker that runs
    // after this sees the announcement and wakes the task; one that ran
    // before left a count that this sees.
    task_waits_.store(true);
    if (const std::size_t now = room()) {
      task_waits_.store(false);
      co_return now;
    }
    (void)co_await wake_rx_.recv();
  }
}

std::size_t Backlog::handed(std::size_t n) noexcept {
  unmarked_ += n;
  const std::size_t held = waiting_in_loop_.fetch_add(n) + n;
  // Above resume_at_ the task may come to wait: every item it handed must
  // then be behind a marker, or nothing would wake it.
  if (unmarked_ < MARK_EVERY && held <= resume_at_) return 0;
  return std::exchange(unmarked_, 0);
}

void Backlog::ran(std::size_t n) noexcept {
  // Never below zero, whoever calls a marker (it is a Python callable like any).
  std::size_t held = waiting_in_loop_.load();
  while (!waiting_in_loop_.compare_exchange_weak(held, held - std::min(held, n))) {
  }
  if (task_waits_.exchange(false)) {
    char wake = 0;
    (void)wake_tx_.try_send(wake);  // Full: a wake-up is pending already
  }
}

}  // namespace vardimont::py
