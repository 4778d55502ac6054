"""Profile one measuring process with perf (linux-perf): where its CPU goes,
by thread (the loop's thread is "python", PVXS's TCP worker "PVXCTCP"), by
shared object (kernel, libpvxs, libpython, _kelvane, ...) and by symbol.

    .venv/bin/python bench/profile.py gets 100       # 100 gets in flight
    .venv/bin/python bench/profile.py gets 1         # sequential gets
    .venv/bin/python bench/profile.py monitor scalar # scalar updates, counted
    .venv/bin/python bench/profile.py monitor big    # 1e6 Float64, as_view
  options:
    --native          profile the native PVXS peer instead of kelvane
    --python PATH     the interpreter of the kelvane side (default: this one)
    --seconds S       the measuring window (default 5)
    --frequency F     samples per second (default 999)
    --python-frames   let perf see Python functions (PYTHONPERFSUPPORT=1,
                      Python 3.12 and later)
    --out FILE        where perf's data goes (default /tmp/kelvane-perf.data),
                      for `perf report -i FILE` afterwards

The whole process is profiled, from start to exit: its start-up and the
warm-up are in the profile too (short next to a 5 s window).  The server is
the native bench server, as in the benchmarks.
"""
import argparse
import shutil
import subprocess
import sys

from common import KELVANE_SIDE, main_guard, native, native_bench_server, run_measuring

PREFIX = "bench:prof"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["gets", "monitor"])
    parser.add_argument("arg", help="gets: operations in flight; monitor: scalar or big")
    parser.add_argument("--native", action="store_true")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--warmup", type=float, default=0.5)
    parser.add_argument("--frequency", type=int, default=999)
    parser.add_argument("--python-frames", action="store_true")
    parser.add_argument("--out", default="/tmp/kelvane-perf.data")
    o = parser.parse_args()
    perf = shutil.which("perf")
    if not perf:
        sys.exit("perf is not installed (Debian: linux-perf)")

    s, w = str(o.seconds), str(o.warmup)
    if o.what == "gets":
        name = f"{PREFIX}:get"
        argv = ([native("kelvane-native-load"), "get", name, o.arg, s, w] if o.native else
                [o.python, KELVANE_SIDE, "gets", name, o.arg, s, w])
    else:
        name = f"{PREFIX}:{'big' if o.arg == 'big' else 'scalar'}"
        argv = ([native("kelvane-native-monitor"), "rate", name, s, w] if o.native else
                [o.python, KELVANE_SIDE, "monitor", name, s, w, "view" if o.arg == "big" else "count"])

    with native_bench_server(PREFIX) as server:
        env = dict(server.env)
        if o.python_frames:
            env["PYTHONPERFSUPPORT"] = "1"
        result = run_measuring([perf, "record", "-q", "-F", str(o.frequency), "-g", "-o", o.out,
                                "--", *argv], env, timeout=o.seconds + 120)
    print(f"# {' '.join(argv)}")
    print(f"# window: {result.get('ops')} operations in {result.get('secs', 0):.2f} s, "
          f"{result.get('cpu', 0) / max(result.get('ops', 1), 1) * 1e6:.1f} us CPU per operation")
    for sort, top in (("comm", 10), ("comm,dso", 16), ("dso", 15), ("dso,sym", 30)):
        report = subprocess.run([perf, "report", "-i", o.out, "--stdio", "--no-children",
                                 "-g", "none", "--sort", sort, "--percent-limit", "0.5"],
                                capture_output=True, text=True).stdout
        lines = [line for line in report.splitlines() if line.strip() and not line.startswith("#")]
        print(f"\n# by {sort} (whole process; comm is the thread's name)")
        print("\n".join(lines[:top]))
    print(f"\n# more: perf report -i {o.out}")


if __name__ == "__main__":
    main_guard(main)
