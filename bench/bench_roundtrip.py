"""Get round trips of a client against a native PVXS server process
(kelvane-native-bench-server), kelvane against the native PVXS client at its
best (kelvane-native-load: each result callback starts the next get itself).

  sequential gets   one get in flight: `await ctx.get(name)` in a loop
  100 in flight     a sliding window of 100 gets: 100 tasks, each awaiting
                    one get after the other; native keeps 100 chained
  --extra adds      100 in flight with kelvane chaining the next get from
                    the done callback of the last one (no tasks): the part
                    of asyncio's tasks in the cost

Figures: gets completed per second inside the window; CPU time and context
switches per get of the whole client process; CPU per get of the server.

    .venv/bin/python bench/bench_roundtrip.py [--rounds N] [--seconds S] [--busy N]
        [--python [LABEL=]PATH ...] [--json FILE] [--extra]
"""
from common import (Bench, Measure, ServerSampler, kelvane_argv, main_guard, native,
                    native_bench_server, rate_sample, run_measuring)

PREFIX = "bench:rt"
NAME = f"{PREFIX}:get"


def main(argv=None):
    bench = Bench("get round trips against a native PVXS server", __doc__, argv,
                  options=[("--extra", dict(action="store_true",
                                            help="also 100 in flight chained by done callbacks"))])
    o = bench.opts
    with bench, native_bench_server(PREFIX) as server:

        def runner(inflight, style="tasks"):
            def run(side):
                sampler = ServerSampler(server.pid)
                window = (inflight, o.seconds, o.warmup)
                if side.is_native:
                    argv = [native("kelvane-native-load"), "get", NAME, *window]
                else:
                    argv = kelvane_argv(side, "gets", NAME, *window, style)
                result = run_measuring(list(map(str, argv)), server.env, sampler)
                return rate_sample(result, sampler)
            return run

        bench.measure(Measure("get_sequential", "sequential gets", "gets/s", runner(1),
                              goal=">= 0.7"))
        bench.measure(Measure("get_inflight100", "100 gets in flight", "gets/s", runner(100),
                              goal=">= 0.5"))
        if o.extra:
            bench.measure(Measure("get_inflight100_callbacks", "100 in flight, done callbacks",
                                  "gets/s", runner(100, "callbacks"), goal=">= 0.5"))
    bench.report()


if __name__ == "__main__":
    main_guard(main)
