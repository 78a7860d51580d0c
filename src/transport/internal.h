// The transport's own parts, for its code in src/transport/ and its tests:
// the state that every copy of one Transport shares, the registration rule
// with its tie-break, the tasks (accepting, dialling, reconnection), what
// they hand each other, and the routing of what a session receives. Nothing
// else includes it; the node uses transport.h. A connection's own life is a
// Session (session.h).
//
// Task bodies take their Transport by value: a detached task owns everything
// it uses. The tables lock themselves, each for one table operation (tables.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "async/asio.h"
#include "transport/durations.h"
#include "transport/peer.h"
#include "transport/tables.h"
#include "transport/transport.h"
#include "wire/message.h"

namespace vardimont::transport {

// ---- the shared state (transport.cpp)

class Listener;  // the listening socket, as the accept loop and close_listener() share it (listen.cpp)

// A connection's strand: every operation on its socket, its session and its
// writer runs there. Not type-erased, so that the executors made from it
// (its socket's, its timers', its coroutines') hold it without allocating.
using Strand = asio::strand<asio::io_context::executor_type>;

struct Transport::Shared {
  Shared(TransportConfig c, async::Executor ex, asio::io_context& ctx)
      : config(std::move(c)), executor(std::move(ex)), context(ctx) {}

  const TransportConfig config;
  // Where the transport's tasks run: the executor of the coroutine that ran
  // Transport::listen, and its io_context (the runtime's), where each
  // connection gets a strand of its own.
  const async::Executor executor;
  asio::io_context& context;

  PeerTable peers;
  DesiredPeers desired;
  // How many reconnect loops run for each peer (see reconnect.cpp).
  ReconnectLoops reconnect_loops;
  RoutingTable actors;
  // Set by Transport::listen before the accept loop starts.
  std::shared_ptr<Listener> listener;

  // The message id counter; see take_msg_id.
  std::atomic<std::uint64_t> next_msg_id{1};
};

const std::shared_ptr<Transport::Shared>& shared_state(const Transport& t) noexcept;
inline Transport::Shared& state_of(const Transport& t) noexcept { return *shared_state(t); }

// Never waits; no receiver is not an error.
void publish(const Transport& t, Event event);
// The next message id: unique among the messages of this transport, never 0.
std::uint64_t take_msg_id(const Transport& t) noexcept;

// A new strand for one connection of `t`.
inline Strand connection_strand(const Transport& t) { return asio::make_strand(state_of(t).context); }

// Spawns a detached task on `ex`. Whatever escapes the task ends it quietly
// here.
void spawn_on(const async::Executor& ex, async::awaitable<void> task);

// ---- registration and the tie-break (registration.cpp)

// The tie-break on two keys (full ids): a new connection wins when the node
// that dialled it has the smaller key, the keys compared as unsigned bytes (a
// proper prefix is smaller). Equal keys never win.
bool tiebreak_key_wins(std::string_view local_key, std::string_view peer_key, bool outbound) noexcept;
// The tie-break for a new connection to `peer`, dialled by this node
// (`outbound`) or accepted.
bool wins_tiebreak(const Transport& t, const NodeId& peer, bool outbound);

// The registration rule for a new connection to `handle.id()`, dialled by
// this node (`outbound`) or accepted. Under the peer table's write lock: no
// entry, or wins_tiebreak(peer, outbound), makes it the winner; for a winner
// `before_insert` runs (still under the lock; it must not wait or publish:
// dialling queues its Handshake there), then the table maps the peer to a
// copy of `handle`. A replaced handle is dropped after the lock is released.
// `session`, when given, is recorded among the sessions that know the peer
// (forget_peer ends them): an accepted connection's whether it wins or not,
// since it is read either way, a dialled one's only when it wins. Returns
// whether the new connection won; the caller publishes PeerConnected for a
// winner and closes a loser.
bool register_connection(const Transport& t, const PeerHandle& handle, bool outbound,
                         const std::function<void()>& before_insert = {}, std::weak_ptr<Session> session = {});

// ---- accepting, dialling, reconnecting

// An accepted connection counted among those that await their Handshake in
// the whole process, every node's together, from its accept until it names
// its peer or ends. At most bound() are counted: beyond that the accept loop
// closes a new connection at once, so that connections that never complete a
// Handshake cannot take every descriptor nor much memory, whatever the
// descriptor limit is. Moves only; an empty one counts nothing. (listen.cpp)
class Stranger {
 public:
  // A counted slot, or nothing when bound() are counted already.
  static std::optional<Stranger> admit();
  // How many are counted now.
  static std::size_t waiting() noexcept;
  // STRANGERS_MAX, or half the process's soft limit of open descriptors
  // (RLIMIT_NOFILE, read at each call) when that is less; at least 1.
  static std::size_t bound();
  static constexpr std::size_t STRANGERS_MAX = 256;

  Stranger() = default;
  Stranger(Stranger&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Stranger& operator=(Stranger&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~Stranger() { release(); }
  void release() noexcept;

 private:
  bool held_ = false;
};

// Why a connection ended; a session keeps the first reason it is given.
struct EndReason {
  enum class Kind : std::uint8_t {
    EndOfStream,        // the far end closed its sending direction
    ReadError,          // the read failed (`error`)
    ReadTimeOut,        // nothing came for the read time-out
    HandshakeTimeOut,   // no Handshake within one read time-out of the accept
    WriteTimeOut,       // the peer took nothing of a write for the write time-out
    ProtocolViolation,  // a frame or message the connection may not carry (logged as such)
    PeerForgotten,      // forget_peer
  };
  Kind kind = Kind::EndOfStream;
  std::error_code error;  // ReadError

  // "end of stream", the error's text, "read time-out", "handshake
  // time-out", "write time-out", "protocol violation", "peer forgotten"
  std::string to_string() const;
  // Whether the far end closed the connection: the end of the stream, or a
  // reset.
  bool closed_by_peer() const noexcept;
};

// How a dialled connection first went: answered (a frame came from the peer)
// or ended before any came (`ended`, with the count of the reconnect loop
// that watched it, handed back to that loop).
struct FirstAnswer {
  std::optional<EndReason> ended;
  std::optional<ReconnectLoops::Running> loop;
};

// What a dialling loop gives the connection it makes: where its first answer
// goes, and the loop's count, which the connection drops as soon as a frame
// comes (so that the later end of an answered connection gets a reconnect
// loop of its own) or hands back with an unanswered end (so that the loop,
// still counted, goes on instead).
struct Watch {
  async::Sender<FirstAnswer> answer;
  std::optional<ReconnectLoops::Running> loop;
};

// Dials `peer`: opens a connection and puts it into service (Session::dial).
// With a deadline, the lookup and connection attempt are abandoned when it
// passes (timed_out() is then the error); registration never waits. A new
// connection that is put in use takes `watch` over (it is then empty); it is
// left as it was when the dial fails or makes no new connection in use (the
// peer was connected already, or the new connection lost the tie-break).
// (dial.cpp)
async::awaitable<Result<void, IoError>> dial(Transport self, NodeId peer,
                                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                             std::optional<Watch>* watch = nullptr);
// Accepts until close_listener() (or the runtime's end); each accepted
// connection gets a Session, or is closed at once beyond the bound of
// Stranger. (listen.cpp)
async::awaitable<void> accept_loop(Transport self, asio::ip::tcp::acceptor listener);
// A loop that dials `peer` again at every reconnect interval until it is
// connected, no longer wanted, or the attempts are used up; an attempt whose
// connection ends before the peer answered counts as failed. Counted among
// the peer's loops from the call on. (reconnect.cpp)
async::awaitable<void> reconnect_loop(Transport self, NodeId peer);
// What Transport::connect does when reconnection is on: its dial, counted
// among the peer's loops from the start, and a reconnect loop that follows a
// failure: a failed dial, or a connection that ends before the peer answered
// (spawned at once to wait for that answer). That first failure is neither
// logged nor counted among the loop's attempts.
async::awaitable<void> connect_and_follow(Transport self, NodeId peer);
async::awaitable<void> reconnect_supervisor(Transport self, EventReceiver events);

// ---- routing what a reader receives (route.cpp) and error replies (sends.cpp)

// An error reply that routing one message asks for, to that message's peer.
struct ErrorReply {
  std::string detail;
  std::optional<std::uint64_t> correlation_id;
};
// The mailbox that one reader routed to last, so that a run of messages for
// one actor looks the routing table up once while the table does not
// change (a registration or removal takes effect from the next message on,
// as with a lookup per message). The reader forgets it before it waits for
// anything: a kept sending end would hold back the end of an unregistered
// actor's delivery.
struct RecentMailbox {
  std::string name;
  std::optional<MailboxSender> mailbox;  // none: no actor of that name
  std::uint64_t version = 0;             // of the routing table, when looked up
  bool known = false;

  void forget() noexcept {
    mailbox.reset();
    known = false;
  }
};
// Hands one message from `from`'s reader on: Data to its actor's mailbox
// (a put that never waits), Error to a PeerError event. Does everything but
// the error reply, which it hands back for reply_error.
std::optional<ErrorReply> route_now(const Transport& t, const NodeId& from, WireMessage msg, RecentMailbox& recent);
// route_now and its error reply, which waits for room up to the read time-out.
async::awaitable<void> route(Transport t, NodeId from, WireMessage msg);
// Sends route's error reply to `peer`, waiting for room in the peer queue
// until `deadline` at most; a reply that finds no room by then is dropped
// with a DEBUG line. The reader that routes reads nothing while its reply
// waits, so an unbounded wait could stop two nodes whose queues are full in
// both directions for good; a reader gives all the replies of one chunk one
// deadline, so that a chunk of many holds it for one read time-out at most.
// `t` must outlive the wait (the reader's own copy does).
async::awaitable<void> reply_error(const Transport& t, NodeId peer, ErrorReply reply,
                                   std::chrono::steady_clock::time_point deadline);

// ---- sends from a coroutine (sends.cpp)

// The Error message {"error":detail}, with a freshly drawn id; nothing when
// its body is longer than a frame may be, which is logged as the writer logs
// a message that it cannot frame. The detail of a reply echoes an actor name
// that the peer chose, and escaping can make it six times longer: such a
// reply is refused here rather than held in the peer queue.
std::optional<WireMessage> build_error(const Transport& t, std::string_view detail,
                                       std::optional<std::uint64_t> correlation_id);
// send_data_bytes and send_error_blocking from a coroutine: they wait for
// room in the peer queue without bound.
async::awaitable<Result<void, SendError>> async_send_data_bytes(Transport t, NodeId peer, std::string dst_actor,
                                                                std::vector<std::uint8_t> payload,
                                                                std::optional<std::string> reply_to,
                                                                std::optional<std::uint64_t> correlation_id);
async::awaitable<void> send_error(Transport t, NodeId peer, std::string detail,
                                  std::optional<std::uint64_t> correlation_id);

}  // namespace vardimont::transport
