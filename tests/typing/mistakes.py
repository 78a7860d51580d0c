"""Mistakes that the types must catch: each line below carries the ignore
comment for the error it must raise, and the checkers run with unused ignore
comments reported as errors, so a mistake that goes unnoticed fails the check.
Never run; only type-checked."""
import asyncio

from vardimont import Event, Meta, Node, decode_payload, encode_payload


def program(loop: asyncio.AbstractEventLoop, node: Node) -> None:
    def actor(payload: object, meta: Meta) -> None:
        print(meta["correlaton_id"])  # type: ignore[typeddict-item]
        node.send_data(meta["src"], meta["reply_to"], payload, None, None)  # type: ignore[arg-type]
        print(meta["correlation_id"] + 1)  # type: ignore[operator]

    def handler(event: Event) -> None:
        if event["kind"] == "peer_conected":  # type: ignore[comparison-overlap]
            pass
        if event["kind"] == "peer_connected":
            print(event["detail"])  # type: ignore[typeddict-item]
        print(event["peer"])  # type: ignore[typeddict-item]

    def one_argument(payload: object) -> None: ...

    node.register_actor("a", loop, actor)
    node.set_event_handler(loop, handler)
    node.register_actor("a", loop, one_argument)  # type: ignore[arg-type]
    node.register_actor("a", object(), actor)  # type: ignore[arg-type]
    node.set_event_handler(loop, actor)  # type: ignore[arg-type]

    peer = "b@127.0.0.1:9000"
    node.send_data(peer, "a", b"bytes", None, None)  # type: ignore[arg-type]
    node.send_data(peer, "a", bytearray(b"x"), None, None)  # type: ignore[arg-type]
    node.send_data(peer, "a", range(3), None, None)  # type: ignore[arg-type]
    node.send_data(peer, "a", {1, 2}, None, None)  # type: ignore[arg-type]
    node.send_data(peer, "a", object(), None, None)  # type: ignore[arg-type]
    node.send_data(peer, "a", {1: "one"}, None, None)  # type: ignore[dict-item]
    node.send_data(peer, "a", [], None)  # type: ignore[call-arg]
    node.send_data(peer, "a", [], None, correlation=1)  # type: ignore[call-arg]
    node.send_data(9000, "a", [], None, None)  # type: ignore[arg-type]
    node.send_data(peer, "a", [], None, "7")  # type: ignore[arg-type]
    Node("a@127.0.0.1:0", reconnect_interval="1")  # type: ignore[arg-type]
    encode_payload(b"bytes")  # type: ignore[arg-type]
    decode_payload("text")  # type: ignore[arg-type]
