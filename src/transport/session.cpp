#include "transport/session.h"

#include <exception>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "log/log.h"
#include "transport/handshake.h"
#include "wire/message.h"

namespace vardimont::transport {

namespace {

using Clock = std::chrono::steady_clock;

// What a read that waits for input takes at most on a quiet connection: a
// heartbeat or a small message, so that an idle connection holds no more than
// this while it waits.
constexpr std::size_t WAIT_BUF_LEN = 256;

// What a read that waits for input takes at most on a busy connection (its
// last wake brought more than WAIT_BUF_LEN bytes), so that a stream costs one
// read per wake; the buffer is let go once a wake brings little again.
constexpr std::size_t BUSY_BUF_LEN = 4096;

// What a read takes at most once input is known to be waiting (the last read
// filled its buffer): into a buffer of the worker thread's, which no
// connection holds while it waits. The bytes are decoded before the reader
// can be suspended, so nothing else on the thread touches them meanwhile.
constexpr std::size_t READ_BUF_LEN = 16 * 1024;

std::span<std::uint8_t> thread_read_buffer() {
  thread_local std::vector<std::uint8_t> buf(READ_BUF_LEN);
  return buf;
}

// How many reads in a row may take what is waiting without an asynchronous
// read (see Session::read).
constexpr int READS_AT_ONCE = 8;

void warn(std::string_view message, std::initializer_list<log::Field> fields = {}) {
  log::event(log::Level::Warn, log::TRANSPORT, message, fields);
}

// The end of a sleep of `interval` from now, at millisecond granularity: the
// deadline is rounded up to the next whole millisecond of the steady clock,
// so that the heartbeats of many connections that fall due within one
// millisecond go out on one wake of the node. An interval too long to
// represent sleeps for ever.
Clock::time_point heartbeat_deadline(Duration interval) {
  const std::optional<Clock::time_point> deadline = deadline_after(interval);
  if (!deadline || *deadline > Clock::time_point::max() - std::chrono::milliseconds(1)) {
    return deadline.value_or(Clock::time_point::max());
  }
  return std::chrono::ceil<std::chrono::milliseconds>(*deadline);
}

EndReason because(EndReason::Kind kind) { return EndReason{kind, {}}; }

}  // namespace

std::string EndReason::to_string() const {
  switch (kind) {
    case Kind::EndOfStream:
      return "end of stream";
    case Kind::ReadError:
      return error.message();
    case Kind::ReadTimeOut:
      return "read time-out";
    case Kind::HandshakeTimeOut:
      return "handshake time-out";
    case Kind::WriteTimeOut:
      return "write time-out";
    case Kind::ProtocolViolation:
      return "protocol violation";
    case Kind::PeerForgotten:
      return "peer forgotten";
  }
  return "ended";
}

bool EndReason::closed_by_peer() const noexcept {
  return kind == Kind::EndOfStream || (kind == Kind::ReadError && error == asio::error::connection_reset);
}

Session::Session(Transport t, asio::ip::tcp::socket socket, std::optional<NodeId> peer, Stranger stranger)
    : self_(std::move(t)),
      socket_(std::move(socket)),
      status_(peer ? Status::InUse : Status::AwaitingHandshake),
      peer_(std::move(peer)),
      stranger_(std::move(stranger)),
      decoder_(peer_ ? wire::FrameDecoder() : wire::FrameDecoder(MAX_FIRST_FRAME_LEN)),
      read_time_out_(socket_.get_executor()),
      heartbeat_(socket_.get_executor()) {
  // A synchronous read returns would_block instead of waiting: the reader
  // takes what is already there that way, on a socket where this took.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

Session::~Session() = default;

void Session::accept(Transport t, asio::ip::tcp::socket socket, Stranger stranger) {
  const async::Executor strand = socket.get_executor();
  auto s = std::make_shared<Session>(std::move(t), std::move(socket), std::nullopt, std::move(stranger));
  spawn_on(strand, s->read(s));
}

bool Session::dial(Transport t, NodeId peer, asio::ip::tcp::socket socket, std::optional<Watch>* watch) {
  const TransportConfig& config = t.config();
  const std::uint64_t capacity = config.peer_queue_capacity;
  const Clock::duration write_timeout = config.peer_timeout.to_steady();
  auto s = std::make_shared<Session>(std::move(t), std::move(socket), peer, Stranger());
  s->dialled_ = true;
  // The peer queue and its writer exist before anything can be sent.
  PeerHandle handle = PeerHandle::spawn(peer, s, capacity, write_timeout);
  // The Handshake goes into the new, empty and still private queue before the
  // handle becomes reachable through the peer table, so it is the first frame
  // on the socket whatever else is sent to the peer.
  const bool won = register_connection(
      s->self_, handle, /*outbound=*/true,
      [&] {
        WireMessage hs = make_handshake(s->self_);
        (void)handle.try_send(hs);
      },
      s);
  // A loser goes with its only handle: its writer ends with nothing written,
  // and the socket closes.
  if (!won) return false;
  s->handle_ = std::move(handle);
  if (watch && *watch) {
    s->watch_ = std::make_unique<Watch>(std::move(**watch));
    watch->reset();
  }
  // Announced without waiting for any answer from the peer.
  publish(s->self_, PeerConnected{peer});
  s->arm_heartbeat();
  spawn_on(s->socket_.get_executor(), s->read(s));
  return true;
}

void Session::forget() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(because(EndReason::Kind::PeerForgotten)); });
}

// ---- reading

async::awaitable<void> Session::read(std::shared_ptr<Session> keep) {
  (void)keep;
  try {
    read_started_ = Clock::now();
    if (const auto deadline = deadline_from(read_started_, self_.config().peer_timeout)) {
      if (!peer_) handshake_by_ = deadline;
      arm_read_time_out(*deadline);
    }
    bool full = false;      // the last read filled its buffer: more is likely waiting
    std::size_t woken = 0;  // bytes taken since the last asynchronous read began
    for (int at_once = 0; status_ != Status::Ending;) {
      std::error_code ec;
      // After a read that filled its buffer more is likely waiting: it is
      // taken at once when it is, without an asynchronous read, whose
      // completion would be posted and wake an idle worker. A few such reads
      // in a row at most, so that the writer on the same strand and the
      // timers get their turn.
      std::span<std::uint8_t> buf;
      std::size_t n = 0;
      if (full && ++at_once <= READS_AT_ONCE) {
        buf = thread_read_buffer();
        n = read_now(buf, ec);
      }
      if (n == 0 && !ec) {
        at_once = 0;
        read_started_ = Clock::now();
        reading_ = true;
        if (woken <= WAIT_BUF_LEN) {
          busy_buf_.reset();
        } else if (!busy_buf_) {
          busy_buf_ = std::make_unique<std::array<std::uint8_t, BUSY_BUF_LEN>>();
        }
        woken = 0;
        buf = busy_buf_ ? std::span<std::uint8_t>(*busy_buf_) : std::span<std::uint8_t>(wait_buf_);
        std::tie(ec, n) = co_await socket_.async_read_some(
            asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(cancel_read_.slot(), async::use_tuple));
        reading_ = false;
        if (expired_ && ec == asio::error::operation_aborted) {
          // The read time-out ended the read. What was waiting nonetheless
          // counts as input: a node that resumes after a pause finds its
          // timers and its input due at once, in either order.
          buf = thread_read_buffer();
          ec.clear();
          n = read_now(buf, ec);
        }
      }
      // Once ended (forgotten, or the writer's time-out closed the socket),
      // nothing more is read or handled.
      if (status_ == Status::Ending) break;
      full = !ec && n == buf.size();
      if (!ec) woken += n;
      if (!ec && n > 0) {
        // Input that came as the time-out fired still counts, unless the
        // Handshake's deadline passed without a Handshake in it.
        const bool late = expired_;
        if (!co_await handle_chunk(std::span<const std::uint8_t>(buf.data(), n))) break;
        if (late) {
          if (!peer_) {
            end(because(EndReason::Kind::HandshakeTimeOut));
            break;
          }
          expired_ = false;
          if (const auto deadline = deadline_after(self_.config().peer_timeout)) arm_read_time_out(*deadline);
        }
      } else if (ec == asio::error::eof) {
        end(because(EndReason::Kind::EndOfStream));  // without a log line
      } else if (expired_) {
        // Silence: ends without a log line.
        end(because(peer_ ? EndReason::Kind::ReadTimeOut : EndReason::Kind::HandshakeTimeOut));
      } else {
        log::event(log::Level::Debug, log::TRANSPORT, "read error, dropping connection", {{"e", ec.message()}});
        end(EndReason{EndReason::Kind::ReadError, ec});
      }
    }
  } catch (const std::system_error& e) {
    end(EndReason{EndReason::Kind::ReadError, e.code()});
  } catch (const std::exception&) {
    end(EndReason{EndReason::Kind::ReadError, std::make_error_code(std::errc::io_error)});
  }
}

std::size_t Session::read_now(std::span<std::uint8_t> buf, std::error_code& ec) {
  if (!socket_.non_blocking()) return 0;  // it would wait: left to an asynchronous read
  const std::size_t got = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return ec ? 0 : got;
}

async::awaitable<bool> Session::handle_chunk(std::span<const std::uint8_t> chunk) {
  std::optional<Clock::time_point> reply_deadline;  // set by the chunk's first error reply
  auto decoded = decoder_.decode(chunk);
  if (!decoded.ok()) {
    warn("invalid frame, dropping connection", {{"e", decoded.error().to_string()}});
    end(because(EndReason::Kind::ProtocolViolation));
    co_return false;
  }
  if (!decoded.value().empty()) answered();
  for (WireMessage& msg : decoded.value()) {
    // An error reply may have waited: the session may have ended meanwhile.
    if (status_ == Status::Ending) co_return false;
    if (msg.version != wire::PROTOCOL_VERSION) {
      warn("protocol version mismatch, dropping connection",
           {{"got", std::to_string(static_cast<unsigned>(msg.version))},
            {"expected", std::to_string(static_cast<unsigned>(wire::PROTOCOL_VERSION))},
            {"src", msg.src}});
      end(because(EndReason::Kind::ProtocolViolation));
      co_return false;
    }
    if (msg.kind == wire::MessageKind::Handshake) {
      // A repeated Handshake, or one on a dialled connection, changes
      // nothing, whatever it carries.
      if (peer_) continue;
      if (!accept_handshake(msg)) {
        end(because(EndReason::Kind::ProtocolViolation));
        co_return false;
      }
      continue;
    }
    if (!peer_) {
      warn("data before handshake, dropping connection");
      end(because(EndReason::Kind::ProtocolViolation));
      co_return false;
    }
    std::optional<ErrorReply> reply = route_now(self_, *peer_, std::move(msg), recent_mailbox_);
    if (reply) {
      recent_mailbox_.forget();
      // Every reply of the chunk waits until one deadline at most, so that a
      // chunk of many messages that all need one holds the reader for one
      // read time-out, not one per message.
      if (!reply_deadline) {
        reply_deadline = deadline_after(self_.config().peer_timeout).value_or(Clock::time_point::max());
      }
      co_await reply_error(self_, *peer_, std::move(*reply), *reply_deadline);
    }
  }
  recent_mailbox_.forget();
  co_return status_ != Status::Ending;
}

bool Session::accept_handshake(const WireMessage& msg) {
  std::optional<NodeId> peer = check_handshake(self_, msg);
  if (!peer) return false;
  stranger_.release();
  const TransportConfig& config = self_.config();
  PeerHandle handle =
      PeerHandle::spawn(*peer, shared_from_this(), config.peer_queue_capacity, config.peer_timeout.to_steady());
  const bool won = register_connection(self_, handle, /*outbound=*/false, {}, weak_from_this());
  peer_ = std::move(peer);
  if (!won) {
    // Refused at the tie-break: the handle goes out of scope, so the queue
    // closes and the writer shuts the sending direction (the far end sees
    // the end of the stream and turns to the connection in use); no log
    // line, no event. What the peer sent behind its Handshake, and sends
    // until it closes the connection, is still read and routed.
    status_ = Status::Aside;
    return true;
  }
  handle_ = std::move(handle);
  status_ = Status::InUse;
  publish(self_, PeerConnected{*peer_});
  arm_heartbeat();
  return true;
}

void Session::stop_reading() {
  if (reading_) cancel_read_.emit(asio::cancellation_type::all);
}

// ---- the read time-out

void Session::arm_read_time_out(Clock::time_point at) {
  read_time_out_.expires_at(at);
  read_time_out_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->read_time_out_fired();
  });
}

void Session::read_time_out_fired() {
  if (status_ == Status::Ending) return;
  const Clock::time_point now = Clock::now();
  if (status_ == Status::AwaitingHandshake) {
    // One deadline from the accept to the Handshake, which reads do not move.
    if (handshake_by_ && now < *handshake_by_) {
      arm_read_time_out(*handshake_by_);
      return;
    }
    expired_ = true;
    stop_reading();
    return;
  }
  if (!reading_) {
    // The waits of routing (an error reply waiting for room) do not count:
    // the next read starts its own time-out.
    if (const auto deadline = deadline_from(now, self_.config().peer_timeout)) arm_read_time_out(*deadline);
    return;
  }
  const std::optional<Clock::time_point> deadline = deadline_from(read_started_, self_.config().peer_timeout);
  if (!deadline) return;
  if (now >= *deadline) {
    expired_ = true;  // the reader ends the session, unless the read brought input after all
    stop_reading();
    return;
  }
  arm_read_time_out(*deadline);
}

// ---- the heartbeat, while the connection is the one in use

void Session::arm_heartbeat() {
  heartbeat_.expires_at(heartbeat_deadline(self_.config().heartbeat_interval));
  heartbeat_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->heartbeat();
  });
}

void Session::heartbeat() {
  if (status_ != Status::InUse) return;
  // Through this connection while the peer table holds it; once it has been
  // replaced, the newer connection heartbeats and this one falls silent.
  if (!state_of(self_).peers.holds(*handle_)) {
    status_ = Status::Aside;
    return;
  }
  WireMessage hb;
  hb.version = wire::PROTOCOL_VERSION;
  hb.msg_id = take_msg_id(self_);
  hb.src = self_.local_full();
  hb.kind = wire::MessageKind::Heartbeat;
  // A full queue has messages of its own to carry to the peer, which serve
  // as well: the heartbeat is skipped then. A closed one (the writer has
  // ended after a failed write) takes no more.
  if (handle_->try_send(hb) == async::TrySend::Closed) return;
  arm_heartbeat();
}

// ---- answers and the end

void Session::answered() {
  if (answered_) return;
  answered_ = true;
  if (!watch_) return;
  // The loop's count goes now, before the session can end: the end of an
  // answered connection gets a reconnect loop of its own.
  std::unique_ptr<Watch> watch = std::move(watch_);
  watch->loop.reset();
  FirstAnswer answer;
  (void)watch->answer.try_send(answer);
}

void Session::end(EndReason why) noexcept {
  if (status_ == Status::Ending) return;
  status_ = Status::Ending;
  try {
    read_time_out_.cancel();
    heartbeat_.cancel();
    stop_reading();
    stranger_.release();
    recent_mailbox_.forget();
    bool was_in_use = false;
    if (peer_) {
      // The peer table lets go of the session, and of its connection if that
      // is still the one in use; the handle is dropped after the lock.
      was_in_use = state_of(self_).peers.leave(*peer_, weak_from_this(), handle_ ? &*handle_ : nullptr).has_value();
      if (was_in_use) publish(self_, PeerDisconnected{*peer_});
    }
    if (dialled_ && !answered_) {
      if (was_in_use && why.closed_by_peer()) {
        warn("peer closed the connection before sending anything", {{"peer", peer_->to_full()}, {"reason", why.to_string()}});
      }
      if (watch_) {
        std::unique_ptr<Watch> watch = std::move(watch_);
        FirstAnswer answer{why, std::move(watch->loop)};
        (void)watch->answer.try_send(answer);
      }
    }
  } catch (const std::exception&) {
    // Whatever failed (memory), the session still ends below.
  }
  // Its own sending end goes: the writer writes what is still queued, for as
  // long as the peer makes progress, then ends and shuts the sending
  // direction; the socket closes once the writer and the reader are done.
  handle_.reset();
  watch_.reset();
}

void Session::write_stalled() noexcept {
  // The peer reads nothing: the connection ends as at a read time-out, and
  // the socket closes, which fails the write under way (the writer ends and
  // closes its queue, so every waiting sender returns) and the read.
  end(because(EndReason::Kind::WriteTimeOut));
  std::error_code ignored;
  socket_.close(ignored);
}

void Session::writer_ended() noexcept {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace vardimont::transport
