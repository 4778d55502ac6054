"""Soak: many loops, contexts, monitors and one-shot operations churning for
a bounded time, watching memory, file descriptors, progress and order.

    .venv/bin/python bench/soak.py [SECONDS] [--no-cancel]
                                    (default 600 s; not part of CI)

Three event loops, each on its own thread, each with a context of its own
(replaced every REPLACE_EVERY seconds, closed with operations in flight)
and one context shared by all three.  Against a native PVXS server process
and an in-process kelvane server, each loop keeps:

  - monitors of counters, read for a while, then cancelled or just dropped;
    every update must be larger than the one before (order violations,
    counted per server: PVXS's own SharedPV squashes a post into a slow
    subscriber's last queued entry in place, an entry its other subscribers
    share, so they may see a value twice or an older one after a newer;
    only the kelvane server's count fails the run);
  - gets, puts and RPCs, some given a random timeout, some cancelled at a
    random moment;
  - one observer monitor per server on the shared context, which must
    never see a Disconnected (a protocol reset would show there).

With --no-cancel no one-shot operation is cancelled or timed out.  That
tells our memory from PVXS's: a PVXS client cancelling an operation whose
creation the server has not answered yet forgets it without telling the
server (no DESTROY_REQUEST), so the server side keeps that operation until
the connection closes; the in-process server of this soak holds those of
the shared context, whose connection lasts the whole run.

Every minute it prints RSS, open file descriptors, operations per second
and errors by type; a watchdog fails the run when nothing completes for
WATCHDOG seconds.  PVXS's own error lines (stderr) are counted, "invalid
MONITOR" (a connection reset) apart.
"""
import asyncio
import collections
import faulthandler
import gc
import os
import random
import sys
import tempfile
import threading
import time

from common import header, loopback_env

# This process, its native server and its clients: loopback only, ports of their own.
os.environ.update(loopback_env())

from kelvane.client import Context, Disconnected, Finished, RemoteError  # noqa: E402
from kelvane.data import TypeCodeEnum as T  # noqa: E402
from kelvane.data import Value  # noqa: E402
from kelvane.nt import NTScalar  # noqa: E402
from kelvane.server import Server, SharedPV  # noqa: E402
from support import NativeServer  # noqa: E402

LOOPS = 3
REPLACE_EVERY = 15.0
WATCHDOG = 30.0
MONITORS_PER_LOOP = 6
ONE_SHOTS_PER_LOOP = 12
NO_CANCEL = "--no-cancel" in sys.argv[1:]


class Tally:
    """Counters shared by every loop, under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ops = 0
        self.updates = 0
        self.errors = collections.Counter()
        self.order_violations = collections.Counter()  # by server
        self.observer_disconnects = 0

    def op(self, outcome=None):
        with self.lock:
            self.ops += 1
            if outcome is not None:
                self.errors[outcome] += 1

    def update(self, n=1):
        with self.lock:
            self.updates += n


def server_of(name):
    return "kelvane" if name.startswith("soak:") else "native"


def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class InProcessServer:
    """A counter posted from a thread, a writable double and an RPC echo."""

    def __init__(self):
        self.proto = NTScalar(T.Int64).create()
        self.counter = SharedPV()
        self.counter.open(self.proto)
        self.setpoint = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 0.0})

        def on_put(pv, op, value):
            pv.post(value)
            op.reply()

        self.setpoint.onPut(on_put)
        self.echo = SharedPV()
        self.echo.onRPC(lambda pv, op, value: op.reply(value))
        self.server = Server({"soak:counter": self.counter, "soak:setpoint": self.setpoint,
                              "soak:rpc": self.echo})
        self.server.start()
        self.running = True
        self.thread = threading.Thread(target=self._post, daemon=True)
        self.thread.start()

    def _post(self):
        n = 0
        while self.running:
            n += 1
            update = self.proto.cloneEmpty()
            update.value = n
            self.counter.post(update)
            time.sleep(0.001)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.server.stop()


async def follow(ctx, name, tally, budget):
    """Read up to `budget` items of a counter monitor; count order faults."""
    sub = ctx.monitor(name)
    last = None
    for _ in range(budget):
        try:
            item = await asyncio.wait_for(sub.pop(), 5)
        except TimeoutError:
            tally.op("monitor timeout")
            break
        except StopAsyncIteration:
            break  # its context was closed
        if isinstance(item, Value):
            n = item.value.as_int()
            if last is not None and n <= last:
                with tally.lock:
                    tally.order_violations[server_of(name)] += 1
            last = n
            tally.update()
        else:
            tally.op(type(item).__name__)
    if random.random() < 0.5:
        sub.cancel()
    tally.op()
    # otherwise dropped here, with whatever it still holds


async def one_shot(ctx, names, tally):
    kind = random.choice(("get", "put", "rpc"))
    if kind == "get":
        future = ctx.get(random.choice((names["counter"], names["setpoint"])))
    elif kind == "put":
        future = ctx.put(names["setpoint"], {"value": random.random()})
    else:
        future = ctx.rpc(names["rpc"], a=random.randint(0, 9))
    fate = 1.0 if NO_CANCEL else random.random()
    try:
        if fate < 0.15:
            await asyncio.sleep(random.random() * 0.005)
            future.cancel()
            await asyncio.sleep(0)
            tally.op("cancelled")
            return
        timeout = random.choice((0.001, 0.01, 1.0, 5.0)) if fate < 0.4 else 5.0
        await asyncio.wait_for(future, timeout)
        tally.op()
    except TimeoutError:
        tally.op("timeout")
    except (Disconnected, RemoteError, RuntimeError) as err:
        tally.op(type(err).__name__)


async def observe(ctx, name, tally, stop):
    sub = ctx.monitor(name)
    while not stop.is_set():
        try:
            item = await asyncio.wait_for(sub.pop(), 1)
        except TimeoutError:
            continue
        except StopAsyncIteration:
            return
        if isinstance(item, Disconnected) and not isinstance(item, Finished):
            with tally.lock:
                tally.observer_disconnects += 1
    sub.cancel()


def run_loop(index, shared, servers, tally, stop):
    async def main():
        ctx = Context()
        replaced = time.monotonic()
        tasks = set()
        if index == 0:
            for names in servers:
                tasks.add(asyncio.create_task(observe(shared, names["counter"], tally, stop)))
        while not stop.is_set():
            if time.monotonic() - replaced > REPLACE_EVERY:
                ctx.close()  # with operations in flight
                ctx = Context()
                replaced = time.monotonic()
            tasks = {t for t in tasks if not t.done()}
            monitors = sum(1 for t in tasks if t.get_name() == "monitor")
            while monitors < MONITORS_PER_LOOP:
                which = random.choice((ctx, shared))
                names = random.choice(servers)
                tasks.add(asyncio.create_task(follow(which, names["counter"], tally, random.randint(1, 50)),
                                              name="monitor"))
                monitors += 1
            while len(tasks) < MONITORS_PER_LOOP + ONE_SHOTS_PER_LOOP + (len(servers) if index == 0 else 0):
                which = random.choice((ctx, shared))
                tasks.add(asyncio.create_task(one_shot(which, random.choice(servers), tally), name="one-shot"))
            await asyncio.sleep(0.005)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        ctx.close()

    asyncio.run(main())


def main():
    numbers = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
    seconds = float(numbers[0]) if numbers else 600.0
    header(f"soak, {seconds:.0f} s, {LOOPS} loops{', nothing cancelled' if NO_CANCEL else ''}")
    faulthandler.enable()

    # PVXS writes its error lines to stderr: keep them to count them.
    log = tempfile.TemporaryFile(mode="w+b")
    saved_stderr = os.dup(2)
    os.dup2(log.fileno(), 2)

    native = NativeServer("SOAKN", env={"NATIVE_COUNTER_N": "1000000000", "NATIVE_COUNTER_MS": "1"})
    local = InProcessServer()
    servers = [
        {"counter": native.name("counter"), "setpoint": native.name("double"), "rpc": native.name("rpc")},
        {"counter": "soak:counter", "setpoint": "soak:setpoint", "rpc": "soak:rpc"},
    ]
    tally = Tally()
    stop = threading.Event()
    shared_ready = threading.Event()
    shared = {}

    def shared_owner():
        # The shared context belongs to no loop; it is made and closed here.
        shared["ctx"] = Context()
        shared_ready.set()
        stop.wait()

    owner = threading.Thread(target=shared_owner)
    owner.start()
    shared_ready.wait()
    threads = [threading.Thread(target=run_loop, args=(i, shared["ctx"], servers, tally, stop))
               for i in range(LOOPS)]
    for thread in threads:
        thread.start()

    def say(text):
        os.write(saved_stderr, (text + "\n").encode())

    start = time.monotonic()
    minute_marks = []
    last_ops, last_progress = 0, start
    next_report = start + 60
    failed = False
    while time.monotonic() - start < seconds:
        time.sleep(1)
        now = time.monotonic()
        with tally.lock:
            ops = tally.ops + tally.updates
        if ops != last_ops:
            last_ops, last_progress = ops, now
        elif now - last_progress > WATCHDOG:
            say(f"WATCHDOG: nothing completed for {WATCHDOG:.0f} s")
            faulthandler.dump_traceback(file=sys.stdout)
            failed = True
            break
        if now >= next_report or now - start >= seconds:
            gc.collect()
            with tally.lock:
                snapshot = (tally.ops, tally.updates, dict(tally.errors), dict(tally.order_violations),
                            tally.observer_disconnects)
            minute = len(minute_marks) + 1
            minute_marks.append((minute, resident_mb(), open_fds(), snapshot, now))
            prev = minute_marks[-2][3] if len(minute_marks) > 1 else (0, 0)
            since = minute_marks[-2][4] if len(minute_marks) > 1 else start
            rate = (snapshot[0] - prev[0] + snapshot[1] - prev[1]) / max(now - since, 1e-9)
            say(f"minute {minute:2d}: RSS {minute_marks[-1][1]:7.1f} MB, fds {minute_marks[-1][2]:4d}, "
                f"{rate:8.0f} ops+updates/s, errors {snapshot[2]}, order violations {snapshot[3]}, "
                f"observer disconnects {snapshot[4]}")
            next_report += 60

    stop.set()
    for thread in threads:
        thread.join(30)
    owner.join(30)
    shared["ctx"].close()
    local.close()
    native.close()

    os.dup2(saved_stderr, 2)
    log.seek(0)
    lines = log.read().decode(errors="replace").splitlines()
    resets = sum("invalid MONITOR" in line for line in lines)
    others = collections.Counter(line.split(" ", 3)[2] if line.count(" ") >= 3 else line for line in lines
                                 if "invalid MONITOR" not in line)
    print(f"# PVXS stderr: {resets} protocol resets (invalid MONITOR), other lines by logger: {dict(others)}")
    for line in [line for line in lines if "invalid MONITOR" not in line][:5]:
        print(f"#   {line[:200]}")
    if len(minute_marks) >= 3:
        rss2, rss_end = minute_marks[1][1], minute_marks[-1][1]
        print(f"# RSS minute 2 -> {minute_marks[-1][0]}: {rss2:.1f} -> {rss_end:.1f} MB "
              f"({(rss_end - rss2) / rss2 * 100:+.2f}%); fds {[m[2] for m in minute_marks]}")
    final = minute_marks[-1][3] if minute_marks else None
    if final:
        print(f"# total: {final[0]} operations, {final[1]} updates, errors {final[2]}, "
              f"order violations {final[3]}, observer disconnects {final[4]}")
    load = open("/proc/loadavg").read().split()[:3]
    print(f"# load average {' '.join(load)}")
    sys.exit(1 if failed or (final and final[3].get("kelvane")) or resets else 0)


if __name__ == "__main__":
    main()
