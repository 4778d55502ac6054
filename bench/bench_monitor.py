"""Monitors: kelvane subscriptions against the native PVXS consumer
(kelvane-native-monitor, a separate process), both fed by the same native
PVXS server (kelvane-native-bench-server, another process).

  scalar      updates/s of an NTScalar Int64 counter posted as fast as the
              server can post; each update's counter is read
  big         bytes/s of a 1,000,000-element Float64 array posted as fast as
              the server can post; each update is read with as_view()
  memory      VmRSS of one process holding 10,000 subscriptions to 10,000
              PVs, each having delivered its first update; also the RSS of a
              process holding only a Context (kelvane and native), so the
              per-subscription cost can be read off

Rates are counted from the first update on, over SECONDS seconds, best of
REPEATS alternating runs; each run opens and closes its own connection.
Every figure is a whole-process one: nothing is subtracted.

    .venv/bin/python bench/bench_monitor.py [SECONDS] [REPEATS]
"""
import asyncio
import os
import subprocess
import sys
import time

from common import header, native, use_loopback

LOOPBACK = {
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}
CHILD_MODES = ("--hold", "--idle")

if len(sys.argv) > 1 and sys.argv[1] in CHILD_MODES:
    # A memory child talks to its parent's server: keep the parent's ports,
    # but only if they are loopback ones.
    wrong = [k for k, v in LOOPBACK.items() if os.environ.get(k) != v]
    if wrong:
        sys.exit(f"not on loopback: {', '.join(wrong)}")
else:
    use_loopback()

from kelvane.client import Context  # noqa: E402
from kelvane.data import Value  # noqa: E402

PREFIX = "bench:mon"
PV_COUNT = 10000
CONNECT_TIMEOUT = 60.0


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class NativeServer:
    """kelvane-native-bench-server in a child process, stopped by closing
    its standard input."""

    def __enter__(self):
        env = dict(os.environ, NATIVE_BENCH_PVS=str(PV_COUNT))
        # Its stderr is dropped: it logs every client that goes away.
        self.proc = subprocess.Popen([native("kelvane-native-bench-server"), PREFIX], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            self.__exit__()
            sys.exit(f"native bench server did not start: {line!r}")
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_native(*args, timeout=120):
    out = subprocess.run([native("kelvane-native-monitor"), *args],
                         capture_output=True, text=True, timeout=timeout).stdout
    fields = {}
    for line in out.splitlines():
        key, _, rest = line.partition(" ")
        fields[key] = rest.split()
    if "ERROR" in fields or not fields:
        sys.exit(f"kelvane-native-monitor {' '.join(args)} failed: {out.strip()}")
    return fields


def native_rate(name, seconds):
    """(updates/s, bytes/s) of the native consumer."""
    rate = run_native("rate", name, str(seconds))["RATE"]
    return float(rate[0]), float(rate[1])


async def python_rate(name, seconds, read):
    """(updates/s, bytes/s) of one kelvane subscription; `read(update)`
    reads an update and returns the bytes of its value field."""
    ctx = Context()
    try:
        sub = ctx.monitor(name)
        async with asyncio.timeout(CONNECT_TIMEOUT + seconds):
            first = await sub.pop()
            if not isinstance(first, Value):
                raise RuntimeError(f"{name}: {first!r}")
            updates = nbytes = 0
            t0 = time.perf_counter()
            deadline = t0 + seconds
            while True:
                update = await sub.pop()
                if not isinstance(update, Value):
                    raise RuntimeError(f"{name}: {update!r}")
                nbytes += read(update)
                updates += 1
                now = time.perf_counter()
                if now >= deadline:
                    break
        sub.cancel()
    finally:
        ctx.close()  # so the server stops posting before the next run
    return updates / (now - t0), nbytes / (now - t0)


def read_counter(update):
    update.value.as_int()
    return 8


def read_array(update):
    view = update.value.as_view()
    view[len(view) - 1]
    return view.nbytes


def best_rates(name, seconds, repeats, read):
    py = nat = (0.0, 0.0)
    for _ in range(repeats):
        nat = max(nat, native_rate(name, seconds))
        py = max(py, asyncio.run(python_rate(name, seconds, read)))
    return py, nat


# -- memory -----------------------------------------------------------------

async def hold(count):
    """Subscribe to `count` PVs, wait for each first update, report VmRSS."""
    ctx = Context()
    subs = [ctx.monitor(f"{PREFIX}:pv{i}") for i in range(count)]
    firsts = await asyncio.wait_for(asyncio.gather(*(sub.pop() for sub in subs)), CONNECT_TIMEOUT)
    odd = [item for item in firsts if not isinstance(item, Value)]
    if odd:
        raise RuntimeError(f"{len(odd)} subscriptions failed, e.g. {odd[0]!r}")
    del firsts, odd  # the native consumer keeps no update either
    print(f"RSS {resident_kb()}", flush=True)
    for sub in subs:
        sub.cancel()
    ctx.close()


def python_rss(*args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *args],
                         capture_output=True, text=True, timeout=CONNECT_TIMEOUT + 60)
    line = next((l for l in out.stdout.splitlines() if l.startswith("RSS")), None)
    if line is None:
        sys.exit(f"python {' '.join(args)} failed: {out.stdout}{out.stderr}")
    return int(line.split()[1])


def native_rss(count):
    return int(run_native("many", PREFIX, str(count))["RSS"][0])


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    header(f"monitors against a native PVXS server, {seconds:g} s per run, best of {repeats}")
    rows = []
    with NativeServer():
        (py_upd, _), (nat_upd, _) = best_rates(f"{PREFIX}:scalar", seconds, repeats, read_counter)
        rows.append(("scalar updates/s", py_upd, nat_upd, py_upd / nat_upd, ">=", 0.25))
        (_, py_bps), (_, nat_bps) = best_rates(f"{PREFIX}:big", seconds, repeats, read_array)
        rows.append(("1e6 Float64 MB/s", py_bps / 1e6, nat_bps / 1e6, py_bps / nat_bps, ">=", 0.9))
        py_idle, nat_idle = python_rss("--idle"), native_rss(0)
        py_held, nat_held = python_rss("--hold", str(PV_COUNT)), native_rss(PV_COUNT)
        rows.append((f"{PV_COUNT} subs RSS MB", py_held / 1024, nat_held / 1024, py_held / nat_held, "<=", 2.0))

    print(f"{'measure':<20}{'kelvane':>12}{'native':>12}{'ratio':>8}  target")
    for label, py, nat, ratio, op, target in rows:
        met = ratio >= target if op == ">=" else ratio <= target
        print(f"{label:<20}{py:>12.1f}{nat:>12.1f}{ratio:>8.2f}  {op} {target}{'' if met else '  MISSED'}")
    print(f"idle process with one Context: kelvane {py_idle / 1024:.1f} MB, native {nat_idle / 1024:.1f} MB;"
          f" per subscription: kelvane {(py_held - py_idle) / PV_COUNT:.2f} kB,"
          f" native {(nat_held - nat_idle) / PV_COUNT:.2f} kB")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in CHILD_MODES:
        asyncio.run(hold(int(sys.argv[2]) if sys.argv[1] == "--hold" else 0))
    else:
        main()
