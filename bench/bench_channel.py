"""Channels: what field selection saves on a monitor of a large structure.

A native PVXS server (kelvane-native-bench-server, another process) posts
an NTScalar Float64A of 1,000,000 elements (8 MB) as fast as it can, with a
counter in timeStamp.userTag.  A kelvane channel monitors it

  whole      with no pvRequest: every update carries the array
  selected   with pvRequest "field(timeStamp)": the array stays behind

and each update is read (its user tag; for `whole` also the last element).
Per run: updates per second, bytes received per update (bytes this process
read from its sockets, /proc/self/io rchar, over the updates) and CPU time
per update of this process (every thread, PVXS's workers included).

The two modes alternate over ROUNDS rounds (default 7) of SECONDS seconds
(default 2), so that both see the same load of the machine; each figure is
the median over the rounds with its range, and the 1-minute load average is
printed beside each round.  Nothing is a best-of.

    .venv/bin/python bench/bench_channel.py [SECONDS] [ROUNDS]
"""
import asyncio
import os
import statistics
import sys
import time

from common import header, load_average, native_bench_server

from kelvane.client import Context  # noqa: E402
from kelvane.data import Value  # noqa: E402

PREFIX = "bench:chan"
NAME = f"{PREFIX}:big"
CONNECT_TIMEOUT = 30.0
MODES = (("whole", None), ("selected", "field(timeStamp)"))


def bytes_read():
    """Bytes this process has read so far (sockets included)."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("no rchar in /proc/self/io")


def read_update(update):
    update["timeStamp.userTag"].as_int()
    if update.is_changed("value"):
        view = update.value.as_view()
        view[len(view) - 1]


async def one_run(request, seconds):
    """(updates/s, bytes per update, CPU seconds per update) of one monitor."""
    ctx = Context()
    try:
        sub = ctx.channel(NAME, request=request).monitor()
        async with asyncio.timeout(CONNECT_TIMEOUT + seconds):
            first = await sub.pop()
            if not isinstance(first, Value):
                raise RuntimeError(f"{NAME}: {first!r}")
            updates = 0
            bytes0, cpu0, t0 = bytes_read(), time.process_time(), time.perf_counter()
            deadline = t0 + seconds
            while True:
                update = await sub.pop()
                if not isinstance(update, Value):
                    raise RuntimeError(f"{NAME}: {update!r}")
                read_update(update)
                updates += 1
                now = time.perf_counter()
                if now >= deadline:
                    break
            received, cpu = bytes_read() - bytes0, time.process_time() - cpu0
        sub.cancel()
    finally:
        ctx.close()  # so that the server stops posting before the next run
    return updates / (now - t0), received / updates, cpu / updates


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} [{fmt(min(values))}..{fmt(max(values))}]"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    header(f"channel monitor of {NAME} (1,000,000 doubles), {rounds} alternated rounds of {seconds:g} s")
    runs = {mode: [] for mode, _ in MODES}
    with native_bench_server(PREFIX) as server:
        # Our contexts on the server's loopback-only settings and ports.
        os.environ.update(server.env)
        for n in range(rounds):
            line = [f"round {n + 1}: load {load_average():.2f}"]
            for mode, request in MODES:
                rate, per_update, cpu = asyncio.run(one_run(request, seconds))
                runs[mode].append((rate, per_update, cpu))
                line.append(f"{mode} {rate:.1f}/s {per_update / 1e3:.1f} kB {cpu * 1e3:.2f} ms")
            print("  ".join(line), flush=True)

    print()
    print(f"{'':<10}{'updates/s':>28}{'bytes per update':>34}{'CPU ms per update':>30}")
    for mode, _ in MODES:
        rates, sizes, cpus = zip(*runs[mode])
        print(f"{mode:<10}{spread(rates, lambda v: f'{v:.1f}'):>28}"
              f"{spread(sizes, lambda v: f'{v:,.0f}'):>34}{spread([c * 1e3 for c in cpus], lambda v: f'{v:.3f}'):>30}")
    whole, selected = runs["whole"], runs["selected"]
    ratios = {
        "updates/s, selected / whole": [s[0] / w[0] for w, s in zip(whole, selected)],
        "bytes per update, whole / selected": [w[1] / s[1] for w, s in zip(whole, selected)],
        "CPU per update, whole / selected": [w[2] / s[2] for w, s in zip(whole, selected)],
    }
    print()
    for label, values in ratios.items():
        print(f"{label:<38}{spread(values, lambda v: f'{v:,.1f}')}  (per round pair)")
    print(f"load average at the end: {load_average():.2f}")


if __name__ == "__main__":
    main()
