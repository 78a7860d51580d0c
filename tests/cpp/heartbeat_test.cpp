// Heartbeats: what they carry, that they keep an idle connection up, and that
// only the connection in use sends them.
#include <gtest/gtest.h>

#include "transport_fixture.h"

namespace vardimont::test {
namespace {

using wire::MessageKind;

class HeartbeatTest : public TransportTest {
 protected:
  // Long read time-out: raw peers here stay silent.
  static TransportConfig config() {
    TransportConfig c = fast_config();
    c.heartbeat_interval = transport::Duration::from_millis(20);
    c.peer_timeout = transport::Duration::from_millis(10'000);
    return c;
  }
};

TEST_F(HeartbeatTest, AnIdleConnectionReceivesHeartbeats) {
  Transport a = start("a", config());
  RawListener far;
  ASSERT_TRUE(runtime().block_on(dial(a, NodeId{"far", "127.0.0.1", far.port()})).ok());
  RawPeer conn = far.accept();
  auto hs = conn.read_message();
  ASSERT_TRUE(hs && hs->kind == MessageKind::Handshake);
  std::uint64_t last_id = hs->msg_id;
  for (int i = 0; i < 3; ++i) {
    auto hb = conn.read_message();
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(hb->kind, MessageKind::Heartbeat);
    EXPECT_EQ(hb->version, wire::PROTOCOL_VERSION);
    EXPECT_EQ(hb->src, a.local_full());
    EXPECT_EQ(hb->dst_actor, "");
    EXPECT_TRUE(hb->payload.empty());
    EXPECT_FALSE(hb->reply_to.has_value());
    EXPECT_FALSE(hb->correlation_id.has_value());
    EXPECT_GT(hb->msg_id, last_id);
    last_id = hb->msg_id;
  }
}

TEST_F(HeartbeatTest, HeartbeatsKeepAnIdlePeerConnected) {
  // A read time-out of fifty intervals: a worker that a loaded machine holds
  // back for a few intervals does not end the connection, while one whose
  // heartbeats stopped would lose it long before the end.
  TransportConfig c = fast_config();
  c.heartbeat_interval = transport::Duration::from_millis(20);
  c.peer_timeout = transport::Duration::from_millis(1'000);
  Transport a = start("a", c);
  Transport b = start("b", c);
  EventTrail a_trail(a);
  EventTrail b_trail(b);
  ASSERT_TRUE(runtime().block_on(dial(a, b.local_id())).ok());
  ASSERT_TRUE(eventually([&] { return b.has_peer(a.local_id()); }));

  // Nothing but heartbeats for two read time-outs and more: each node sends
  // 120 of them, each at least an interval after the one before. Each draws
  // a message id, and nothing else draws one here.
  constexpr std::uint64_t HEARTBEATS = 120;
  const std::uint64_t a_from = state_of(a).next_msg_id.load();
  const std::uint64_t b_from = state_of(b).next_msg_id.load();
  ASSERT_TRUE(eventually([&] {
    return state_of(a).next_msg_id.load() >= a_from + HEARTBEATS && state_of(b).next_msg_id.load() >= b_from + HEARTBEATS;
  }));
  EXPECT_TRUE(a.has_peer(b.local_id()));
  EXPECT_TRUE(b.has_peer(a.local_id()));
  EXPECT_EQ(a_trail.count_all<PeerDisconnected>(), 0u);
  EXPECT_EQ(b_trail.count_all<PeerDisconnected>(), 0u);
}

// Only the connection in use heartbeats. A peer that keeps replacing its
// connection (a newer inbound connection from a smaller id wins each time)
// gets every heartbeat on the newest: each replaced connection falls silent at
// its next tick, before the newest sends its first. Nothing but heartbeats
// draws message ids here, so the heartbeats on the newest connection carry
// consecutive ids only if no other connection sends any.
TEST_F(HeartbeatTest, OnlyTheConnectionInUseHeartbeats) {
  Transport n = start("n", config());
  EventTrail trail(n);
  const NodeId m = node_id("m@127.0.0.1:9");  // "m..." < "n...": each newer connection replaces
  constexpr std::size_t CONNECTIONS = 10;
  std::vector<RawPeer> peers;
  for (std::size_t i = 1; i <= CONNECTIONS; ++i) {
    peers.push_back(raw_peer_as(n, m, [&] { return trail.count<PeerConnected>(m) == i; }));
    ASSERT_TRUE(peers.back().valid());
  }
  RawPeer& newest = peers.back();
  std::optional<std::uint64_t> last;
  for (int i = 0; i < 20; ++i) {
    std::optional<WireMessage> hb = newest.read_kind(MessageKind::Heartbeat);
    ASSERT_TRUE(hb.has_value());
    if (last) {
      EXPECT_EQ(hb->msg_id, *last + 1) << "another connection sent a heartbeat meanwhile";
    }
    last = hb->msg_id;
  }
  n.forget_peer(m);
  for (RawPeer& p : peers) EXPECT_TRUE(p.wait_closed());
}

}  // namespace
}  // namespace vardimont::test
