// The sending side of one connection: its bounded peer queue, the handle that
// everybody puts messages through, and the writer task that frames queued
// messages in batches and writes each batch in one write sequence.
//
// The writer runs on the connection's strand (the socket's executor), beside
// the connection's session, which reads the same socket. When the writer ends
// it shuts the sending direction; when its peer has taken nothing for the
// write time-out it ends the connection through its Outlet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "async/queue.h"
#include "base/result.h"
#include "runtime/node_id.h"
#include "wire/message.h"

namespace vardimont::transport {

using runtime::NodeId;
using wire::WireMessage;

struct SendError {
  enum class Kind : std::uint8_t { Closed, NotConnected, PayloadTooLarge };
  Kind kind;
  // PayloadTooLarge: the payload's length or, when the payload fits but the
  // whole encoded body exceeds the frame limit, the body's length.
  std::size_t len = 0;

  // "peer connection is closed" / "peer not connected" / "payload too large ({} bytes)"
  std::string to_string() const;
  friend bool operator==(const SendError&, const SendError&) = default;
};

// The most bytes that one batch of the writer takes from the queue: the first
// message always, then more while the batch is shorter than this. Beyond it a
// larger write saves nothing, and a sender that keeps the queue busy while the
// writer frames could otherwise pour any number of messages past the queue's
// bound into one batch, none of which would then wait for room.
inline constexpr std::size_t MAX_BATCH_LEN = 64 * 1024;

// Logs a message dropped because its body of `body_len` bytes cannot be
// framed: by the writer, and where an error message is built.
void log_unframeable(std::size_t body_len);

// The sending direction of one connection, as its writer sees it: the socket
// (on the connection's strand, where the writer runs) and what the connection
// does when its writer gives up. A session is one; a connection made by hand
// (tests, benchmarks) can be another.
class Outlet {
 public:
  virtual asio::ip::tcp::socket& socket() noexcept = 0;
  // The peer has taken nothing of a write for the write time-out: the
  // connection ends, and its socket closes (which fails the write under way).
  virtual void write_stalled() noexcept = 0;
  // The writer has ended (its queue is closed): the sending direction is shut.
  virtual void writer_ended() noexcept = 0;

 protected:
  ~Outlet() = default;
};

class PeerHandle {
 public:
  // Creates the peer queue (capacity clamped to 1..MAX_QUEUE_CAPACITY; the
  // transport refuses other capacities when it is created) and spawns
  // writer_loop on the outlet's strand, with `write_timeout` (the read
  // time-out of the connection; duration::max() for none). The writer keeps
  // the outlet alive until it ends.
  static PeerHandle spawn(NodeId id, std::shared_ptr<Outlet> outlet, std::uint64_t capacity,
                          std::chrono::steady_clock::duration write_timeout);

  // Waits for room, without a time-out. Closed when the writer has ended.
  async::awaitable<Result<void, SendError>> send(WireMessage message) const;
  // The same from a plain thread; the queue throws async::BlockingOnWorker on
  // a worker.
  Result<void, SendError> blocking_send(WireMessage message) const;
  // Waits for room until `deadline`: Ok once queued, Full when the deadline
  // passed first, Closed when the writer has ended (the message is dropped
  // unless it was queued).
  async::awaitable<async::TrySend> send_until(WireMessage message,
                                              std::chrono::steady_clock::time_point deadline) const {
    return tx_.send_until(std::move(message), deadline);
  }
  // Never waits; used for the handshake put into a new, empty queue.
  async::TrySend try_send(WireMessage& message) const { return tx_.try_send(message); }

  const NodeId& id() const noexcept { return id_; }
  // Two handles are the same connection exactly when they share a queue.
  bool same_connection(const PeerHandle& other) const noexcept { return tx_.same_queue(other.tx_); }

 private:
  PeerHandle(NodeId id, async::Sender<WireMessage> tx) : id_(std::move(id)), tx_(std::move(tx)) {}
  NodeId id_;
  // Sending through a shared handle changes the queue, not the handle: the
  // queue does its own locking, so the const operations may use it.
  mutable async::Sender<WireMessage> tx_;
};

// Frames every queued message into one reused batch buffer and writes the
// batch; ends when the queue is closed and drained or a write fails. A batch
// of which the socket takes nothing for `write_timeout` ends the connection
// (Outlet::write_stalled), and the writer with it. A peer that reads, however
// slowly, keeps its connection.
async::awaitable<void> writer_loop(async::Receiver<WireMessage> rx, std::shared_ptr<Outlet> outlet,
                                   std::chrono::steady_clock::duration write_timeout);

}  // namespace vardimont::transport
