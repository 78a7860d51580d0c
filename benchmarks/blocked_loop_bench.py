"""Memory while an actor's loop is blocked under a flood.

Each run is a pair of fresh child processes on 127.0.0.1. The receiver starts
a node with one actor on an asyncio loop (the stdlib's or uvloop) running on
its main thread; the sender dials it and sends 1,000-byte messages to the
actor without pause (send_data, errors ignored) until it is stopped. The
actor's first call blocks its loop for --block seconds (time.sleep), as a
slow callback would. The receiver reports:

  growth     its resident memory at the end of the block (and the peak seen
             while it lasts, sampled every 50 ms) less its memory as the block
             began, in MiB
  after      its memory --drain seconds after the block, less the same base
  delivered  the callbacks that ran in those --drain seconds

The builds and loops run interleaved, round after round; each figure is given
as min / median / max over the rounds.

Usage: python3 benchmarks/blocked_loop_bench.py [--quick] [--rounds N] [--block S] [--drain S]
           [--loop asyncio uvloop] [--vardimont-path A --vardimont-path B]
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_support as bs  # noqa: E402

PAYLOAD = "x" * 998  # 1,000 bytes of JSON


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def receiver(loop_name, block, drain):
    import asyncio
    from vardimont import Node

    node = Node("r@127.0.0.1:0", peer_timeout=30.0)
    node.start()
    state = {"base": 0, "peak": 0, "end": 0, "delivered": 0, "blocked": False}

    def sample(stop):
        while not stop.wait(0.05):
            state["peak"] = max(state["peak"], rss())

    def actor(payload, meta):
        if state["blocked"]:
            state["delivered"] += 1
            return
        state["blocked"] = True
        state["base"] = state["peak"] = rss()
        stop = threading.Event()
        sampler = threading.Thread(target=sample, args=(stop,))
        sampler.start()
        time.sleep(block)
        stop.set()
        sampler.join()
        state["end"] = rss()
        state["peak"] = max(state["peak"], state["end"])
        state["delivered"] = 0

    async def main():
        node.register_actor("sink", asyncio.get_running_loop(), actor)
        print(node.local_id(), flush=True)
        while not state["end"]:
            await asyncio.sleep(0.01)
        await asyncio.sleep(drain)

    bs.run_loop(main(), loop_name)
    mib = 2**20
    print(json.dumps({"growth": (state["end"] - state["base"]) / mib, "peak": (state["peak"] - state["base"]) / mib,
                      "after": (rss() - state["base"]) / mib, "delivered": state["delivered"]}), flush=True)
    node.stop()


def sender(target):
    from vardimont import Node

    node = Node("s@127.0.0.1:0", peer_timeout=30.0)
    node.start()
    node.connect_peer(target)
    while not node.has_peer(target):
        time.sleep(0.01)
    print("flooding", flush=True)
    while True:
        try:
            node.send_data(target, "sink", PAYLOAD, None, None)
        except (ValueError, RuntimeError):
            time.sleep(0.001)


def run_pair(path, loop_name, block, drain):
    env = bs.child_env(path)
    me = os.path.abspath(__file__)
    recv = subprocess.Popen([sys.executable, me, "--child-receiver", loop_name, str(block), str(drain)], env=env,
                            stdout=subprocess.PIPE, text=True)
    send = None
    try:
        target = recv.stdout.readline().strip()
        send = subprocess.Popen([sys.executable, me, "--child-sender", target], env=env, stdout=subprocess.PIPE,
                                text=True)
        send.stdout.readline()
        out, _ = recv.communicate(timeout=block + drain + 60)
        return json.loads(out.strip().splitlines()[-1])
    finally:
        for p in (send, recv):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child-receiver":
        receiver(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child-sender":
        sender(sys.argv[2])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="2 rounds, a 2 s block")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--block", type=float, default=None, help="seconds the loop is blocked (default 5)")
    ap.add_argument("--drain", type=float, default=2.0, help="seconds the loop runs after the block")
    ap.add_argument("--loop", nargs="+", default=["asyncio", "uvloop"], choices=["asyncio", "uvloop"])
    ap.add_argument("--vardimont-path", action="append", default=[])
    args = ap.parse_args()
    rounds = args.rounds or (2 if args.quick else 3)
    block = args.block or (2.0 if args.quick else 5.0)
    builds = bs.build_labels(args.vardimont_path)
    contestants = [(label, path, loop) for loop in args.loop for label, path in builds]
    results = {(label, loop): [] for label, _, loop in contestants}
    for r in range(rounds):
        shift = r % len(contestants)
        for label, path, loop in contestants[shift:] + contestants[:shift]:
            results[(label, loop)].append(run_pair(path, loop, block, args.drain))
    print(f"blocked for {block:g} s, {rounds} rounds; min / median / max")
    columns = (("growth", "growth MiB", 6), ("peak", "peak MiB", 6), ("after", "after MiB", 6),
               ("delivered", "delivered", 9))
    print(f"{'':<24}" + "".join(f"{title:>{3 * width + 8}}" for _, title, width in columns))
    for (label, loop), runs in results.items():
        cols = "".join(f"{bs.fmt_spread([run[k] for run in runs], width=width):>{3 * width + 8}}"
                       for k, _, width in columns)
        print(f"{label + ' ' + loop:<24}{cols}")


if __name__ == "__main__":
    main()
