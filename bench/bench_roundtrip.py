"""Round trips: N sequential and N concurrent `await ctx.get()` against an
in-process kelvane server, and the same counts from the native PVXS client
(kelvane-native-client, a separate process) against the same server.

    .venv/bin/python bench/bench_roundtrip.py [N]
"""
import asyncio
import subprocess
import sys
import time

from common import header, native, use_loopback

use_loopback()

from kelvane.client import Context  # noqa: E402
from kelvane.data import TypeCodeEnum as T  # noqa: E402
from kelvane.nt import NTScalar  # noqa: E402
from kelvane.server import Server, SharedPV  # noqa: E402

NAME = "bench:rt"


async def python_rate(count, inflight):
    ctx = Context()
    await asyncio.wait_for(ctx.get(NAME), 10)  # connect
    t0 = time.perf_counter()
    if inflight == 1:
        for _ in range(count):
            await ctx.get(NAME)
    else:
        remaining = count

        async def worker():
            nonlocal remaining
            while remaining > 0:
                remaining -= 1
                await ctx.get(NAME)

        await asyncio.gather(*(worker() for _ in range(inflight)))
    return count / (time.perf_counter() - t0)


def native_rate(count, inflight):
    out = subprocess.run([native("kelvane-native-client"), "gets", NAME, str(count), str(inflight)],
                         capture_output=True, text=True, timeout=300).stdout
    line = next(l for l in out.splitlines() if l.startswith("RATE"))
    return float(line.split()[1])


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    header(f"get round trips, {count} per run, best of 3")
    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 1.0})
    with Server({NAME: pv}):
        print(f"{'mode':<16}{'kelvane ops/s':>15}{'native ops/s':>15}{'ratio':>8}  target")
        for label, inflight, target in (("sequential", 1, 0.7), ("100 concurrent", 100, 0.5)):
            py = max(asyncio.run(python_rate(count, inflight)) for _ in range(3))
            nat = max(native_rate(count, inflight) for _ in range(3))
            print(f"{label:<16}{py:>15.0f}{nat:>15.0f}{py / nat:>8.2f}  >= {target}")


if __name__ == "__main__":
    main()
