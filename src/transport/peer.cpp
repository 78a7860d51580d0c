// The sending side of one connection: the peer handle and the writer task.
#include "transport/peer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "log/log.h"
#include "wire/framing.h"

namespace vardimont::transport {

std::string SendError::to_string() const {
  switch (kind) {
    case Kind::Closed:
      return "peer connection is closed";
    case Kind::NotConnected:
      return "peer not connected";
    case Kind::PayloadTooLarge:
      return "payload too large (" + std::to_string(len) + " bytes)";
  }
  return "send failed";
}

// --- the handle

PeerHandle PeerHandle::spawn(NodeId id, std::shared_ptr<Outlet> outlet, std::uint64_t capacity,
                             std::chrono::steady_clock::duration write_timeout) {
  // The transport refuses other capacities before any connection exists; the
  // clamp keeps a direct caller from making a queue that cannot exist.
  capacity = std::clamp<std::uint64_t>(capacity, 1, async::MAX_QUEUE_CAPACITY);
  auto [tx, rx] = async::make_queue<WireMessage>(capacity);
  const async::Executor strand = outlet->socket().get_executor();
  asio::co_spawn(strand, writer_loop(std::move(rx), std::move(outlet), write_timeout),
                 [](const std::exception_ptr&) {});
  return PeerHandle(std::move(id), std::move(tx));
}

namespace {

// The send runs on its own copy of the sending end, so the handle it was
// started from need not outlive it.
async::awaitable<Result<void, SendError>> send_through(async::Sender<WireMessage> tx, WireMessage message) {
  const bool queued = co_await tx.send(std::move(message));
  if (queued) co_return Ok{};
  co_return err(SendError{SendError::Kind::Closed});
}

}  // namespace

async::awaitable<Result<void, SendError>> PeerHandle::send(WireMessage message) const {
  return send_through(tx_, std::move(message));
}

Result<void, SendError> PeerHandle::blocking_send(WireMessage message) const {
  if (tx_.blocking_send(std::move(message))) return Ok{};
  return err(SendError{SendError::Kind::Closed});
}

// --- the writer

void log_unframeable(std::size_t body_len) {
  log::event(log::Level::Warn, log::PEER, "failed to encode frame, dropping",
             {{"e", wire::EncodeError{body_len}.to_string()}});
}

namespace {

// Appends the frame of `m` to `batch`; a message that cannot be framed is
// logged and skipped (the batch is left as it was).
bool append_or_drop(const WireMessage& m, std::vector<std::uint8_t>& batch) {
  Result<void, wire::EncodeError> appended = wire::append_frame(m, batch);
  if (appended) return true;
  log_unframeable(appended.error().body_len);
  return false;
}

using Clock = std::chrono::steady_clock;

// The bytes that the socket holds and its peer has not acknowledged yet; -1
// when that cannot be read.
int unacknowledged(asio::ip::tcp::socket& socket) {
  int n = -1;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &n) != 0) return -1;
  return n;
}

// The write time-out: one timer per writer, armed when a write starts (unless
// it is armed already) and then every time it fires while a write is under
// way. Each firing looks back over its period: if the socket took bytes of a
// write, or fewer bytes wait in it for the peer's acknowledgement than at the
// last firing, the peer is making progress. A peer that reads slowly drains a
// large send buffer long before the socket takes the next bytes; a peer that
// reads nothing does neither for a whole period, and the connection ends,
// between one and two write time-outs after its last progress. Owned with
// the timer's handler, which may run after the writer has ended.
class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
 public:
  WriteWatch(std::shared_ptr<Outlet> outlet, Clock::duration timeout)
      : outlet_(std::move(outlet)), timer_(outlet_->socket().get_executor()), timeout_(timeout) {}

  // A write starts: its progress is counted from now.
  void started() {
    writing_ = true;
    progress_ = Clock::now();
    if (!armed_) arm();
  }
  // The socket took bytes of the write under way.
  void progressed() { progress_ = Clock::now(); }
  void finished() { writing_ = false; }
  // The writer has ended: the watch lets go of the connection.
  void stop() {
    writing_ = false;
    timer_.cancel();
    outlet_.reset();
  }

 private:
  void arm() {
    const Clock::time_point now = Clock::now();
    if (!outlet_ || timeout_ > Clock::time_point::max() - now) return;  // no time-out to keep
    armed_ = true;
    checked_ = now;
    unacknowledged_ = unacknowledged(outlet_->socket());
    timer_.expires_at(now + timeout_);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->fired();
    });
  }

  void fired() {
    armed_ = false;
    if (!writing_ || !outlet_) return;
    const int waiting = unacknowledged(outlet_->socket());
    if (progress_ > checked_ || (waiting >= 0 && waiting < unacknowledged_)) {
      arm();
      return;
    }
    // Nothing taken for the whole time-out: the connection ends, which closes
    // the socket and fails the write under way.
    outlet_->write_stalled();
  }

  std::shared_ptr<Outlet> outlet_;
  asio::steady_timer timer_;
  const Clock::duration timeout_;
  Clock::time_point progress_;  // of the write under way: its start or its last bytes taken
  Clock::time_point checked_;   // when the timer was last armed
  int unacknowledged_ = -1;     // bytes the socket held unacknowledged then
  bool writing_ = false;
  bool armed_ = false;
};

}  // namespace

async::awaitable<void> writer_loop(async::Receiver<WireMessage> rx, std::shared_ptr<Outlet> outlet,
                                   std::chrono::steady_clock::duration write_timeout) {
  const auto watch = std::make_shared<WriteWatch>(outlet, write_timeout);
  try {
    // Reused for every batch; a batch that a large message grew past
    // RETAINED_BATCH is let go once written, so that a connection does not
    // keep up to twice the largest frame it ever sent for the rest of its life.
    constexpr std::size_t RETAINED_BATCH = std::size_t{1} << 20;
    std::vector<std::uint8_t> batch;
    for (;;) {
      std::optional<WireMessage> first = co_await rx.recv();
      if (!first) break;  // every handle is gone and the queue is drained
      batch.clear();
      if (!append_or_drop(*first, batch)) continue;
      first.reset();
      // What is already waiting joins this batch, up to its bound: one write
      // sequence for a burst instead of one per message.
      while (batch.size() < MAX_BATCH_LEN) {
        std::optional<WireMessage> next = rx.try_recv();
        if (!next) break;
        append_or_drop(*next, batch);
      }

      // async_write writes until all is written; it stops short only on an
      // error or on a write that accepted nothing, and both end the writer.
      // Its completion is always posted, also when the socket takes the
      // whole batch at once: the senders run meanwhile, so the next batch
      // holds what they queued and a stream leaves in few large writes. A
      // synchronous write that loops straight back must not replace it: it
      // sends one small batch per message and, with Nagle's algorithm on,
      // holds each behind the unacknowledged one before it.
      watch->started();
      std::size_t taken = 0;
      auto [ec, written] = co_await asio::async_write(
          outlet->socket(), asio::buffer(batch),
          [&watch, &taken](const std::error_code& e, std::size_t n) {
            if (n > taken) {
              taken = n;
              watch->progressed();
            }
            return asio::transfer_all()(e, n);
          },
          async::use_tuple);
      watch->finished();
      if (ec || written != batch.size()) break;
      if (batch.capacity() > RETAINED_BATCH) std::vector<std::uint8_t>().swap(batch);
    }
  } catch (const std::exception&) {
    // Ends the writer like a failed write.
  }
  watch->stop();
  // Close the queue first, so that waiting and later sends see Closed and
  // whatever is still queued is discarded; then shut the sending direction.
  { async::Receiver<WireMessage> closing = std::move(rx); }
  outlet->writer_ended();
}

}  // namespace vardimont::transport
