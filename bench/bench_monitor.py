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

Rates are counted from the first update on, over SECONDS seconds (default
2), best of REPEATS (default 5) alternating runs; each run opens and closes
its own connection.  The spread of the per-pair ratios is printed too: on a
busy machine it is wide.
Every figure is a whole-process one: nothing is subtracted.

    .venv/bin/python bench/bench_monitor.py [SECONDS] [REPEATS]
"""
import asyncio
import os
import statistics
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
    """(updates/s, bytes/s, process CPU seconds per update) of the native
    consumer."""
    fields = run_native("rate", name, str(seconds))
    updates = int(fields["COUNT"][0])
    return float(fields["RATE"][0]), float(fields["RATE"][1]), float(fields["CPU"][0]) / max(updates, 1)


async def python_rate(name, seconds, read):
    """(updates/s, bytes/s, process CPU seconds per update) of one kelvane
    subscription; `read(update)` reads an update and returns the bytes of
    its value field.  The CPU time is that of every thread of this process,
    the PVXS workers included, as for the native consumer."""
    ctx = Context()
    try:
        sub = ctx.monitor(name)
        async with asyncio.timeout(CONNECT_TIMEOUT + seconds):
            first = await sub.pop()
            if not isinstance(first, Value):
                raise RuntimeError(f"{name}: {first!r}")
            updates = nbytes = 0
            cpu0 = time.process_time()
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
            cpu = time.process_time() - cpu0
        sub.cancel()
    finally:
        ctx.close()  # so the server stops posting before the next run
    return updates / (now - t0), nbytes / (now - t0), cpu / max(updates, 1)


def read_counter(update):
    update.value.as_int()
    return 8


def read_array(update):
    view = update.value.as_view()
    view[len(view) - 1]
    return view.nbytes


def rate_runs(name, seconds, repeats, read):
    """(kelvane, native) pairs of rate triples from `repeats` alternating
    runs, so that both sides see the same load of the machine."""
    runs = []
    for _ in range(repeats):
        nat = native_rate(name, seconds)
        py = asyncio.run(python_rate(name, seconds, read))
        runs.append((py, nat))
    return runs


def compare_rates(label, runs, index, scale, target):
    """A table row from the best run of each side, and the range of the
    ratios of the run pairs: the spread shows how much the load of the
    machine moved the figures."""
    py = max(run[0][index] for run in runs)
    nat = max(run[1][index] for run in runs)
    pairs = [run[0][index] / run[1][index] for run in runs]
    return (label, py / scale, nat / scale, py / nat, ">=", target,
            f"pairs {min(pairs):.2f}..{max(pairs):.2f}")


def cpu_cost(label, runs):
    """Median CPU time per update of each side: what an update costs the
    consuming process, which the load of the machine moves far less than
    the rates."""
    py = statistics.median(run[0][2] for run in runs)
    nat = statistics.median(run[1][2] for run in runs)
    return f"{label:<20}{py * 1e6:>12.1f}{nat * 1e6:>12.1f}{py / nat:>8.2f}"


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
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    header(f"monitors against a native PVXS server, {seconds:g} s per run, best of {repeats}")
    rows, costs = [], []
    with NativeServer():
        runs = rate_runs(f"{PREFIX}:scalar", seconds, repeats, read_counter)
        rows.append(compare_rates("scalar updates/s", runs, 0, 1, 0.25))
        costs.append(cpu_cost("scalar", runs))
        runs = rate_runs(f"{PREFIX}:big", seconds, repeats, read_array)
        rows.append(compare_rates("1e6 Float64 MB/s", runs, 1, 1e6, 0.9))
        costs.append(cpu_cost("1e6 Float64", runs))
        py_idle, nat_idle = python_rss("--idle"), native_rss(0)
        py_held, nat_held = python_rss("--hold", str(PV_COUNT)), native_rss(PV_COUNT)
        rows.append((f"{PV_COUNT} subs RSS MB", py_held / 1024, nat_held / 1024, py_held / nat_held,
                     "<=", 2.0, "one run each"))

    print(f"{'measure':<20}{'kelvane':>12}{'native':>12}{'ratio':>8}  target")
    for label, py, nat, ratio, op, target, note in rows:
        met = ratio >= target if op == ">=" else ratio <= target
        verdict = "ok" if met else "MISSED"
        print(f"{label:<20}{py:>12.1f}{nat:>12.1f}{ratio:>8.2f}  {op} {target:<5}{verdict:<8}{note}")
    print(f"idle process with one Context: kelvane {py_idle / 1024:.1f} MB, native {nat_idle / 1024:.1f} MB;"
          f" per subscription: kelvane {(py_held - py_idle) / PV_COUNT:.2f} kB,"
          f" native {(nat_held - nat_idle) / PV_COUNT:.2f} kB")
    print(f"{'CPU us per update':<20}{'kelvane':>12}{'native':>12}{'ratio':>8}  (median, consumer process)")
    for line in costs:
        print(line)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in CHILD_MODES:
        asyncio.run(hold(int(sys.argv[2]) if sys.argv[1] == "--hold" else 0))
    else:
        main()
