# ---------------------------------------------------------------------------
# A node under the faults of its peers and strangers, seen from Python: a
# mesh that dials both ways at once, a receiver that stalls, a peer with
# another cluster secret, connections that never complete their handshake,
# and errors of megabytes. Every node that a descriptor limit, a signal or a
# hostile peer could hang or crash runs in a child process with bounded waits.
# ---------------------------------------------------------------------------
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import (HERE, KIND_DATA, KIND_ERROR, KIND_HANDSHAKE, ImmediateLoop, RawPeer, Recorder, wait_until,
                      wire_frame)


def test_a_mesh_that_dials_both_ways_at_once_loses_no_message(make_node, loop_thread):
    # Both nodes dial each other at once, as every pair of a full mesh does at
    # start-up; the one whose id sorts later sends as soon as it may. Every
    # message that send_data accepted reaches the actor, whichever of the two
    # connections carried it.
    for trial in range(30):
        a = make_node(f"a{trial:02}")
        b = make_node(f"b{trial:02}")
        got = Recorder()
        a.register_actor("sink", loop_thread.loop, got)
        a.connect_peer(b.local_id())
        b.connect_peer(a.local_id())
        sent = 0
        deadline = time.monotonic() + 5
        while sent < 50 and time.monotonic() < deadline:
            try:
                b.send_data(a.local_id(), "sink", sent, None, None)
                sent += 1
            except ValueError as e:  # "send failed: peer not connected" until a connection is up
                assert "not connected" in str(e) or "closed" in str(e), e
        assert sent == 50, f"trial {trial}: only {sent} sends were accepted"
        assert wait_until(lambda: len(got.calls) >= 50, 5), (
            f"trial {trial}: {50 - len(got.calls)} of 50 accepted messages were lost")
        assert sorted(got.firsts()) == list(range(50))
        a.stop()
        b.stop()


VICTIM = """
    import json, resource, sys, time
    from vardimont._core import Node

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(128, hard), hard))
    victim = Node("victim@127.0.0.1:0", peer_timeout=1.0, heartbeat_interval=0.2,
                  reconnect_interval=0.2, reconnect_max_attempts=30)
    victim.start()
    print(victim.local_id(), flush=True)
    peer = sys.stdin.readline().strip()  # once the attack is under way
    victim.connect_peer(peer)
    deadline = time.monotonic() + 5
    while not victim.has_peer(peer) and time.monotonic() < deadline:
        time.sleep(0.02)
    connected = victim.has_peer(peer)
    # Then it must stay connected for as long as the attack goes on.
    samples = lost = 0
    end = time.monotonic() + 2.5
    while connected and time.monotonic() < end:
        samples += 1
        lost += not victim.has_peer(peer)
        time.sleep(0.05)
    print(json.dumps({"connected": connected, "samples": samples, "lost": lost}), flush=True)
    victim.stop()
"""


# The longest first frame that an accepted connection may announce.
FIRST_FRAME_LIMIT = 4096


class SlowStrangers:
    """`count` connections to `port` that each announce a first frame as long
    as a node accepts and then send one byte every 0.6 s; with `reopen`, each
    one that the node closes is opened again at once."""

    def __init__(self, port, count=200, reopen=False):
        self.port, self.reopen = port, reopen
        self.stop = threading.Event()
        self.socks = []
        for _ in range(count):
            self._open()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
        except OSError:
            return
        try:
            s.sendall(FIRST_FRAME_LIMIT.to_bytes(4, "little"))
            s.setblocking(False)
            self.socks.append(s)
        except OSError:  # the node closed it at once (beyond its bound)
            s.close()

    def _run(self):
        while not self.stop.wait(0.6 if not self.reopen else 0.01):
            alive = []
            for s in self.socks:
                try:
                    s.send(b"\0")
                    alive.append(s)
                except OSError:
                    s.close()
            reopened = len(self.socks) - len(alive) if self.reopen else 0
            self.socks = alive
            for _ in range(reopened):
                self._open()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for s in self.socks:
            s.close()


def test_strangers_that_never_complete_a_handshake_cannot_cut_a_node_off(make_node):
    # The victim has 128 descriptors. Two hundred strangers trickle the bytes
    # of a first frame, or keep reopening what the node closes: the victim
    # still dials the peer it wants and stays connected to it.
    peer = make_node("peer", peer_timeout=1.0, heartbeat_interval=0.2)
    for reopen in (False, True):
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(VICTIM)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        strangers = None
        try:
            victim_id = proc.stdout.readline().strip()
            assert victim_id, proc.stderr.read()
            strangers = SlowStrangers(int(victim_id.rsplit(":", 1)[1]), reopen=reopen)
            proc.stdin.write(peer.local_id() + "\n")
            proc.stdin.flush()
            out, err = proc.communicate(timeout=30)
        finally:
            if strangers:
                strangers.close()
            proc.kill()
        report = json.loads(out.strip().splitlines()[-1])
        form = "reopening" if reopen else "trickling"
        assert report["connected"], f"{form}: the victim never reached its peer; its log: {err[-2000:]}"
        assert report["lost"] == 0, f"{form}: the victim lost its peer in {report['lost']} of {report['samples']}"


ERRORS = """
    import threading, time
    from vardimont._core import Node

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    class Loop:  # runs the actor at once: the message only marks the end
        def __init__(self):
            self.done = threading.Event()
        def call_soon_threadsafe(self, callback, *args):
            self.done.set()

    loop = Loop()
    node = Node("n@127.0.0.1:0", peer_timeout=5.0)
    node.start()
    node.register_actor("done", loop, print)
    print(node.local_id(), flush=True)
    base = rss()
    # The message for "done" comes behind every error on one connection: once
    # it is delivered, every error has been read and published.
    assert loop.done.wait(60)
    for _ in range(40):  # two seconds at most
        if rss() - base <= 200 * 2**20:
            break
        time.sleep(0.05)
    print(base, rss(), flush=True)
    node.stop()
"""


def test_an_error_of_megabytes_is_not_held_once_every_receiver_has_taken_it():
    # With no event handler, the events of 16 errors of 15 MB each are taken
    # by the node's own subscriber and then released, not held until newer
    # events overwrite their slots: memory returns near where it was.
    # Under AddressSanitizer (the sanitizer run of the suite) freed blocks
    # wait in a quarantine of 256 MB by default, still resident: the child's
    # is kept well below the bound, so that what it measures is what is held.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "quarantine_size_mb=16") if o)
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(ERRORS)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        node_id = proc.stdout.readline().strip()
        assert node_id, proc.stderr.read()

        class Target:
            def local_id(self):
                return node_id

        peer = RawPeer(Target(), "raw@127.0.0.1:1")
        detail = b'{"error":"' + b"e" * (15 * 2**20) + b'"}'
        for _ in range(16):
            peer.send(KIND_ERROR, payload=detail)
        peer.send(KIND_DATA, dst_actor="done", payload=b"null")
        out, err = proc.communicate(timeout=90)
        peer.close()
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-2000:]
    base, after = map(int, out.split())
    assert after - base <= 200 * 2**20, f"{(after - base) >> 20} MB still held after the errors"


class Child:
    """A script in a child process that answers each line on its stdin with
    one line of JSON on its stdout, after one first line of its own. Every
    wait for it is bounded; close() kills it."""

    def __init__(self, code, *args, env=None):
        full_env = dict(os.environ)
        for name in ("RUST_LOG", "NO_COLOR"):
            full_env.pop(name, None)
        full_env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, full_env.get("PYTHONPATH")) if p)
        full_env.update(env or {})
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], env=full_env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lines = []
        self._err = []
        self._cond = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines), daemon=True),
                       threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for pump in self._pumps:
            pump.start()

    def _pump(self, stream, into):
        for line in stream:
            with self._cond:
                into.append(line)
                self._cond.notify_all()

    def line(self, timeout=10.0):
        with self._cond:
            if not self._cond.wait_for(lambda: self._lines, timeout):
                raise AssertionError(f"the child said nothing for {timeout} s; its stderr: {self.stderr()[-2000:]}")
            return json.loads(self._lines.pop(0))

    def ask(self, command, timeout=10.0):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.line(timeout)

    def stderr(self):
        return "".join(self._err)

    def close(self):
        self.proc.kill()
        self.proc.wait(10)
        for pump in self._pumps:
            pump.join(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:  # stdin's last write found the child gone
                pass


def port_in(node_id):
    return int(node_id.rsplit(":", 1)[1])


RECEIVER = """
    import json, sys
    from vardimont._core import Node

    class Loop:  # runs each delivery at once, on the worker
        def call_soon_threadsafe(self, callback, *args):
            callback(*args)

    got = []
    node = Node(sys.argv[1], peer_timeout=0.5, heartbeat_interval=0.05)
    node.start()
    for i in range(8):  # room in their mailboxes for what a stall holds back
        node.register_actor(f"sink{i}", Loop(), lambda payload, meta: got.append(payload))
    print(json.dumps(node.local_id()), flush=True)
    for line in sys.stdin:
        print(json.dumps(sorted(got)), flush=True)
    node.stop()
"""


@pytest.mark.parametrize("receiver", ["a-recv", "z-recv"], ids=["receiver-key-smaller", "receiver-key-larger"])
def test_a_receiver_that_stalls_longer_than_its_read_timeout_loses_no_message(make_node, receiver):
    # The receiver's process is stopped for twice its read time-out, five
    # times, while its peer sends every 5 ms. The peer's read time-out ends
    # the connection, and the peer redials into the stopped receiver's listen
    # backlog, again and again; when the receiver runs again, it still holds
    # the old connection, refuses the newer ones at the tie-break or is
    # replaced by them. Every send that returned arrives, unless it got an
    # error reply; the others raised.
    child = Child(RECEIVER, f"{receiver}@127.0.0.1:0")
    try:
        receiver_id = child.line()
        # A short read time-out of its own: the sender redials several times
        # into the stopped receiver's backlog during each stall.
        sender = make_node("s-send", peer_timeout=0.2, heartbeat_interval=0.05, reconnect_interval=0.05,
                           reconnect_max_attempts=None)
        events = Recorder()
        sender.set_event_handler(ImmediateLoop(), events)
        sender.connect_peer(receiver_id)
        assert wait_until(lambda: sender.has_peer(receiver_id))
        returned = []
        stop = threading.Event()

        def stream():
            i = 0
            while not stop.is_set():
                i += 1
                try:
                    sender.send_data(receiver_id, f"sink{i % 8}", i, None, i)
                    returned.append(i)
                except ValueError as e:  # no connection at that moment
                    assert "send failed" in str(e), e
                time.sleep(0.005)

        streaming = threading.Thread(target=stream)
        streaming.start()
        try:
            assert wait_until(lambda: len(returned) >= 50)
            for _ in range(5):  # each stall gives the connections another order of events
                os.kill(child.proc.pid, signal.SIGSTOP)
                try:
                    time.sleep(1.0)  # the stall itself: twice the receiver's read time-out
                finally:
                    os.kill(child.proc.pid, signal.SIGCONT)
                resumed = len(returned)
                assert wait_until(lambda: len(returned) >= resumed + 100, 20), "the sender did not get through again"
        finally:
            stop.set()
            streaming.join(10)
        got = set()

        def missing():
            got.update(child.ask("report"))
            replied = {e["correlation_id"] for (e,) in events.calls if e["kind"] == "error"}
            return set(returned) - replied - got

        assert wait_until(lambda: not missing(), 10, 0.05), (
            f"{len(missing())} of {len(returned)} sends that returned were lost: {sorted(missing())[:20]}")
    finally:
        child.close()


WRONG_SECRET = """
    import json
    from vardimont._core import Node
    from support import FAST, wait_until

    class Loop:  # runs each event handler call at once, on the worker
        def call_soon_threadsafe(self, callback, *args):
            callback(*args)

    events = []
    a = Node("a@127.0.0.1:0", cluster_secret="ours", reconnect_max_attempts=3, **FAST)
    b = Node("b@127.0.0.1:0", cluster_secret="theirs", **FAST)
    c = Node("c@127.0.0.1:0", cluster_secret="ours", **FAST)
    for n in (a, b, c):
        n.start()
    a.set_event_handler(Loop(), events.append)
    a.connect_peer(b.local_id())
    gave_up = wait_until(lambda: any(e["kind"] == "reconnect_gave_up" for e in events), 30)
    # A connection that a makes afterwards is announced after everything that
    # came of b.
    a.connect_peer(c.local_id())
    wait_until(lambda: any(e["kind"] == "peer_connected" and e["peer"] == c.local_id() for e in events), 10)
    print(json.dumps({"b": b.local_id(), "c": c.local_id(), "gave_up": gave_up,
                      "events": [[e["kind"], e.get("peer")] for e in events]}), flush=True)
    for n in (a, b, c):
        n.stop()
"""


def test_a_peer_with_another_secret_is_given_up_and_the_dialler_says_why():
    # The peer refuses every Handshake and closes: each such connection counts
    # as a failed attempt, so with reconnect_max_attempts=3 the dialler reports
    # four connections (the first dial and three attempts), then gives up, and
    # says on its standard error that the peer closed before sending anything.
    from conftest import run_script

    done = run_script(WRONG_SECRET, env={"RUST_LOG": "warn", "NO_COLOR": "1"}, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["gave_up"], f"never gave up: {report['events'][-10:]}"
    of_b = [kind for kind, peer in report["events"] if peer == report["b"]]
    assert of_b.count("peer_connected") == 4, of_b
    assert of_b.count("reconnect_gave_up") == 1, of_b
    assert of_b.index("reconnect_gave_up") > max(i for i, k in enumerate(of_b) if k == "peer_connected"), of_b
    assert report["events"][-1] == ["peer_connected", report["c"]], report["events"][-5:]
    warned = [line for line in done.stderr.splitlines()
              if " WARN _core::transport: peer closed the connection before sending anything " in line]
    assert len(warned) == 4, done.stderr[-3000:]
    for line in warned:
        assert f"peer={report['b']} reason=" in line, line
        assert line.endswith(("reason=end of stream", "reason=Connection reset by peer")), line


BOUNDED = """
    import json, resource, sys
    from vardimont._core import Node
    from support import wait_until

    limit, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit, hard), hard))
    nodes = [Node(f"n{i}@127.0.0.1:0", peer_timeout=30.0, heartbeat_interval=1.0) for i in range(count)]
    for n in nodes:
        n.start()
    print(json.dumps([n.local_id() for n in nodes]), flush=True)
    for line in sys.stdin:
        what, *args = line.split()
        if what == "has":
            answer = nodes[int(args[0])].has_peer(args[1])
        elif what == "count":
            answer = nodes[int(args[0])].peer_count()
        else:  # "dial PEER": every node dials PEER
            for n in nodes:
                n.connect_peer(args[0])
            answer = wait_until(lambda: all(n.has_peer(args[0]) for n in nodes), 5)
        print(json.dumps(answer), flush=True)
"""


class Stranger:
    """A connection that begins a Handshake from `src` and sends the rest only
    when told to."""

    def __init__(self, port, src):
        self.frame = wire_frame(KIND_HANDSHAKE, 1, src)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(self.frame[:6])

    def finish(self):
        """Sends the rest of the Handshake. A node that closed the connection at
        once, beyond the bound, may have reset it already: closed_at_once()
        then says so."""
        try:
            self.sock.sendall(self.frame[6:])
        except (ConnectionResetError, BrokenPipeError):
            pass

    def closed_at_once(self, timeout=5.0):
        """Whether the node closes it within `timeout` (end of stream or reset)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def held(self):
        """Whether the node holds it open now."""
        self.sock.setblocking(False)
        try:
            self.sock.recv(1)
            return False
        except BlockingIOError:
            return True
        except OSError:
            return False


@pytest.mark.parametrize("limit, nodes", [(64, 1), (64, 2), (1024, 1)],
                         ids=["half-the-descriptors", "two-nodes-share-it", "at-most-256"])
def test_connections_awaiting_their_handshake_are_bounded_in_the_whole_process(make_node, limit, nodes):
    # At most min(256, half the descriptor limit) connections of the whole
    # process await their Handshake; one more is closed at once, to whichever
    # node it comes; a Handshake gives the slot back; the nodes keep
    # descriptors for their own dials.
    bound = min(256, limit // 2)
    child = Child(BOUNDED, str(limit), str(nodes))
    strangers = []
    try:
        ports = [port_in(i) for i in child.line()]
        shares = [bound // nodes] * nodes
        shares[-1] += bound - sum(shares)
        for i, port in enumerate(ports):
            strangers += [Stranger(port, f"s{len(strangers) + k}@127.0.0.1:1") for k in range(shares[i])]
            if i < nodes - 1:
                # The node has accepted every stranger before this one once it
                # is registered (the accept loop takes them in order).
                strangers.append(Stranger(port, f"marker{i}@127.0.0.1:1"))
                strangers[-1].finish()
                assert wait_until(lambda: child.ask(f"has {i} marker{i}@127.0.0.1:1"))
        held = list(strangers)
        for port in reversed(ports):  # the last node's strangers came last
            strangers.append(Stranger(port, "late@127.0.0.1:1"))
            assert strangers[-1].closed_at_once(), "a stranger past the bound was held"
        assert all(s.held() for s in held), "a stranger within the bound was closed"

        # Handshakes give their slots back: as many new strangers are held.
        done = 4
        for s in held[:done]:
            s.finish()
        expected = done + (1 if nodes > 1 else 0)
        assert wait_until(lambda: child.ask("count 0") == expected)
        again = [Stranger(ports[0], f"again{k}@127.0.0.1:1") for k in range(done)]
        strangers += again
        strangers.append(Stranger(ports[0], "late@127.0.0.1:1"))
        assert strangers[-1].closed_at_once(), "a stranger past the bound was held"
        assert all(s.held() for s in again), "a Handshake did not give its slot back"
        outside = make_node("outside")
        assert child.ask(f"dial {outside.local_id()}"), f"a node could not dial out: {child.stderr()[-2000:]}"
    finally:
        for s in strangers:
            s.sock.close()
        child.close()


HUB = """
    import json, resource, sys
    from vardimont._core import Node

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    node = Node("hub@127.0.0.1:0", peer_timeout=60.0, heartbeat_interval=10.0)
    node.start()
    print(json.dumps(node.local_id()), flush=True)
    for line in sys.stdin:
        print(json.dumps(node.has_peer(line.strip())), flush=True)
"""


def resident(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("announced", [FIRST_FRAME_LIMIT, 65_536])
def test_strangers_hold_little_memory_whatever_the_descriptor_limit(announced):
    # 3,000 strangers each announce a first frame and send all of it but its
    # last byte, at a node whose descriptor limit would let them all in: the
    # node holds 32 MiB at most for them.
    count = 3000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < count + 200:
        pytest.skip(f"needs {count + 200} descriptors; the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 200), hard))
    # Under AddressSanitizer (the sanitizer run of the suite) freed blocks wait
    # in a quarantine, still resident: a small one, so that what is measured is
    # what the node holds.
    child = Child(HUB, env={"ASAN_OPTIONS": ":".join(
        o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16") if o)})
    socks = []
    try:
        port = port_in(child.line())
        before = resident(child.proc.pid)
        begun = struct.pack("<I", announced) + b"\0" * (announced - 1)
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setblocking(False)
            try:
                s.send(begun)
            except OSError:  # closed by the node already, or its buffers are full
                pass
            socks.append(s)
        # A connection after them all that completes its Handshake: once it is
        # registered, or closed at once beyond the bound, the node has
        # accepted every stranger before it.
        marker = Stranger(port, "marker@127.0.0.1:1")
        socks.append(marker.sock)
        marker.finish()
        assert wait_until(lambda: marker.closed_at_once(0.01) or child.ask("marker@127.0.0.1:1"), 30)
        # What the node holds settles once it has read what came: the largest
        # of the readings until five in a row agree.
        readings = [resident(child.proc.pid)]
        wait_until(lambda: readings.append(resident(child.proc.pid)) or len(set(readings[-5:])) == 1
                   and len(readings) >= 5, 5, 0.05)
        held = max(readings) - before
        assert held <= 32 * 2**20, f"{count} strangers hold {held >> 20} MiB"
    finally:
        for s in socks:
            s.close()
        child.close()
