// One connection's life on this node, accepted or dialled. A Session owns the
// connection's socket (its writer, writer_loop, writes through it as its
// Outlet), its status, its frame decoder, its read time-out, its heartbeat
// while it is the connection in use, and end(), the one place where it ends,
// which keeps the reason.
//
// Everything of a session runs on the connection's strand: its reader (one
// coroutine), its writer, the handlers of its timers, and what ends it from
// elsewhere (forget_peer posts there).
//
// Status, as this node sees the connection:
//   AwaitingHandshake  accepted; it may bring nothing but a Handshake, within
//                      one read time-out of its accept, however its bytes come
//   InUse              the peer table holds it for its peer (as far as the
//                      session knows: it notices a replacement at its next
//                      heartbeat, or at its end)
//   Aside              refused at the tie-break, or replaced by a newer
//                      connection: still read and routed until its far end
//                      closes it, its read time-out passes or the node forgets
//                      the peer, but it sends nothing of its own; the end of
//                      another connection of the peer does not end it
//   Ending             end() has run: nothing more is read; the writer writes
//                      what is queued (while the peer makes progress), then
//                      the socket closes
//
// The time-outs are watchdogs beside the work they bound, each one timer
// re-armed only when it fires: the read time-out, which ends the read under
// way once nothing has come for peer_timeout (the bytes that a read returned
// as it fired still count as input), and the writer's write time-out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "async/asio.h"
#include "transport/internal.h"
#include "transport/peer.h"
#include "transport/transport.h"
#include "wire/framing.h"

namespace vardimont::transport {

class Session final : public Outlet, public std::enable_shared_from_this<Session> {
 public:
  enum class Status : std::uint8_t { AwaitingHandshake, InUse, Aside, Ending };

  // Serves an accepted connection (a socket on a connection strand of `t`)
  // until it ends. `stranger` counts it until it names its peer or ends.
  static void accept(Transport t, asio::ip::tcp::socket socket, Stranger stranger);

  // Puts a connection dialled to `peer` into service, on the connection's
  // strand (the socket's executor), under the registration rule, with this
  // node's Handshake first in its queue. A winner is announced (PeerConnected)
  // and served; it takes `watch` over, when there is one. A loser is closed at
  // once with nothing written. Whether it won.
  static bool dial(Transport t, NodeId peer, asio::ip::tcp::socket socket, std::optional<Watch>* watch);

  // Ends the session because the node forgot its peer; from any thread.
  void forget();

  // Outlet, for the writer (on the strand).
  asio::ip::tcp::socket& socket() noexcept override { return socket_; }
  void write_stalled() noexcept override;
  void writer_ended() noexcept override;

  // For std::make_shared only: accept() and dial() make sessions.
  Session(Transport t, asio::ip::tcp::socket socket, std::optional<NodeId> peer, Stranger stranger);
  ~Session();

 private:
  using Clock = std::chrono::steady_clock;

  // The reader: reads, decodes and handles what comes until the session
  // ends. `keep` keeps the session alive while it runs.
  async::awaitable<void> read(std::shared_ptr<Session> keep);
  // Decodes one chunk and handles its messages in order; false once the
  // session has ended (the rest of the chunk and the decoder's bytes are
  // discarded with it). The chunk may lie in the worker thread's read buffer:
  // it is decoded before anything can suspend the reader.
  async::awaitable<bool> handle_chunk(std::span<const std::uint8_t> chunk);
  // The inbound Handshake: authentication, the peer's id, the registration
  // rule. False when it is refused (it is logged).
  bool accept_handshake(const WireMessage& msg);
  // What the non-blocking socket holds right now, into `buf`: 0 when nothing
  // is there yet (or on an error, which is left in `ec`).
  std::size_t read_now(std::span<std::uint8_t> buf, std::error_code& ec);

  // A frame has come from the peer: a dialled connection's watch is told.
  void answered();
  // The one end of a session; the first reason given is kept. Removes the
  // connection from the peer table if it is the one in use there (and then
  // publishes PeerDisconnected), stops the timers and the read under way,
  // tells a watching loop of an unanswered end, and lets the writer write
  // what is queued and end.
  void end(EndReason why) noexcept;

  // The read time-out: armed at `at`; when it fires it looks at the read
  // under way and ends it once nothing has come for the time-out.
  void arm_read_time_out(Clock::time_point at);
  void read_time_out_fired();
  void arm_heartbeat();
  void heartbeat();
  void stop_reading();

  Transport self_;
  asio::ip::tcp::socket socket_;  // executor: the connection's strand
  Status status_;
  bool dialled_ = false;
  bool answered_ = false;  // a frame has come from the peer
  bool reading_ = false;   // an asynchronous read is under way
  bool expired_ = false;   // the read time-out ended the read under way
  std::optional<NodeId> peer_;        // from the start (dialled) or from the Handshake
  std::optional<PeerHandle> handle_;  // its own sending end while it may send: in use, or replaced
  std::unique_ptr<Watch> watch_;      // a dialled connection's loop, until answered or ended
  Stranger stranger_;                 // until the Handshake names the peer
  wire::FrameDecoder decoder_;
  RecentMailbox recent_mailbox_;  // within one chunk only
  std::array<std::uint8_t, 256> wait_buf_{};
  std::unique_ptr<std::array<std::uint8_t, 4096>> busy_buf_;  // while the connection is busy
  asio::steady_timer read_time_out_;
  asio::steady_timer heartbeat_;
  asio::cancellation_signal cancel_read_;
  Clock::time_point read_started_;                  // of the read under way, or of the last one
  std::optional<Clock::time_point> handshake_by_;  // until the peer is known
};

}  // namespace vardimont::transport
