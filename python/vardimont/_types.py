"""The shapes of what the node hands to Python and takes from it, for type
checkers: the metadata of a message, the event dictionaries (each kind its own
TypedDict, with a literal "kind" to narrow on) and the payloads that
send_data and encode_payload take. At run time these are ordinary dicts and
values; nothing here is checked when the program runs."""

from collections.abc import Mapping
from typing import Any, Literal, TypeAlias, TypedDict

__all__ = [
    "Payload",
    "Meta",
    "Event",
    "PeerConnectedEvent",
    "PeerDisconnectedEvent",
    "ErrorEvent",
    "ReconnectGaveUpEvent",
    "MailboxFullEvent",
]

#: What send_data and encode_payload take: None, bool, str, int in
#: [-2**63, 2**64 - 1], finite float, and lists, tuples and str-keyed dicts of
#: these, at most 127 levels deep. A list is typed list[Any] and a mapping
#: Mapping[str, object] so that a list[float], a dict[str, int] or a TypedDict
#: is accepted as it is (list is invariant in its items, and a TypedDict is
#: no dict[str, ...]); bytes, bytearray, range, sets and the like are refused
#: here. What a container holds is checked when it is encoded (TypeError).
Payload: TypeAlias = None | bool | int | float | str | list[Any] | tuple["Payload", ...] | Mapping[str, object]


class Meta(TypedDict):
    """The second argument of an actor's callback, with each message."""

    src: str  #: the sender's full node id, as it wrote it
    reply_to: str | None
    correlation_id: int | None
    msg_id: int  #: the sender's message number


class PeerConnectedEvent(TypedDict):
    kind: Literal["peer_connected"]
    peer: str


class PeerDisconnectedEvent(TypedDict):
    kind: Literal["peer_disconnected"]
    peer: str


class ErrorEvent(TypedDict):
    """An error reported by a peer: a send of ours it could not deliver, or its
    notify_peer_error. "detail" is the error's JSON text."""

    kind: Literal["error"]
    peer: str
    detail: str
    correlation_id: int | None


class ReconnectGaveUpEvent(TypedDict):
    kind: Literal["reconnect_gave_up"]
    peer: str


class MailboxFullEvent(TypedDict):
    """A message for one of this node's actors was dropped: its mailbox was full."""

    kind: Literal["mailbox_full"]
    actor: str


#: The argument of an event handler; narrow on event["kind"].
Event: TypeAlias = (
    PeerConnectedEvent | PeerDisconnectedEvent | ErrorEvent | ReconnectGaveUpEvent | MailboxFullEvent
)
