// Reconnection: a loop per peer that dials again at a fixed pause until the
// peer is connected, no longer wanted, or the optional limit of attempts is
// used up; and the node's one supervisor, which starts such a loop for a
// disconnection of a wanted peer that has none running, and, whenever it has
// fallen behind the events, for every wanted peer that is neither connected
// nor has a loop running. Each loop is counted per peer (ReconnectLoops) from
// the moment it is made until its frame is destroyed.
//
// An attempt succeeds once the peer answers on the new connection (its first
// frame comes): a connection that ends before that, because the peer refuses
// the Handshake (another cluster secret) or never answers, is a failed
// attempt like a refused dial. While the loop waits for that answer it is
// still counted, so the disconnection that such an end publishes starts no
// second loop; once the peer has answered, the loop is done, and a later end
// of the connection starts a loop of its own.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/asio.h"
#include "log/log.h"
#include "transport/transport.h"
#include "transport/internal.h"

namespace vardimont::transport {

namespace {

// The table of running reconnect loops, kept alive with the transport state.
std::shared_ptr<ReconnectLoops> loops_of(const Transport& t) {
  const std::shared_ptr<Transport::Shared>& shared = shared_state(t);
  return {shared, &shared->reconnect_loops};
}

using Clock = std::chrono::steady_clock;

void debug(std::string_view message, std::initializer_list<log::Field> fields) {
  log::event(log::Level::Debug, log::TRANSPORT, message, fields);
}

// The loop itself; `running` keeps it counted until the frame is destroyed.
// With `first_answer`, the loop follows Transport::connect's first dial,
// whose connection reports there: the loop waits for that answer first, and
// an unanswered end, like a failed first dial, is neither logged nor counted.
async::awaitable<void> follow(Transport self, NodeId peer, std::optional<ReconnectLoops::Running> running,
                              std::optional<async::Receiver<FirstAnswer>> first_answer) {
  if (first_answer) {
    std::optional<FirstAnswer> answer = co_await first_answer->recv();
    // Answered (the count went at the answer), or the session is gone
    // without a word: the runtime is shutting down.
    if (!answer || !answer->ended || !answer->loop) co_return;
    running = std::move(answer->loop);
  }
  const TransportConfig& config = self.config();
  std::uint32_t attempts = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The pause comes first and is the same before every attempt. An
    // interval too long to represent sleeps for ever.
    pause.expires_at(deadline_after(config.reconnect_interval).value_or(Clock::time_point::max()));
    co_await pause.async_wait(async::use_tuple);

    if (!state_of(self).desired.contains(peer)) co_return;
    if (self.has_peer(peer)) co_return;

    // Each attempt is limited to three times the interval (no deadline when
    // that cannot be represented).
    const auto deadline = deadline_after(config.reconnect_interval.times3());
    auto [answer_tx, answer_rx] = async::make_queue<FirstAnswer>(1);
    std::optional<Watch> watch(Watch{std::move(answer_tx), std::move(running)});
    Result<void, IoError> dialled = co_await dial(self, peer, deadline, &watch);
    if (watch) {
      // No new connection took the watch over.
      running = std::move(watch->loop);
      if (dialled.ok()) co_return;  // connected already, or through the connection in use
      if (dialled.error().is_timed_out()) {
        debug("reconnect timed out", {{"peer", peer.to_full()}});
      } else {
        debug("reconnect failed", {{"e", dialled.error().message}, {"peer", peer.to_full()}});
      }
    } else {
      std::optional<FirstAnswer> answer = co_await answer_rx.recv();
      if (!answer || !answer->ended || !answer->loop) co_return;
      running = std::move(answer->loop);
      debug("reconnect failed", {{"e", answer->ended->to_string()}, {"peer", peer.to_full()}});
    }

    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    if (config.reconnect_max_attempts && attempts >= *config.reconnect_max_attempts) {
      state_of(self).desired.erase(peer);
      debug("giving up on reconnecting", {{"peer", peer.to_full()}, {"attempts", std::to_string(attempts)}});
      publish(self, ReconnectGaveUp{peer});
      co_return;
    }
  }
}

}  // namespace

async::awaitable<void> reconnect_loop(Transport self, NodeId peer) {
  // Counted when the task is made, not when it first runs, so that the
  // supervisor sees the loop as soon as it is spawned.
  ReconnectLoops::Running running = ReconnectLoops::start(loops_of(self), peer);
  return follow(std::move(self), std::move(peer), std::move(running), std::nullopt);
}

async::awaitable<void> connect_and_follow(Transport self, NodeId peer) {
  // The first dial is counted as the peer's loop already.
  std::optional<ReconnectLoops::Running> running(ReconnectLoops::start(loops_of(self), peer));
  auto [answer_tx, answer_rx] = async::make_queue<FirstAnswer>(1);
  std::optional<Watch> watch(Watch{std::move(answer_tx), std::move(running)});
  Result<void, IoError> dialled = co_await dial(self, peer, std::nullopt, &watch);
  if (!watch) {
    // The new connection took the watch over: its answer decides.
    self.spawn(follow(self, std::move(peer), std::nullopt, std::move(answer_rx)));
  } else if (!dialled.ok()) {
    // A failed first dial shows only through what reconnection does next;
    // the error itself is neither logged nor reported.
    self.spawn(follow(self, std::move(peer), std::move(watch->loop), std::nullopt));
  }
}

async::awaitable<void> reconnect_supervisor(Transport self, EventReceiver events) {
  for (;;) {
    auto item = co_await events.recv();
    if (std::holds_alternative<async::Closed>(item)) co_return;  // a live Transport prevents it
    if (!self.config().auto_reconnect) continue;
    if (std::holds_alternative<async::Lagged>(item)) {
      // Disconnections may be among the events missed, and any peer can
      // cause a lag (a burst at a full mailbox), so the supervisor never
      // stops at one: it makes up for what it missed by starting a loop for
      // every wanted peer that is not connected now and has no loop running.
      // A loop started for a peer that connects meanwhile ends at its own
      // check.
      for (const NodeId& peer : state_of(self).desired.snapshot()) {
        if (self.has_peer(peer)) continue;
        // Checked and counted in one step, so no other start can add one too.
        auto first = ReconnectLoops::start_first(loops_of(self), peer);
        if (first) self.spawn(follow(self, peer, std::move(*first), std::nullopt));
      }
      continue;
    }
    // A disconnection of a wanted peer that has a loop running is that
    // loop's: it dialled the connection that ended, or it re-checks the peer
    // before its next attempt anyway.
    const auto* gone = std::get_if<PeerDisconnected>(&std::get<Event>(item));
    if (!gone || !state_of(self).desired.contains(gone->peer)) continue;
    auto first = ReconnectLoops::start_first(loops_of(self), gone->peer);
    if (first) self.spawn(follow(self, gone->peer, std::move(*first), std::nullopt));
  }
}

}  // namespace vardimont::transport
