"""What a typed program writes, checked by mypy --strict and pyright: each
form here must pass. Never run; only type-checked."""
import asyncio
from typing import TypedDict

from vardimont import Event, Meta, Node, Payload, decode_payload, encode_payload


class Reading(TypedDict):
    sensor: str
    values: list[float]


def program(loop: asyncio.AbstractEventLoop, node: Node) -> None:
    def actor(payload: object, meta: Meta) -> None:
        sender: str = meta["src"]
        number: int = meta["msg_id"]
        if meta["reply_to"] is not None and meta["correlation_id"] is not None:
            node.send_data(sender, meta["reply_to"], {"n": number}, None, meta["correlation_id"] + 1)

    def handler(event: Event) -> None:
        if event["kind"] == "peer_connected" or event["kind"] == "peer_disconnected":
            peer: str = event["peer"]
            print(peer)
        elif event["kind"] == "error":
            detail: str = event["detail"]
            cid: int | None = event["correlation_id"]
            print(event["peer"], detail, cid)
        elif event["kind"] == "mailbox_full":
            print(event["actor"])
        else:
            print(event["peer"])  # reconnect_gave_up

    node.register_actor("actor", loop, actor)
    node.register_actor("lambda", loop, lambda payload, meta: print(payload, meta["src"]))
    node.set_event_handler(loop, handler)

    temperatures: list[float] = [21.5, 22.0]
    stock: dict[str, int] = {"apples": 3}
    reading: Reading = {"sensor": "t1", "values": temperatures}
    nested: dict[str, list[dict[str, float | None]]] = {"rooms": [{"t": 1.0, "h": None}]}
    point: tuple[int, int] = (3, 4)
    values: list[Payload] = [None, True, 1, 2.5, "s", [1], (1, 2), {"k": "v"}]
    for payload in (temperatures, stock, reading, nested, point, values, None, True, 7, 1.5, "text"):
        node.send_data("b@127.0.0.1:9000", "actor", payload, None, None)
    node.send_data(peer_id="b@127.0.0.1:9000", dst_actor="actor", payload=[], reply_to="inbox", correlation_id=1)
    node.notify_peer_error("b@127.0.0.1:9000", "failed", 1)
    data: bytes = encode_payload(reading)
    print(decode_payload(data), node.local_id(), node.has_peer("b@127.0.0.1:9000"), node.peer_count())
