// The transport's state and the operations for the node: settings checks,
// durations, the tie-break and registration rule, message ids, events, the
// routing and peer tables, and the data and error sends (connections made by
// hand over loopback sockets).
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "transport_fixture.h"
#include "transport/transport.h"
#include "transport/internal.h"

namespace vardimont::test {
namespace {

using transport::Duration;
using transport::Event;
using transport::MailboxFull;
using transport::PeerDisconnected;
using transport::PeerHandle;
using transport::SendError;

// Used for the saturation cases and as the largest correlation id.
constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// --- settings and durations

TEST(ConfigProblem, NamesTheFirstUnusableSetting) {
  // Builds a config from the defaults with a single change applied.
  const auto with = [](auto change) {
    TransportConfig c;
    change(c);
    return c;
  };
  const struct {
    const char* name;
    TransportConfig config;
    std::optional<std::string> problem;
  } cases[] = {
      {"defaults", TransportConfig{}, std::nullopt},
      {"one nanosecond is enough", with([](auto& c) { c.heartbeat_interval = {0, 1}; }), std::nullopt},
      {"zero heartbeat", with([](auto& c) { c.heartbeat_interval = {}; }),
       "heartbeat_interval must be greater than zero"},
      {"zero timeout", with([](auto& c) { c.peer_timeout = {}; }), "peer_timeout must be greater than zero"},
      {"zero reconnect", with([](auto& c) { c.reconnect_interval = {}; }),
       "reconnect_interval must be greater than zero"},
      {"capacity 0", with([](auto& c) { c.peer_queue_capacity = 0; }),
       "peer_queue_capacity must be from 1 to 2305843009213693951"},
      {"capacity 1", with([](auto& c) { c.peer_queue_capacity = 1; }), std::nullopt},
      {"largest capacity", with([](auto& c) { c.peer_queue_capacity = async::MAX_QUEUE_CAPACITY; }), std::nullopt},
      {"capacity above the largest", with([](auto& c) { c.peer_queue_capacity = async::MAX_QUEUE_CAPACITY + 1; }),
       "peer_queue_capacity must be from 1 to 2305843009213693951"},
      {"two problems: the first field's", with([](auto& c) {
         c.peer_timeout = {};
         c.peer_queue_capacity = 0;
       }),
       "peer_timeout must be greater than zero"},
  };
  // config_problem gives nullopt for a usable config, else the message for the first bad field;
  // the last case shows that peer_timeout is checked before peer_queue_capacity.
  for (const auto& c : cases) EXPECT_EQ(transport::config_problem(c.config), c.problem) << c.name;
}

TEST(DurationHelpers, SaturateInsteadOfOverflowing) {
  // 1500 ms splits into 1 s and 500'000'000 ns.
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  // 3 × 1.6 s is 3 s plus 1.8 s worth of nanoseconds; the nanoseconds carry 1 s, giving 4 s and
  // 800'000'000 ns.
  EXPECT_EQ((Duration{1, 600'000'000}).times3(), (Duration{4, 800'000'000}));
  // Tripling 999'999'999 ns carries 2 s, which pushes the seconds past MAX_U64, so the result
  // saturates to the largest duration.
  EXPECT_EQ((Duration{MAX_U64 / 3, 999'999'999}).times3(), (Duration{MAX_U64, 999'999'999}));
  // Tripling MAX_U64 seconds overflows as well and saturates to the same largest duration.
  EXPECT_EQ((Duration{MAX_U64, 0}).times3(), (Duration{MAX_U64, 999'999'999}));

  EXPECT_EQ((Duration{2, 5}).to_steady(), 2s + 5ns);
  // A duration too large for steady_clock becomes its max instead of wrapping.
  EXPECT_EQ((Duration{MAX_U64, 0}).to_steady(), std::chrono::steady_clock::duration::max());

  const auto before = std::chrono::steady_clock::now();
  const auto deadline = transport::deadline_after(Duration::from_millis(100));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + 100ms);
  // A deadline that cannot be represented is nullopt, not a wrapped time point.
  EXPECT_FALSE(transport::deadline_after(Duration{MAX_U64, 0}).has_value());
  // Representable as a duration, but not once added to the clock's now.
  EXPECT_FALSE(transport::deadline_after(Duration{9'223'372'035, 0}).has_value());
}

// --- tie-break and registration

TEST(TieBreak, KeysCompareAsUnsignedBytes) {
  const struct {
    const char* local;
    const char* peer;
    bool outbound_wins;
    bool inbound_wins;
  } cases[] = {
      // '1' < '9': port 10000 gives the smaller key than port 9000.
      {"a@h:10000", "a@h:9000", true, false},
      {"a@h:9000", "a@h:10000", false, true},
      // A proper prefix is smaller.
      {"a@h:1", "a@h:10", true, false},
      {"a@h:10", "a@h:1", false, true},
      // Upper case sorts before lower case.
      {"Zed@h:1", "abe@h:1", true, false},
      // Bytes above 0x7F are larger than ASCII, not negative.
      {"\xC3\xA9@h:1", "z@h:1", false, true},
      // Equal keys never win, in either direction.
      {"a@h:1", "a@h:1", false, false},
  };
  // Taken together, the cases show that with outbound true the local node wins when its key is
  // smaller, with false when it is larger, and that equal keys lose in both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(transport::tiebreak_key_wins(c.local, c.peer, true), c.outbound_wins) << c.local << " vs " << c.peer;
    EXPECT_EQ(transport::tiebreak_key_wins(c.local, c.peer, false), c.inbound_wins) << c.local << " vs " << c.peer;
  }
}

class OpsTest : public TransportTest {};

TEST_F(OpsTest, TieBreakUsesTheFullIdsOfTheLocalNodeAndThePeer) {
  const Transport t = start("m");
  const NodeId self = t.local_id();
  // Against its own id neither direction wins, since the keys are equal.
  EXPECT_FALSE(wins_tiebreak(t, self, true));
  EXPECT_FALSE(wins_tiebreak(t, self, false));
  // The same host and port, written with a leading zero, is the same id.
  EXPECT_FALSE(wins_tiebreak(t, node_id("m@127.0.0.1:0" + std::to_string(self.port)), true));
  const NodeId larger{"n", self.host, self.port};
  // "n" sorts after "m", so the peer's key is larger and only the local node's outbound connection
  // wins.
  EXPECT_TRUE(wins_tiebreak(t, larger, true));
  EXPECT_FALSE(wins_tiebreak(t, larger, false));
  // A prefix of the local key: the port without its last digit.
  const NodeId prefix{"m", self.host, static_cast<std::uint16_t>(self.port / 10)};
  EXPECT_FALSE(wins_tiebreak(t, prefix, true));
  EXPECT_TRUE(wins_tiebreak(t, prefix, false));
}

TEST_F(OpsTest, RegistrationRuleKeepsTheConnectionDialledByTheSmallerKey) {
  const Transport t = start("m");
  // Both peers have the same host and port, so the names decide: "z" sorts after the local "m",
  // and "a" before it.
  const NodeId larger = node_id("z@127.0.0.1:1");   // local key smaller
  const NodeId smaller = node_id("a@127.0.0.1:1");  // local key larger
  const struct {
    const char* name;
    NodeId peer;
    bool second_outbound;
    bool second_wins;
  } cases[] = {
      {"dialled by the smaller local node", larger, true, true},
      {"accepted from the larger peer", larger, false, false},
      {"dialled by the larger local node", smaller, true, false},
      {"accepted from the smaller peer", smaller, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection always wins an empty entry, in both directions.
    HandMadeConnection first = connect_by_hand(t, c.peer, 4, !c.second_outbound);
    ASSERT_TRUE(first.registered);

    HandMadeConnection second = spawn_connection(t.executor(), c.peer, 4);
    int ran_under_lock = 0;
    // The callback runs only when the second connection wins, while the table's write lock is held
    // and the entry is marked busy.
    const bool won = register_connection(t, second.handle, c.second_outbound, [&] {
      // Runs for a winner only, while the write lock is held.
      EXPECT_TRUE(state_of(t).peers.try_find(c.peer).busy);
      ++ran_under_lock;
    });
    EXPECT_EQ(won, c.second_wins);
    EXPECT_EQ(ran_under_lock, c.second_wins ? 1 : 0);
    // Whichever connection wins, the table holds a single entry for the peer.
    EXPECT_EQ(t.peer_count(), 1u);
    const std::optional<PeerHandle> held = state_of(t).peers.find(c.peer);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->same_connection(c.second_wins ? second.handle : first.handle));

    // A replaced connection is not closed by the replacement.
    EXPECT_TRUE(first.handle.blocking_send(WireMessage{}).ok());
    ASSERT_TRUE(first.remote.read_message().has_value());

    // Only the connection's own handle removes its entry.
    const PeerHandle& other = c.second_wins ? first.handle : second.handle;
    // leave is given the losing connection's handle, so the entry stays; only the held handle
    // removes it.
    EXPECT_FALSE(state_of(t).peers.leave(c.peer, {}, &other).has_value());
    EXPECT_TRUE(state_of(t).peers.leave(c.peer, {}, &*held).has_value());
    EXPECT_FALSE(t.has_peer(c.peer));
  }
}

// --- message ids and events

TEST_F(OpsTest, MessageIdsStartAtOneAndAreSharedByAllCopies) {
  const Transport t = start();
  const Transport copy = t;
  // Every copy of a Transport draws from one shared counter, starting at 1.
  EXPECT_EQ(take_msg_id(t), 1u);
  EXPECT_EQ(take_msg_id(copy), 2u);
  EXPECT_EQ(take_msg_id(t), 3u);
}

TEST_F(OpsTest, MessageIdsAreUniqueUnderConcurrency) {
  const Transport t = start();
  constexpr int THREADS = 4;
  constexpr int EACH = 5000;
  std::vector<std::vector<std::uint64_t>> taken(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        // Each thread draws from its own copy, which exercises the shared counter across copies.
        const Transport mine = t;  // every thread works on a copy
        for (int n = 0; n < EACH; ++n) taken[i].push_back(take_msg_id(mine));
      });
    }
  }
  std::set<std::uint64_t> all;
  for (const auto& ids : taken) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // increasing within each thread
    all.insert(ids.begin(), ids.end());
  }
  // 4 × 5000 distinct ids running from 1 to 20000 mean no id was drawn twice or skipped.
  EXPECT_EQ(all.size(), std::size_t{THREADS * EACH});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{THREADS * EACH});
}

// Gives the actor of a MailboxFull event, or a marker text that matches no real actor name.
std::string actor_of(const transport::EventReceiver::Item& item) {
  const Event* e = std::get_if<Event>(&item);
  if (e == nullptr || !std::holds_alternative<MailboxFull>(*e)) return "<not a MailboxFull>";
  return std::get<MailboxFull>(*e).actor;
}

TEST_F(OpsTest, EveryReceiverGetsTheEventsPublishedAfterItSubscribed) {
  const Transport t = start();
  transport::EventReceiver early = t.subscribe_events();
  // Published before late subscribed, so only early receives "one".
  publish(t, MailboxFull{"one"});
  transport::EventReceiver late = t.subscribe_events();
  const Transport copy = t;
  publish(copy, MailboxFull{"two"});

  const auto from_early = received(early);
  ASSERT_EQ(from_early.size(), 2u);
  EXPECT_EQ(actor_of(from_early[0]), "one");
  EXPECT_EQ(actor_of(from_early[1]), "two");
  const auto from_late = received(late);
  ASSERT_EQ(from_late.size(), 1u);
  EXPECT_EQ(actor_of(from_late[0]), "two");
}

TEST_F(OpsTest, AReceiverThatFallsBehindIsToldHowManyItMissed) {
  const Transport t = start();
  transport::EventReceiver rx = t.subscribe_events();
  for (int i = 0; i < 70; ++i) publish(t, MailboxFull{"e" + std::to_string(i)});
  const auto items = received(rx);
  // 70 events go into a receiver that keeps 64, so the oldest 6 are overwritten; it reads one
  // Lagged with missed 6, then e6 through e69, 65 items in all.
  ASSERT_EQ(items.size(), 65u);
  ASSERT_TRUE(std::holds_alternative<async::Lagged>(items[0]));
  EXPECT_EQ(std::get<async::Lagged>(items[0]).missed, 6u);
  EXPECT_EQ(actor_of(items[1]), "e6");  // the oldest still held
  EXPECT_EQ(actor_of(items[64]), "e69");
}

// --- routing table and peer table

TEST_F(OpsTest, RegisteringANameAgainReplacesAndClosesTheOldMailbox) {
  const Transport t = start();
  auto [tx1, rx1] = async::make_queue<WireMessage>(4);
  auto [tx2, rx2] = async::make_queue<WireMessage>(4);
  t.register_actor("a", std::move(tx1));
  const WireMessage for_first = Msg().dst("a").payload("1");
  // route hands the message, as if from peer p, to the mailbox registered under its dst.
  runtime().block_on(route(t, node_id("p@127.0.0.1:1"), for_first));
  // Registering "a" again drops the transport's sending end of the first mailbox.
  t.register_actor("a", std::move(tx2));
  const WireMessage for_second = Msg().dst("a").payload("2");
  runtime().block_on(route(t, node_id("p@127.0.0.1:1"), for_second));

  // The first mailbox delivers what it holds, then ends: no sending end is left.
  EXPECT_EQ(rx1.blocking_recv(), for_first);
  EXPECT_EQ(rx1.blocking_recv(), std::nullopt);
  EXPECT_EQ(rx2.try_recv(), for_second);
}

TEST_F(OpsTest, UnregisteringRemovesOnlyTheNamedEntry) {
  const Transport t = start();
  auto [tx, rx] = async::make_queue<WireMessage>(4);
  t.register_actor("kept", std::move(tx));
  // An unknown name and a mere prefix of a registered name both leave "kept" in place.
  t.unregister_actor("never registered");
  t.unregister_actor("kep");
  const WireMessage m = Msg().dst("kept");
  runtime().block_on(route(t, node_id("p@127.0.0.1:1"), m));
  EXPECT_EQ(rx.try_recv(), m);

  t.unregister_actor("kept");
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);  // its last sending end went with the entry
}

TEST_F(OpsTest, PeerQueriesMatchTheWholeId) {
  const Transport t = start();
  const NodeId p = node_id("p@127.0.0.1:7");
  EXPECT_FALSE(t.has_peer(p));
  EXPECT_EQ(t.peer_count(), 0u);
  HandMadeConnection c = connect_by_hand(t, p);
  EXPECT_TRUE(t.has_peer(p));
  // Port 007 parses to port 7 and so is the same id; a different host spelling or a different name
  // case is another id.
  EXPECT_TRUE(t.has_peer(node_id("p@127.0.0.1:007")));
  EXPECT_FALSE(t.has_peer(node_id("p@localhost:7")));
  EXPECT_FALSE(t.has_peer(node_id("P@127.0.0.1:7")));
  HandMadeConnection d = connect_by_hand(t, node_id("q@127.0.0.1:7"));
  EXPECT_EQ(t.peer_count(), 2u);
}

TEST_F(OpsTest, ForgetPeerLeavesTheDesiredSetThenThePeerTable) {
  const Transport t = start();
  transport::EventReceiver events = t.subscribe_events();
  const NodeId stranger = node_id("stranger@127.0.0.1:1");
  const NodeId wanted = node_id("wanted@127.0.0.1:1");
  const NodeId connected = node_id("connected@127.0.0.1:1");
  // wanted is only in the desired set; connected is desired and is also put in the peer table
  // below.
  state_of(t).desired.insert(wanted);
  state_of(t).desired.insert(connected);
  HandMadeConnection c = connect_by_hand(t, connected);
  HandMadeConnection other = connect_by_hand(t, node_id("other@127.0.0.1:1"));

  // A stranger is neither desired nor connected, so forget_peer changes nothing and publishes
  // nothing.
  t.forget_peer(stranger);
  t.forget_peer(wanted);
  EXPECT_FALSE(state_of(t).desired.contains(wanted));
  EXPECT_TRUE(received(events).empty());  // nothing left the peer table

  // For a connected peer, forget_peer clears both sets and publishes one PeerDisconnected; the
  // unrelated other stays, leaving one peer.
  t.forget_peer(connected);
  EXPECT_FALSE(state_of(t).desired.contains(connected));
  EXPECT_FALSE(t.has_peer(connected));
  EXPECT_EQ(t.peer_count(), 1u);
  const auto items = received(events);
  ASSERT_EQ(items.size(), 1u);
  const Event* e = std::get_if<Event>(&items[0]);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(std::holds_alternative<PeerDisconnected>(*e));
  EXPECT_EQ(std::get<PeerDisconnected>(*e).peer, connected);

  t.forget_peer(connected);  // a second time: nothing more
  EXPECT_TRUE(received(events).empty());
}

// --- data sends

class SendTest : public TransportTest {
 protected:
  const NodeId peer_ = node_id("peer@127.0.0.1:1");
};

TEST_F(SendTest, DataMessagesCarryTheirFieldsUnchanged) {
  const Transport t = start();
  HandMadeConnection c = connect_by_hand(t, peer_);
  const struct {
    std::string dst;
    std::vector<std::uint8_t> payload;
    std::optional<std::string> reply_to;
    std::optional<std::uint64_t> correlation_id;
  } cases[] = {
      {"worker", {'{', '}'}, "caller", 7},
      {"", {}, std::nullopt, std::nullopt},         // empty name and payload stay empty
      {"w", {'1'}, std::string(), std::nullopt},    // an empty reply_to stays present
      {"w", {'1'}, std::nullopt, MAX_U64},
  };
  // Ids start at 1, and each successful send takes the next one.
  std::uint64_t id = 1;
  for (const auto& k : cases) {
    // Turns the stored optional string into the optional string_view that the send takes, keeping
    // an empty string present.
    const std::optional<std::string_view> reply = k.reply_to ? std::optional<std::string_view>(*k.reply_to) : std::nullopt;
    ASSERT_TRUE(t.send_data_bytes(peer_, k.dst, k.payload, reply, k.correlation_id).ok());
    const WireMessage expected =
        Msg().id(id++).src(t.local_full()).dst(k.dst).payload(k.payload).reply_to(k.reply_to).correlation(k.correlation_id);
    EXPECT_EQ(c.remote.read_message(), expected);
  }
  // The same from a coroutine.
  const Result<void, SendError> sent =
      runtime().block_on(async_send_data_bytes(t, peer_, "co", {'x'}, std::string("r"), 3));
  ASSERT_TRUE(sent.ok());
  const std::optional<WireMessage> got = c.remote.read_message();
  ASSERT_TRUE(got.has_value());
  // The coroutine send takes the id after the four blocking sends, which is 5.
  EXPECT_EQ(got->msg_id, id);
  EXPECT_EQ(got->dst_actor, "co");
  EXPECT_EQ(got->reply_to, "r");
}

TEST_F(SendTest, PayloadLimitComesFirstAndTakesNoId) {
  const Transport t = start();
  const NodeId nobody = node_id("nobody@127.0.0.1:1");
  const struct {
    const char* name;
    std::size_t payload_len;
    std::size_t reported_len;  // 0: the encoded body's length, above the limit
  } cases[] = {
      {"one byte over the payload limit", transport::MAX_PAYLOAD_LEN + 1, transport::MAX_PAYLOAD_LEN + 1},
      // Passes the payload test; its body with the other fields is too long
      // for any frame, so it is refused here instead of by the receiver.
      {"exactly the payload limit", transport::MAX_PAYLOAD_LEN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void, SendError> r = t.send_data_bytes(nobody, "a", std::vector<std::uint8_t>(c.payload_len), {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SendError::Kind::PayloadTooLarge);
    // A payload over MAX_PAYLOAD_LEN is reported with its own length; a payload that passes that
    // test but makes a body over MAX_FRAME_LEN is reported with the body's length.
    if (c.reported_len != 0) {
      EXPECT_EQ(r.error().len, c.reported_len);
    } else {
      EXPECT_GT(r.error().len, wire::MAX_FRAME_LEN);
    }
    r = runtime().block_on(async_send_data_bytes(t, nobody, "a", std::vector<std::uint8_t>(c.payload_len), {}, {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SendError::Kind::PayloadTooLarge);
  }
  // Refusals happen before an id is drawn, so four refusals leave the counter at its start.
  EXPECT_EQ(take_msg_id(t), 1u);  // no refusal took an id
}

TEST_F(SendTest, ABodyOfExactlyTheFrameLimitIsSentAndOneByteMoreIsRefused) {
  const Transport t = start();
  HandMadeConnection c = connect_by_hand(t, peer_);
  // The payload that makes the body of message 1 exactly MAX_FRAME_LEN long.
  WireMessage probe = Msg().id(1).src(t.local_full()).dst("a");
  probe.payload.resize(transport::MAX_PAYLOAD_LEN);
  // At MAX_PAYLOAD_LEN the body is over the frame limit by encoded_body_len minus MAX_FRAME_LEN
  // bytes. Shrinking the payload by that excess gives fitting, and the assert confirms the body
  // then ends exactly at the limit.
  const std::size_t fitting = transport::MAX_PAYLOAD_LEN - (wire::encoded_body_len(probe) - wire::MAX_FRAME_LEN);
  probe.payload.resize(fitting);
  ASSERT_EQ(wire::encoded_body_len(probe), wire::MAX_FRAME_LEN);

  Result<void, SendError> r = t.send_data_bytes(peer_, "a", std::vector<std::uint8_t>(fitting + 1), {}, {});
  ASSERT_FALSE(r.ok());
  // One payload byte more is refused, reported with the body length MAX_FRAME_LEN + 1.
  EXPECT_EQ(r.error(), (SendError{SendError::Kind::PayloadTooLarge, wire::MAX_FRAME_LEN + 1}));

  ASSERT_TRUE(t.send_data_bytes(peer_, "a", std::vector<std::uint8_t>(fitting), {}, {}).ok());
  // A longer wait, since a frame of nearly MAX_FRAME_LEN bytes has to cross loopback.
  const std::optional<WireMessage> got = c.remote.read_message(20s);
  ASSERT_TRUE(got.has_value()) << (c.remote.error() ? c.remote.error()->to_string() : "no frame");
  EXPECT_EQ(got->msg_id, 1u);  // the refusal took no id
  EXPECT_EQ(got->payload.size(), fitting);
}

TEST_F(SendTest, NotConnectedUsesAnIdAndClosedReportsTheEndedWriter) {
  const Transport t = start();
  Result<void, SendError> r = t.send_data_bytes(peer_, "a", {}, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SendError{SendError::Kind::NotConnected});
  r = runtime().block_on(async_send_data_bytes(t, peer_, "a", {}, {}, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SendError{SendError::Kind::NotConnected});
  // The two NotConnected refusals took ids 1 and 2, so the next id is 3.
  EXPECT_EQ(take_msg_id(t), 3u);

  // A connection whose writer has ended stays registered; sends say Closed.
  HandMadeConnection c = connect_by_hand(t, peer_);
  // SO_LINGER on with a zero timeout makes close send a reset, so the transport's writer fails on
  // a later write.
  const linger reset{1, 0};
  ::setsockopt(c.remote.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.remote.close();
  ASSERT_TRUE(eventually([&] {
    // 64 KiB payloads make the writer write to the reset socket; sends are repeated until one
    // fails.
    return !t.send_data_bytes(peer_, "a", std::vector<std::uint8_t>(64 * 1024), {}, {}).ok();
  }));
  r = t.send_data_bytes(peer_, "a", {}, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SendError{SendError::Kind::Closed});
  // The send says Closed, yet the peer stays registered.
  EXPECT_TRUE(t.has_peer(peer_));
}

// The first attempt decides a send whenever it can without waiting; a full
// peer queue or a peer table locked elsewhere leaves it pending, with its id
// drawn, and send_pending finishes it in the order of the ids.
TEST_F(SendTest, FirstAttemptNeverWaitsAndSendPendingFinishesWhatItLeft) {
  using Pending = Transport::PendingSend;
  using Sent = Result<void, SendError>;
  const Transport t = start();
  // A queue capacity of 1 and small buffers let occupy_writer keep the writer busy on one big
  // message.
  HandMadeConnection c = spawn_connection(t.executor(), peer_, 1, SMALL_BUFFERS);
  ASSERT_TRUE(register_connection(t, c.handle, true));
  const WireMessage big = occupy_writer(c);
  auto attempt = [&](const NodeId& to) { return t.try_send_data_bytes(to, "a", {}, {}, {}); };

  auto queued = attempt(peer_);  // id 1: the one slot is free
  ASSERT_TRUE(std::holds_alternative<Sent>(queued));
  EXPECT_TRUE(std::get<Sent>(queued).ok());
  auto full = attempt(peer_);  // id 2: the slot is taken
  ASSERT_TRUE(std::holds_alternative<Pending>(full));
  // A full queue leaves the send pending, holding the peer's handle for send_pending.
  EXPECT_TRUE(std::get<Pending>(full).handle.has_value());

  // While another registration holds the peer table's lock.
  Transport::FirstAttempt locked_out, nobody;
  HandMadeConnection other = spawn_connection(t.executor(), node_id("other@127.0.0.1:1"), 1);
  // While this callback runs, the peer table's write lock is held, so both attempts return pending
  // without a handle, even the one for an unknown peer.
  ASSERT_TRUE(register_connection(t, other.handle, true, [&] {
    locked_out = attempt(peer_);                      // id 3
    nobody = attempt(node_id("nobody@127.0.0.1:1"));  // id 4
  }));
  for (auto* pending : {&locked_out, &nobody}) {
    ASSERT_TRUE(std::holds_alternative<Pending>(*pending));
    EXPECT_FALSE(std::get<Pending>(*pending).handle.has_value());
  }

  // send_pending looks the peer up again; nobody is not registered, so NotConnected, and id 4 is
  // spent.
  const Sent unknown = t.send_pending(std::get<Pending>(std::move(nobody)));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), SendError{SendError::Kind::NotConnected});
  // Reading the rest of the big frame lets the writer finish it and take id 1, which frees the
  // slot that ids 2 and 3 then take in turn.
  ASSERT_TRUE(c.remote.take_bytes(rest_of_frame(big)));
  EXPECT_TRUE(t.send_pending(std::get<Pending>(std::move(full))).ok());
  EXPECT_TRUE(t.send_pending(std::get<Pending>(std::move(locked_out))).ok());
  // The big message arrives first, then ids 1, 2 and 3 in order.
  EXPECT_EQ(c.remote.read_message(), big);
  for (std::uint64_t id : {1, 2, 3}) {
    const std::optional<WireMessage> got = c.remote.read_message();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->msg_id, id);
  }
}

TEST_F(SendTest, ErrorSendsReachTheRegisteredConnectionOrUseTheirIdQuietly) {
  const Transport t = start();
  // Not connected: "first" here and "second" below are dropped without error, but each takes an
  // id, 1 and 2.
  runtime().block_on(send_error(t, peer_, "first", 1));  // not connected: nothing
  t.send_error_blocking(peer_, "second", std::nullopt);
  HandMadeConnection c = connect_by_hand(t, peer_);
  runtime().block_on(send_error(t, peer_, "third", 5));
  t.send_error_blocking(peer_, "fourth", std::nullopt);

  // An error payload is a JSON object carrying the text under "error".
  const std::string third = R"({"error":"third"})";
  const std::string fourth = R"({"error":"fourth"})";
  // The third error carries id 3, kind Error and correlation 5.
  EXPECT_EQ(c.remote.read_message(), Msg().id(3).src(t.local_full()).kind(wire::MessageKind::Error).payload(third).correlation(5).get());
  EXPECT_EQ(c.remote.read_message(), Msg().id(4).src(t.local_full()).kind(wire::MessageKind::Error).payload(fourth).get());
}

TEST_F(SendTest, BlockingEntriesThrowOnAWorkerThreadAndLeaveTheTransportUsable) {
  const Transport t = start();
  HandMadeConnection c = connect_by_hand(t, peer_);
  std::promise<int> thrown;
  // On a worker thread both blocking entries must throw BlockingOnWorker; n counts the two throws.
  asio::post(t.executor(), [&] {
    int n = 0;
    try {
      (void)t.send_data_bytes(peer_, "a", {}, {}, {});
    } catch (const async::BlockingOnWorker&) {
      ++n;
    }
    try {
      t.send_error_blocking(peer_, "x", {});
    } catch (const async::BlockingOnWorker&) {
      ++n;
    }
    thrown.set_value(n);
  });
  auto result = thrown.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 2);

  ASSERT_TRUE(t.send_data_bytes(peer_, "a", {}, {}, {}).ok());
  const std::optional<WireMessage> got = c.remote.read_message();
  ASSERT_TRUE(got.has_value());
  // The refused calls took no id, so the first real send gets id 1.
  EXPECT_EQ(got->msg_id, 1u);  // the refused calls took no id
}

}  // namespace
}  // namespace vardimont::test
