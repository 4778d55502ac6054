"""Images to many monitors: a 1024 x 1024 UInt16 NTNDArray posted as fast as
the server can post to 10 monitoring clients, a kelvane server against a
native PVXS server doing the same (kelvane-native-image-server).

Each server runs in a process of its own and posts from one thread, at the
lowest priority, while clients are connected; the clients are 10 native
PVXS monitors (kelvane-native-monitor, each a process), which count the
images they receive for SECONDS seconds from their first one.  Servers:

  native          PVXS: each post shares one pixel buffer (no copy)
  kelvane shared  a Python thread posts cloneEmpty() of the PV's type,
                  assigned from one prepared image (Value.assign shares the
                  pixel buffer: no copy) and a uniqueId; auto_timestamp
                  stamps each post
  kelvane fresh   the same, with the pixels set from a Python buffer on
                  every post (one 2 MB copy each), as a program handing
                  over new camera frames does

The three run in turn, round after round, in an order that rotates from
round to round; each round's kelvane/native ratio of images per second
(summed over the clients) is kept, and the median and range of those ratios
are printed with the load average (/proc/loadavg) after every round.
Every figure is a whole-process one: nothing is subtracted (a server's CPU
seconds are those of its whole life, start-up included).

    .venv/bin/python bench/bench_ndarray.py [SECONDS] [ROUNDS] [CLIENTS]
"""
import os
import selectors
import statistics
import subprocess
import sys
import textwrap

from common import ROOT, loadavg_line, loopback_env, native

# Loopback only, on ports of this run's own (the test suite's settings).
os.environ.update(loopback_env())

WIDTH = HEIGHT = 1024
PREFIX = "bench:img"
READY_TIMEOUT = 60.0

KELVANE_SERVER = textwrap.dedent("""
    import array, os, sys, threading, time
    from kelvane.nt import NTNDArray, set_dimension
    from kelvane.server import Server, SharedPV

    mode, name, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    pixels = array.array("H", (i & 0xFFFF for i in range(width * height)))
    kind = NTNDArray().build()
    image = kind.create()
    image["value->ushortValue"] = pixels
    set_dimension(image, [width, height])
    image.assign({"compressedSize": 2 * len(pixels), "uncompressedSize": 2 * len(pixels)})
    pv = SharedPV.readonly(kind, image)
    pv.auto_timestamp = True
    proto = pv.fetch()
    active, quit, posted = threading.Event(), threading.Event(), [0]
    pv.onFirstConnect(lambda pv: active.set())
    pv.onLastDisconnect(lambda pv: active.clear())

    def post_shared(counter):
        update = proto.cloneEmpty()
        update.assign(image)                      # shares the pixel buffer
        update["uniqueId"] = counter
        pv.post(update)

    def post_fresh(counter):
        update = proto.cloneEmpty()
        update["value->ushortValue"] = pixels     # a new 2 MB buffer
        set_dimension(update, [width, height])
        update["uniqueId"] = counter
        pv.post(update)

    post = post_shared if mode == "shared" else post_fresh

    def poster():
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), 19)
        counter = 0
        while not quit.is_set():
            if not active.wait(0.1):
                continue
            while active.is_set() and not quit.is_set():
                counter += 1
                post(counter)
                posted[0] += 1

    thread = threading.Thread(target=poster)
    thread.start()
    server = Server({name: pv}).start()
    print("READY", server.config().tcp_port, flush=True)
    sys.stdin.read()
    quit.set()
    thread.join()
    server.stop()
    print("POSTED", posted[0], "CPU", time.process_time(), flush=True)
""")


def start_server(kind):
    env = dict(os.environ, NATIVE_IMAGE_WIDTH=str(WIDTH), NATIVE_IMAGE_HEIGHT=str(HEIGHT))
    if kind == "native":
        cmd = [native("kelvane-native-image-server"), PREFIX]
    else:
        cmd = [sys.executable, "-c", KELVANE_SERVER, kind.split()[1], f"{PREFIX}:image", str(WIDTH), str(HEIGHT)]
    # stderr kept apart: PVXS logs each client that goes away at the end of a run
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=ROOT)
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        line = proc.stdout.readline() if sel.select(READY_TIMEOUT) else ""
    if not line.startswith("READY"):
        proc.kill()
        sys.exit(f"{kind} server did not start: {line!r}")
    return proc


def measure(kind, seconds, clients):
    """Images/s summed over the clients, per-client rates, and the server's
    posts and CPU seconds."""
    server = start_server(kind)
    try:
        monitors = [subprocess.Popen([native("kelvane-native-monitor"), "rate", f"{PREFIX}:image", str(seconds)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(clients)]
        rates = []
        for monitor in monitors:
            out, err = monitor.communicate(timeout=seconds + READY_TIMEOUT)
            line = next((l for l in out.splitlines() if l.startswith("RATE ")), None)
            if monitor.returncode != 0 or line is None:
                sys.exit(f"monitor failed: {out}{err}")
            rates.append(float(line.split()[1]))
    finally:
        out, err = server.communicate("", timeout=READY_TIMEOUT)  # closing its stdin stops it
    tail = out.split()
    if "POSTED" not in tail:
        sys.exit(f"{kind} server failed: {out}{err}")
    posted, cpu = int(tail[tail.index("POSTED") + 1]), float(tail[tail.index("CPU") + 1])
    return sum(rates), rates, posted, cpu


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    import kelvane
    print(f"# NTNDArray {WIDTH}x{HEIGHT} UInt16 to {clients} monitors, {seconds:g} s per run, {rounds} rounds")
    print(f"# {kelvane.pvxs_version()}, Python {sys.version.split()[0]}, {os.cpu_count()} cores; "
          f"load {loadavg_line()}")
    kinds = ["native", "kelvane shared", "kelvane fresh"]
    totals = {kind: [] for kind in kinds}
    for r in range(rounds):
        row = {}
        for kind in kinds[r % 3:] + kinds[:r % 3]:
            total, rates, posted, cpu = measure(kind, seconds, clients)
            totals[kind].append(total)
            row[kind] = (f"{kind} {total:6.1f} img/s (per client {min(rates):.1f}..{max(rates):.1f}; "
                         f"server posted {posted}, CPU {cpu:.1f} s)")
        print(f"round {r + 1}: " + "; ".join(row[k] for k in kinds) + f"; load {loadavg_line()}", flush=True)
    for kind in kinds:
        values = totals[kind]
        print(f"{kind:15s} images/s over {clients} clients: median {statistics.median(values):.1f} "
              f"(range {min(values):.1f} .. {max(values):.1f})")
    for kind in kinds[1:]:
        ratios = [k / n for k, n in zip(totals[kind], totals["native"])]
        print(f"{kind} / native: median {statistics.median(ratios):.2f} "
              f"(range {min(ratios):.2f} .. {max(ratios):.2f}) over {rounds} rounds")


if __name__ == "__main__":
    main()
