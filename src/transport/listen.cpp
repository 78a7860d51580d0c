// The inbound side and the start of a transport: binding the listener, the
// accept loop, and the task that serves each accepted connection.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "async/lookup.h"
#include "log/log.h"
#include "transport/numeric_address.h"
#include "transport/session.h"
#include "transport/sockets.h"
#include "transport/transport.h"
#include "transport/internal.h"

namespace vardimont::transport {

namespace {

using asio::ip::tcp;

constexpr int LISTEN_BACKLOG = 128;

// The pause after a failed accept, so that a lasting failure (out of file
// descriptors) does not spin.
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};

std::error_code last_os_error() { return {errno, std::system_category()}; }

// A listening socket bound to `ep`: created non-blocking and closed on exec,
// address reuse enabled before the bind, backlog 128, no other option. On
// failure nothing stays open.
Result<tcp::acceptor, std::error_code> bind_listener(const async::Executor& ex, const tcp::endpoint& ep) {
  tcp::acceptor listener(ex);
  std::error_code ec = open_socket(listener, ep.protocol());
  if (ec) return err(ec);
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(ep, ec);
  if (!ec) listener.listen(LISTEN_BACKLOG, ec);
  if (ec) {
    std::error_code ignored;
    listener.close(ignored);
    return err(ec);
  }
  return listener;
}

// One accepted connection, non-blocking and closed on exec, on its own strand;
// nullopt when the listener had nothing to accept after all.
Result<std::optional<tcp::socket>, std::error_code> accept_one(tcp::acceptor& listener, const Strand& strand) {
  int fd = -1;
  do {
    // The remote address is not asked for: nothing uses it.
    fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<tcp::socket>();
    return err(last_os_error());
  }
  std::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  tcp::socket socket(strand);
  if (!ec) socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return err(ec);
  }
  return std::optional<tcp::socket>(std::move(socket));
}

// The io_context that `ex` runs on (directly or through a strand); null for
// any other kind of executor.
asio::io_context* io_context_of(const async::Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
  if (const auto* strand = ex.target<Strand>()) return &strand->get_inner_executor().context();
  return nullptr;
}

// A numeric host without a lookup, else the resolver's addresses in its
// order, looked up on the runtime's blocking pool.
async::awaitable<Result<std::vector<tcp::endpoint>, std::error_code>> listen_candidates(const NodeId& id) {
  std::vector<tcp::endpoint> candidates;
  if (std::optional<asio::ip::address> addr = numeric_address(id.host, Ipv6Form::Bare)) {
    candidates.emplace_back(*addr, id.port);
    co_return candidates;
  }
  co_return co_await async::lookup(id.host, id.port);
}

}  // namespace

// The listening socket as its owner, the accept loop, and close_listener()
// share it: its number is known here from the bind until the loop lets go of
// the socket, and close() shuts it down in place under the same lock, so
// that it never reaches a number that has been closed (and perhaps reused).
// A shut-down listener accepts nothing more and wakes the loop's wait, after
// which the loop ends.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}

  void close() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
  }

  bool closed() const noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // The accept loop is about to close the socket.
  void let_go() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    fd_ = -1;
  }

 private:
  mutable std::mutex mu_;
  int fd_;
  bool closed_ = false;
};

void Transport::close_listener() const {
  if (const std::shared_ptr<Listener>& listener = state_of(*this).listener) listener->close();
}

async::awaitable<Result<Transport, IoError>> Transport::listen(NodeId local_id, TransportConfig config) {
  if (std::optional<std::string> problem = config_problem(config)) {
    co_return err(IoError::invalid_input(std::move(*problem)));
  }
  const async::Executor ex = co_await asio::this_coro::executor;
  // Each connection gets a strand of this io_context (the runtime's).
  asio::io_context* context = io_context_of(ex);
  if (context == nullptr) co_return err(IoError::invalid_input("the transport runs on an io_context only"));

  Result<std::vector<tcp::endpoint>, std::error_code> candidates = co_await listen_candidates(local_id);
  if (!candidates) co_return err(IoError::from(candidates.error()));

  // The first candidate that binds and listens wins; each failure replaces the
  // error kept so far.
  std::optional<tcp::acceptor> listener;
  std::optional<std::error_code> last_error;
  for (const tcp::endpoint& ep : candidates.value()) {
    Result<tcp::acceptor, std::error_code> bound = bind_listener(ex, ep);
    if (bound) {
      listener.emplace(std::move(bound).value());
      break;
    }
    last_error = bound.error();
  }

  // No candidate bound: the last failure, or no address at all.
  if (!listener) {
    if (last_error) co_return err(IoError::from(*last_error));
    co_return err(IoError::invalid_input("could not resolve to any address"));
  }

  // The port actually bound (the system's choice for port 0).
  std::error_code ec;
  const tcp::endpoint bound_at = listener->local_endpoint(ec);
  if (ec) {
    std::error_code ignored;
    listener->close(ignored);
    co_return err(IoError::from(ec));
  }

  // Nothing from here on can fail: the listener is bound and the node id
  // final.
  NodeId id{std::move(local_id.name), std::move(local_id.host), bound_at.port()};
  auto shared = std::make_shared<Shared>(std::move(config), ex, *context);
  shared->listener = std::make_shared<Listener>(listener->native_handle());
  Transport transport(std::move(id), std::move(shared));
  transport.spawn(accept_loop(transport, std::move(*listener)));
  EventReceiver events = transport.subscribe_events();  // before the supervisor first runs
  transport.spawn(reconnect_supervisor(transport, std::move(events)));
  co_return transport;
}

async::awaitable<void> accept_loop(Transport self, asio::ip::tcp::acceptor listener) {
  Listener& listening = *state_of(self).listener;
  // Destroyed before the acceptor, which closes the socket (the body's
  // locals go before the parameters).
  struct LetGo {
    Listener& listening;
    ~LetGo() { listening.let_go(); }
  } let_go{listening};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::string failure;
    try {
      auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, async::use_tuple);
      // Shut down by close_listener(): whatever the wait or an accept
      // reports now is that, and no failure.
      if (listening.closed()) co_return;
      if (!ec) {
        Result<std::optional<tcp::socket>, std::error_code> accepted = accept_one(listener, connection_strand(self));
        if (accepted) {
          std::optional<tcp::socket>& socket = accepted.value();
          // Beyond the bound the connection is closed at once (the socket
          // goes out of scope), without a log line: whoever keeps opening
          // connections that never complete a Handshake holds at most that
          // many descriptors in the whole process, and every node keeps the
          // rest for its dials and its peers.
          if (socket) {
            if (std::optional<Stranger> stranger = Stranger::admit()) {
              Session::accept(self, std::move(*socket), std::move(*stranger));
            }
          }
          continue;
        }
        ec = accepted.error();
      }
      failure = ec.message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (listening.closed()) co_return;
    log::event(log::Level::Error, log::TRANSPORT, "accept error", {{"e", std::move(failure)}});
    pause.expires_after(ACCEPT_RETRY_DELAY);
    (void)co_await pause.async_wait(async::use_tuple);
  }
}

namespace {

// Every node's accepted connections that await their Handshake.
std::atomic<std::size_t> strangers{0};

}  // namespace

std::optional<Stranger> Stranger::admit() {
  const std::size_t most = bound();
  std::size_t now = strangers.load(std::memory_order_relaxed);
  do {
    if (now >= most) return std::nullopt;
  } while (!strangers.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  Stranger admitted;
  admitted.held_ = true;
  return admitted;
}

std::size_t Stranger::waiting() noexcept { return strangers.load(std::memory_order_relaxed); }

std::size_t Stranger::bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return STRANGERS_MAX;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), 1, STRANGERS_MAX);
}

void Stranger::release() noexcept {
  if (held_) strangers.fetch_sub(1, std::memory_order_relaxed);
  held_ = false;
}

}  // namespace vardimont::transport
