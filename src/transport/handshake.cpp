/*
 * Builds this node's Handshake (protocol version, a fresh message id, its full id as `src`, and a
 * proof of the cluster secret as payload when one is configured) and checks a received one: the
 * proof first, then the sender's id, refusing with a WARN line on either failure.
 */
#include "transport/handshake.h"

#include <string>
#include <utility>

#include "log/log.h"
#include "transport/transport.h"
#include "transport/internal.h"
#include "wire/auth.h"

namespace vardimont::transport {

wire::WireMessage make_handshake(const Transport& t) {
  wire::WireMessage hs;
  hs.version = wire::PROTOCOL_VERSION;
  hs.msg_id = take_msg_id(t);
  hs.src = t.local_full();
  hs.kind = wire::MessageKind::Handshake;
  // Without a cluster secret the payload stays empty.
  if (const auto& secret = t.config().cluster_secret) {
    auto proof = wire::build_proof(*secret);
    hs.payload.assign(proof.begin(), proof.end());
  }
  return hs;
}

std::optional<runtime::NodeId> check_handshake(const Transport& t, const wire::WireMessage& msg) {
  // Authentication comes before the sender's id is even parsed.
  if (const auto& secret = t.config().cluster_secret) {
    if (!wire::verify_proof(*secret, msg.payload)) {
      log::event(log::Level::Warn, log::TRANSPORT, "handshake failed authentication, dropping connection",
                 {{"src", msg.src}});
      return std::nullopt;
    }
  }
  // Reached only when there is no secret or the proof verified.
  auto parsed = runtime::NodeId::parse(msg.src);
  if (!parsed.ok()) {
    log::event(log::Level::Warn, log::TRANSPORT, "bad handshake source",
               {{"e", std::string(runtime::to_string(parsed.error()))}});
    return std::nullopt;
  }
  return std::move(parsed).value();
}

}  // namespace vardimont::transport
