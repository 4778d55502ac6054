"""The kelvane side of the benchmarks: one measure per process, run by the
interpreter under test (the benchmark scripts start it; see common.py).

    PYTHON kelvane_side.py info
    PYTHON kelvane_side.py gets NAME INFLIGHT SECONDS WARMUP [tasks|callbacks]
    PYTHON kelvane_side.py monitor NAME SECONDS WARMUP count|view
    PYTHON kelvane_side.py rss PREFIX COUNT
    PYTHON kelvane_side.py bare-rss
    PYTHON kelvane_side.py serve PLAIN_NAME HANDLED_NAME

gets     keeps INFLIGHT `await ctx.get(NAME)` in flight, as a user writes it:
         INFLIGHT tasks, each awaiting one get after the other (INFLIGHT = 1:
         sequential gets).  "callbacks" chains each next get from the done
         callback of the last one instead, without tasks: the cost of the
         tasks can be read off against it.
monitor  consumes one subscription with `async for`: "count" does nothing
         but count the updates, "view" reads each one's value field with
         as_view() and adds up its bytes.
rss      subscribes to PREFIX:pv0 .. PREFIX:pv<COUNT-1>, takes the first
         update of each, prints the process's VmRSS (COUNT = 0: a process
         holding an idle Context).
bare-rss the VmRSS of this interpreter with asyncio imported and a loop
         running, without kelvane: what Python itself costs.
serve    serves PLAIN_NAME (a SharedPV without handler: PVXS stores and posts
         each put) and HANDLED_NAME (the same with a Python onPut handler
         that posts the value and replies) from an asyncio program, until its
         standard input closes.

Output as for the native peers: "WINDOW start", "WINDOW end", then
"RESULT ops=N secs=S cpu=C vcsw=V ivcsw=I ..." (CPU time and context
switches of the whole process over the window), or "RSS <kB>", or
"READY"; failures print "ERROR <message>" and exit with 1.  The loopback
settings come from the environment the benchmark gives.
"""
import asyncio
import os
import resource
import sys
import time


def say(*words):
    print(*words, flush=True)


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class Window:
    """The measuring window, moved on by the measured code itself at each
    completed operation (so it needs no timer task, which a busy consumer
    might delay): WARMUP seconds after start() it opens, SECONDS later it
    closes."""

    def __init__(self, seconds, warmup):
        self.seconds, self.warmup = seconds, warmup
        self.ops = self.nbytes = 0
        self.phase = 0  # 0 warm-up, 1 open, 2 closed
        self.edge = float("inf")
        self.samples = []
        self.sample_next = False  # a consumer may note the next update's counter
        self.counters = []
        self.closed = None

    def start(self):
        self.edge = time.perf_counter() + self.warmup
        self.closed = asyncio.get_running_loop().create_future()

    def tick(self, nbytes=0):
        self.ops += 1
        self.nbytes += nbytes
        if time.perf_counter() >= self.edge:
            self._advance()

    def _advance(self):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        self.samples.append((time.perf_counter(), time.process_time(), self.ops, self.nbytes,
                             usage.ru_nvcsw, usage.ru_nivcsw))
        self.sample_next = True
        if self.phase == 0:
            self.phase = 1
            self.edge = time.perf_counter() + self.seconds
            say("WINDOW start")
        else:
            self.phase = 2
            self.edge = float("inf")
            say("WINDOW end")
            if not self.closed.done():
                self.closed.set_result(None)

    def result(self, **more):
        (t0, c0, n0, b0, v0, i0), (t1, c1, n1, b1, v1, i1) = self.samples
        fields = dict(ops=n1 - n0, bytes=b1 - b0, secs=t1 - t0, cpu=c1 - c0, vcsw=v1 - v0,
                      ivcsw=i1 - i0, **more)
        return "RESULT " + " ".join(f"{k}={v}" for k, v in fields.items())


async def gets(name, inflight, seconds, warmup, style="tasks"):
    from kelvane.client import Context

    ctx = Context()
    try:
        await asyncio.wait_for(ctx.get(name), 20)  # connects the channel
        window = Window(seconds, warmup)
        window.start()
        if style == "tasks":
            async def worker():
                while window.phase < 2:
                    await ctx.get(name)
                    window.tick()

            await asyncio.wait_for(asyncio.gather(*(worker() for _ in range(inflight))),
                                   warmup + seconds + 60)
        else:
            loop = asyncio.get_running_loop()
            drained = loop.create_future()
            running = inflight

            def done(future):
                nonlocal running
                if future.cancelled() or future.exception() is not None:
                    if not drained.done():
                        drained.set_exception(future.exception() or asyncio.CancelledError())
                    return
                window.tick()
                if window.phase < 2:
                    ctx.get(name).add_done_callback(done)
                else:
                    running -= 1
                    if running == 0 and not drained.done():
                        drained.set_result(None)

            for _ in range(inflight):
                ctx.get(name).add_done_callback(done)
            await asyncio.wait_for(drained, warmup + seconds + 60)
        say(window.result())
    finally:
        ctx.close()


async def monitor(name, seconds, warmup, mode):
    from kelvane.client import Context
    from kelvane.data import Value

    ctx = Context()
    try:
        sub = ctx.monitor(name)
        first = await asyncio.wait_for(sub.pop(), 60)
        if not isinstance(first, Value):
            raise RuntimeError(f"{name}: {first!r}")
        # the counter a bench server puts into each update
        counter = ((lambda u: u.timeStamp.userTag.as_int()) if mode == "view"
                   else (lambda u: u.value.as_int()))
        window = Window(seconds, warmup)
        window.start()
        async with asyncio.timeout(warmup + seconds + 60):
            async for update in sub:
                if not isinstance(update, Value):
                    raise RuntimeError(f"{name}: {update!r}")
                if mode == "view":
                    window.tick(update.value.as_view().nbytes)
                else:
                    window.tick()
                if window.sample_next:
                    window.sample_next = False
                    window.counters.append(counter(update))
                if window.phase == 2:
                    break
        sub.cancel()
        # the counters of the updates at the two edges: how far the server
        # got meanwhile
        span = window.counters[1] - window.counters[0]
        say(window.result(span=span))
    finally:
        ctx.close()


async def hold(prefix, count):
    from kelvane.client import Context
    from kelvane.data import Value

    ctx = Context()
    subs = [ctx.monitor(f"{prefix}:pv{i}") for i in range(count)]
    # The first update of each, taken one after the other (no task per
    # subscription): the subscriptions are all running meanwhile.
    async with asyncio.timeout(120):
        for sub in subs:
            if not isinstance(item := await sub.pop(), Value):
                raise RuntimeError(f"{sub.name()}: {item!r}")
    item = None  # the native consumer keeps no update either
    say(f"RSS {resident_kb()}")
    for sub in subs:
        sub.cancel()
    ctx.close()


async def bare():
    await asyncio.sleep(0)
    say(f"RSS {resident_kb()}")


async def serve(plain_name, handled_name):
    from kelvane.data import TypeCodeEnum
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV

    nt = NTScalar(TypeCodeEnum.Float64).build()
    plain = SharedPV(nt=nt, initial={"value": 0.0})
    handled = SharedPV(nt=nt, initial={"value": 0.0})

    def on_put(pv, op, value):
        pv.post(value)
        op.reply()

    handled.onPut(on_put)
    loop = asyncio.get_running_loop()
    with Server({plain_name: plain, handled_name: handled}):
        say("READY")
        await loop.run_in_executor(None, sys.stdin.read)  # until it closes


def info():
    import kelvane

    where = os.path.dirname(os.path.abspath(kelvane.__file__))
    say(f"INFO kelvane {where}, {kelvane.pvxs_version()}, Python {sys.version.split()[0]}")


def main(argv):
    mode, args = argv[0], argv[1:]
    if mode == "info":
        info()
    elif mode == "gets":
        asyncio.run(gets(args[0], int(args[1]), float(args[2]), float(args[3]), *args[4:]))
    elif mode == "monitor":
        asyncio.run(monitor(args[0], float(args[1]), float(args[2]), args[3]))
    elif mode == "rss":
        asyncio.run(hold(args[0], int(args[1])))
    elif mode == "bare-rss":
        asyncio.run(bare())
    elif mode == "serve":
        asyncio.run(serve(*args))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (Exception, asyncio.TimeoutError) as e:  # noqa: BLE001 - reported to the benchmark
        say(f"ERROR {type(e).__name__}: {e}")
        sys.exit(1)
