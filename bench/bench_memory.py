"""Memory of a client process: kelvane against the native PVXS consumer
(kelvane-native-monitor many), both subscribing to the PVs of the same
native PVXS server process (kelvane-native-bench-server).

  idle, one Context     VmRSS of a process holding one client Context and
                        nothing else (kelvane: with its asyncio loop running)
  10,000 subscriptions  VmRSS of a process holding 10,000 subscriptions to
                        10,000 PVs, each having delivered its first update
  per subscription      the difference of the two, per subscription, from
                        the runs of the same round
  Python alone          (kelvane sides only) VmRSS of the same interpreter
                        with asyncio running and no kelvane imported

Every figure is that of the whole process: nothing is subtracted.  The
memory figures move little from run to run; the rounds show it.

    .venv/bin/python bench/bench_memory.py [--rounds N] [--count N] [--busy N]
        [--python [LABEL=]PATH ...] [--json FILE]
"""
from common import (Bench, Measure, Sample, kelvane_argv, main_guard, native,
                    native_bench_server, run_measuring)

PREFIX = "bench:mem"


def main(argv=None):
    bench = Bench("process memory, subscriptions to a native PVXS server", __doc__, argv,
                  options=[("--count", dict(type=int, default=10000,
                                            help="subscriptions (default 10000)"))])
    count = bench.opts.count
    with bench, native_bench_server(PREFIX, count) as server:

        def runner(n, bare=False):
            def run(side):
                if side.is_native:
                    argv = [native("kelvane-native-monitor"), "many", PREFIX, str(n)]
                elif bare:
                    argv = kelvane_argv(side, "bare-rss")
                else:
                    argv = kelvane_argv(side, "rss", PREFIX, n)
                result = run_measuring(argv, server.env)
                sample = Sample("", "", 0, value=result["rss"])
                if "exit" in result:
                    sample.extra["exit"] = result["exit"]
                return sample
            return run

        bench.measure(Measure("rss_idle", "idle, one Context", "MB", runner(0), scale=1024))
        bench.measure(Measure(f"rss_{count}", f"{count} subscriptions", "MB", runner(count),
                              scale=1024, goal="<= 1.5"))
        bench.measure(Measure("rss_python", "Python alone, asyncio", "MB", runner(0, bare=True),
                              scale=1024, sides=bench.kelvanes))
        derive_per_subscription(bench, count)
    bench.report()


def derive_per_subscription(bench, count):
    """kB per subscription of each side and round: (held - idle) / count."""
    idle = {(s.side, s.round): s for s in bench.samples if s.measure == "rss_idle"}
    for held in [s for s in bench.samples if s.measure == f"rss_{count}"]:
        base = idle[(held.side, held.round)]
        bench.samples.append(Sample("rss_per_subscription", held.side, held.round,
                                    value=(held.value - base.value) / count,
                                    load_before=base.load_before, load_after=held.load_after))
    bench.measures.append(Measure("rss_per_subscription", "per subscription", "kB", None))


if __name__ == "__main__":
    main_guard(main)
