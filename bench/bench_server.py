"""Server side: the native PVXS load client (kelvane-native-load, each result
callback starts the next put itself) putting numbers into an NTScalar Float64
PV of

  native            a native PVXS server process (kelvane-native-bench-server,
                    a mailbox PV: PVXS stores and posts each value)
  kelvane           a kelvane server process, a SharedPV without handler
                    (PVXS's own mailbox handler, no Python per put)
  kelvane+onPut     the same server, a SharedPV whose Python onPut handler
                    posts the value and replies

The kelvane server runs in an asyncio program whose loop is idle.  Measures:
sequential puts, and 100 puts kept in flight.  Figures: puts completed per
second inside the window; CPU time per put of the server process (the
column "srv CPU us/op": the figure of interest here) and of the client.

    .venv/bin/python bench/bench_server.py [--rounds N] [--seconds S] [--busy N]
        [--python [LABEL=]PATH ...] [--json FILE]
"""
from contextlib import ExitStack

from common import (Bench, BenchError, Measure, ServerProcess, ServerSampler, Side, kelvane_argv,
                    loopback_env, main_guard, native, native_bench_server, rate_sample,
                    run_measuring)

PREFIX = "bench:srv"
PLAIN, HANDLED = "bench:srv:plain", "bench:srv:handled"


def main(argv=None):
    bench = Bench("puts of a native PVXS client into kelvane and native servers", __doc__, argv)
    o = bench.opts
    with bench, ExitStack() as stack:
        native_server = stack.enter_context(native_bench_server(PREFIX))
        targets = {"native": (native_server, f"{PREFIX}:put")}
        sides = [bench.native]
        for side in bench.kelvanes:
            server = stack.enter_context(ServerProcess(kelvane_argv(side, "serve", PLAIN, HANDLED),
                                                       loopback_env(), f"{side.label} server"))
            handled = Side(f"{side.label}+onPut", side.python, side.info)
            targets[side.label] = (server, PLAIN)
            targets[handled.label] = (server, HANDLED)
            sides += [side, handled]

        def runner(inflight):
            def run(side):
                server, name = targets[side.label]
                sampler = ServerSampler(server.pid)
                argv = [native("kelvane-native-load"), "put", name, inflight, o.seconds, o.warmup]
                result = run_measuring(list(map(str, argv)), server.env, sampler)
                if result.get("failed"):
                    raise BenchError(f"{result['failed']} puts into {side.label} failed")
                return rate_sample(result, sampler)
            return run

        bench.measure(Measure("put_sequential", "sequential puts", "puts/s", runner(1), sides=sides,
                              cost="server_cpu_per_op"))
        bench.measure(Measure("put_inflight100", "100 puts in flight", "puts/s", runner(100),
                              sides=sides, cost="server_cpu_per_op"))
    bench.report()


if __name__ == "__main__":
    main_guard(main)
