"""Native module `vardimont._core`.

Exposes the actor runtime and its multiplexed TCP transport to Python
without blocking the Python GIL.
"""

from collections.abc import Callable
from typing import Any, Final, Protocol, final

from vardimont._types import Event, Meta, Payload

__version__: Final[str]
__all__ = ["__version__", "Node", "encode_payload", "decode_payload"]

class _EventLoop(Protocol):
    """What a callback is scheduled on: an asyncio event loop, or anything
    with its call_soon_threadsafe."""

    def call_soon_threadsafe(self, callback: Callable[..., object], *args: Any) -> object: ...

@final
class Node:
    """A distributed node owned by Python, backed by a background runtime thread.

    Every method takes exclusive use of the node for the length of the call: the
    node's runtime must not be used by two threads at once, so a call made while
    another is running raises RuntimeError instead of waiting.
    """

    def __new__(
        cls,
        node_id: str,
        reconnect_interval: float | None = None,
        reconnect_max_attempts: int | None = 30,
        cluster_secret: str | None = None,
        heartbeat_interval: float | None = None,
        peer_timeout: float | None = None,
        peer_queue_capacity: int | None = None,
    ) -> Node: ...
    def start(self) -> None:
        """Starts the background runtime and binds the listener.

        Raises RuntimeError "failed to bind {id}: {reason}" or "failed to start
        runtime: {reason}", and ValueError for settings that no transport
        accepts (a zero interval, a peer queue capacity of 0 or above 2**61-1).
        Blocking methods called on a runtime worker thread (from an event loop
        whose call_soon_threadsafe runs code at once) raise RuntimeError
        "blocking call refused on a runtime worker thread"."""
    def stop(self) -> None:
        """Shuts down the background runtime."""
    def local_id(self) -> str:
        """Actual node id, with the resolved port."""
    def connect_peer(self, peer_id: str) -> None:
        """Asynchronously connects to a peer; returns before the connection is
        established. Poll `has_peer` to wait for it."""
    def forget_peer(self, peer_id: str) -> None:
        """Stops treating `peer_id` as desired (no further auto-reconnect
        attempts) and drops the connection now if one is currently open.
        Use this once you know you're done with a peer, instead of waiting
        for the automatic give-up after repeated failed reconnects."""
    def has_peer(self, peer_id: str) -> bool:
        """Whether a peer is currently connected."""
    def peer_count(self) -> int:
        """Number of connected peers."""
    def register_actor(
        self,
        name: str,
        event_loop: _EventLoop,
        callback: Callable[[Any, Meta], object],
    ) -> None:
        """Registers a local actor mailbox. Inbound messages for `name` are
        scheduled as `callback(payload, meta_dict)` on `event_loop` via
        `call_soon_threadsafe`. `meta_dict` has `"src"` (sender node id),
        `"reply_to"`, `"correlation_id"` and `"msg_id"` — whatever the
        sender passed to `send_data`, or `None`.

        Blocks (off the GIL) until the routing table update lands, so that by
        the time this call returns, remote sends to `name` are guaranteed to
        find the mailbox rather than racing a fire-and-forget task — this
        also fixes the reorder hazard between a rapid unregister/register pair
        (e.g. `Supervisor` restarting a crashed actor)."""
    def unregister_actor(self, name: str) -> None:
        """Removes a local actor mailbox. See `register_actor` for why this
        blocks until the removal is applied."""
    def set_event_handler(
        self,
        event_loop: _EventLoop,
        callback: Callable[[Event], object],
    ) -> None:
        """Registers a handler for system events: peer connected/disconnected and
        errors reported by a peer (e.g. a send to an unknown remote actor).
        `callback(event_dict)` is scheduled on `event_loop` via
        `call_soon_threadsafe`, same delivery mechanism as actor messages.

        `event_dict` has a `"kind"` key (`"peer_connected"`,
        `"peer_disconnected"` or `"error"`), a `"peer"` key with the peer's
        full id, and — for `"error"` — a `"detail"` key.

        The handler gets all five kinds of `vardimont.Event`: also
        `"reconnect_gave_up"` (with `"peer"`) and `"mailbox_full"` (with
        `"actor"`, and no `"peer"`); `"error"` also has `"correlation_id"`."""
    def send_data(
        self,
        peer_id: str,
        dst_actor: str,
        payload: Payload,
        reply_to: str | None,
        correlation_id: int | None,
    ) -> None:
        """Sends a `Data` message to an actor on a connected peer."""
    def notify_peer_error(self, peer_id: str, detail: str, correlation_id: int | None) -> None:
        """Tells `peer_id` that a send of theirs failed, the same way an
        unknown-actor send does — used by the Python side to report a
        message dropped by a full `asyncio.Queue` mailbox, which happens
        downstream of anything this transport itself can see. Best-effort:
        silently does nothing if `peer_id` isn't connected."""

def encode_payload(obj: Payload) -> bytes:
    """Serializes a JSON-compatible Python object into wire payload bytes."""

def decode_payload(data: bytes) -> Any:
    """Deserializes wire payload bytes into a Python object."""
