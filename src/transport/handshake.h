// The Handshake: the first frame of every connection, sent by the node that
// dialled it. This node builds its own when it dials, and checks each one that
// an accepted connection brings before the connection may carry anything else.
#pragma once

#include <cstddef>
#include <optional>

#include "runtime/node_id.h"
#include "wire/auth.h"
#include "wire/message.h"

namespace vardimont::transport {

class Transport;

// The longest full id (the Handshake's `src`) that this node's Handshakes
// carry to a peer that accepts them.
inline constexpr std::size_t MAX_HANDSHAKE_SRC_LEN = 4'000;

// The body length of a Handshake whose `src` is `src_len` bytes long, at
// most: its fixed fields (version, the widest message id, an empty
// `dst_actor`, the kind, a proof of wire::PROOF_LEN bytes, no `reply_to`, no
// correlation id) and the `src` with its length prefix.
constexpr std::size_t handshake_body_len(std::size_t src_len) noexcept {
  constexpr std::size_t version = 1, widest_msg_id = 9, kind = 1, empty_text = 1, absent = 1;
  constexpr std::size_t proof = 1 + wire::PROOF_LEN;
  const std::size_t src_prefix = src_len < 251 ? 1 : src_len <= 0xFFFF ? 3 : 5;
  return version + widest_msg_id + src_prefix + src_len + empty_text + kind + proof + absent + absent;
}

// The longest first frame body that an accepted connection may announce: the
// largest Handshake of MAX_HANDSHAKE_SRC_LEN, rounded up. A peer that has
// proved nothing yet can make a node hold no more than this.
inline constexpr std::size_t MAX_FIRST_FRAME_LEN = 4'096;
static_assert(handshake_body_len(MAX_HANDSHAKE_SRC_LEN) <= MAX_FIRST_FRAME_LEN);

// This node's Handshake: its full id as `src`, a fresh message id and, with a
// cluster secret, a fresh proof.
wire::WireMessage make_handshake(const Transport& t);

// Checks a Handshake that an accepted connection brought: the proof first
// (when this node has a cluster secret), then the sender's id. The peer's id,
// or nothing after a WARN line that says why it is refused.
std::optional<runtime::NodeId> check_handshake(const Transport& t, const wire::WireMessage& msg);

}  // namespace vardimont::transport
