"""Monitor throughput: a kelvane subscription against the native PVXS
consumer (kelvane-native-monitor: takes the updates in the event callback,
on the PVXS worker, and does nothing but count), both fed by the same native
PVXS server process (kelvane-native-bench-server), which posts as fast as
it can while a client is connected.

  scalar monitor    updates/s of an NTScalar Int64 counter; kelvane does
                    nothing but count them (`async for`)
  1e6 Float64       bytes/s of a 1,000,000-element Float64 array; kelvane
                    reads each update's value with as_view()

Also per update: CPU time and context switches of the whole consumer process,
and CPU of the server; and how many updates the server posted over the
window ("server posted/s"): a consumer that falls behind receives squashed
updates.

    .venv/bin/python bench/bench_monitor.py [--rounds N] [--seconds S] [--busy N]
        [--python [LABEL=]PATH ...] [--json FILE]
"""
import statistics

from common import (Bench, Measure, ServerSampler, kelvane_argv, main_guard, native,
                    native_bench_server, rate_sample, run_measuring)

PREFIX = "bench:mon"
POSTED = {"posted_per_s": "server posted/s"}


def main(argv=None):
    bench = Bench("monitors fed by a native PVXS server", __doc__, argv)
    o = bench.opts
    with bench, native_bench_server(PREFIX) as server:

        def runner(name, mode, value_key):
            def run(side):
                sampler = ServerSampler(server.pid)
                if side.is_native:
                    argv = [native("kelvane-native-monitor"), "rate", name, o.seconds, o.warmup]
                else:
                    argv = kelvane_argv(side, "monitor", name, o.seconds, o.warmup, mode)
                result = run_measuring(list(map(str, argv)), server.env, sampler)
                sample = rate_sample(result, sampler, value_key)
                sample.extra["updates_per_s"] = result["ops"] / result["secs"]
                if result.get("span", 0) > 0:  # 0: the native consumer could not tell
                    sample.extra["posted_per_s"] = result["span"] / result["secs"]
                return sample
            return run

        bench.measure(Measure("monitor_scalar", "scalar monitor", "updates/s",
                              runner(f"{PREFIX}:scalar", "count", "ops"), goal=">= 0.5",
                              details=POSTED))
        bench.measure(Measure("monitor_array_view", "1e6 Float64 as_view", "MB/s",
                              runner(f"{PREFIX}:big", "view", "bytes"), scale=1e6, goal=">= 0.95",
                              details=POSTED))
    bench.report()
    warn_if_server_bound(bench)


def warn_if_server_bound(bench):
    """The measure compares consumers only while they, not the server, set
    the pace: say so when a side received nearly every update posted."""
    for m in bench.measures:
        samples = [s for s in bench.samples if s.measure == m.key and "posted_per_s" in s.extra]
        for side in dict.fromkeys(s.side for s in samples):
            taken = statistics.median(s.extra["updates_per_s"] / s.extra["posted_per_s"]
                                      for s in samples if s.side == side)
            if taken > 0.9:
                print(f"# NOTE {m.label}: {side} received {taken:.0%} of the updates posted: "
                      "the server, not the consumer, set the pace")


if __name__ == "__main__":
    main_guard(main)
