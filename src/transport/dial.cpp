// Dialling: the outbound side of the transport. dial() opens a TCP
// connection to a peer and puts it into service (Session::dial: the
// registration rule, the Handshake first); Transport::connect is the
// fire-and-forget wrapper that hands a failed first dial, or a first
// connection that ends before the peer answered, over to reconnection.
//
// Only the name lookup and the connection attempt can be abandoned at a
// deadline: they are awaited together with a timer on the new connection's
// strand, and abandoning them never waits for a lookup that a blocking-pool
// thread has already started (its result is thrown away when it comes).
// Registration is synchronous and runs to its end once it has begun.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>
#include <asio/experimental/awaitable_operators.hpp>

#include "async/asio.h"
#include "async/lookup.h"
#include "transport/numeric_address.h"
#include "transport/session.h"
#include "transport/sockets.h"
#include "transport/transport.h"
#include "transport/internal.h"

namespace vardimont::transport {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The outcome of one lookup and connection attempt: a connected socket, or
// the error that ended the attempt. Default-constructible, as the result of
// a branch of a parallel wait must be.
struct ConnectOutcome {
  std::optional<tcp::socket> socket;
  std::optional<IoError> error;
};

IoError no_address() { return IoError::invalid_input("could not resolve to any address"); }

// Lookup and connection attempt: tries the candidates in order, keeping the
// last error. Runs on the new connection's strand, which its socket keeps.
// Cancelled, it ends at the step under way: a connecting socket is closed
// with the frame, and a lookup that a pool thread already runs is left to
// end there, its result thrown away (lookup() ends with operation_aborted).
async::awaitable<ConnectOutcome> attempt_connect(NodeId peer) {
  try {
    std::vector<tcp::endpoint> candidates;
    if (std::optional<asio::ip::address> addr = numeric_address(peer.host, Ipv6Form::Bracketed)) {
      candidates.emplace_back(*addr, peer.port);
    } else {
      async::LookupResult found = co_await async::lookup(peer.host, peer.port);
      if (!found) co_return ConnectOutcome{std::nullopt, IoError::from(found.error())};
      candidates = std::move(found).value();
    }

    std::optional<IoError> last;
    for (const auto& ep : candidates) {
      tcp::socket socket(co_await asio::this_coro::executor);
      std::error_code ec = open_socket(socket, ep.protocol());
      if (!ec) {
        std::tie(ec) = co_await socket.async_connect(ep, async::use_tuple);
        if (!ec) co_return ConnectOutcome{std::move(socket), std::nullopt};
        if (ec == asio::error::operation_aborted) break;  // cancelled: nothing more is tried
      }
      last = IoError::from(ec);
    }
    co_return ConnectOutcome{std::nullopt, last ? std::move(*last) : no_address()};
  } catch (const std::exception& e) {
    co_return ConnectOutcome{std::nullopt, IoError::invalid_input(e.what())};
  }
}

// attempt_connect, abandoned at `deadline` when there is one: the attempt and
// a timer are awaited together and the first to end cancels the other.
async::awaitable<ConnectOutcome> connect_by(std::optional<Clock::time_point> deadline, NodeId peer) {
  if (!deadline) co_return co_await attempt_connect(std::move(peer));
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  std::variant<ConnectOutcome, std::monostate> first =
      co_await (attempt_connect(std::move(peer)) || timer.async_wait(async::use_awaitable));
  if (first.index() == 1) co_return ConnectOutcome{std::nullopt, IoError::timed_out()};
  co_return std::get<0>(std::move(first));
}

// The dial's work on the new connection's strand: the lookup and connection
// attempt, then the session.
async::awaitable<Result<void, IoError>> open(Transport self, NodeId peer, std::optional<Clock::time_point> deadline,
                                             std::optional<Watch>* watch) {
  ConnectOutcome outcome = co_await connect_by(deadline, peer);
  if (!outcome.socket) co_return err(outcome.error ? std::move(*outcome.error) : no_address());
  // Registration is synchronous from here: a connection that is registered
  // is always announced and served. Losing the tie-break is no failure: the
  // peer is connected through the connection in use.
  (void)Session::dial(std::move(self), std::move(peer), std::move(*outcome.socket), watch);
  co_return Ok{};
}

}  // namespace

async::awaitable<Result<void, IoError>> dial(Transport self, NodeId peer, std::optional<Clock::time_point> deadline,
                                             std::optional<Watch>* watch) {
  // An existing connection satisfies the call; the peer is then not marked as
  // wanted.
  if (self.has_peer(peer)) co_return Ok{};

  // From here on the peer stays wanted, whatever becomes of this attempt.
  state_of(self).desired.insert(peer);

  // The lookup, the connection attempt and the session run on the new
  // connection's own strand, which its socket keeps for life.
  const Strand strand = connection_strand(self);
  co_return co_await asio::co_spawn(strand, open(std::move(self), std::move(peer), deadline, watch),
                                    async::use_awaitable);
}

async::awaitable<void> Transport::connect(Transport self, NodeId peer) {
  if (!self.config().auto_reconnect) {
    (void)co_await dial(std::move(self), std::move(peer));
    co_return;
  }
  co_await connect_and_follow(std::move(self), std::move(peer));
}

}  // namespace vardimont::transport
