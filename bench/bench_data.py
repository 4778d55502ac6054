"""Array conversions of a Value against pure-Python copies of the same data,
in this process (run it with the interpreter to measure).

10**6 Float64 elements; each operation is timed alternately with its
baseline, REPEATS times (time.perf_counter), after a few untimed calls:

  buffer assignment   v.value = array.array('d')     vs  array.array('d', src), bytes(memoryview(src))
  as_array            v.value.as_array()              vs  the same two copies
  as_view + sum()     sum(v.value.as_view())          vs  sum(memoryview(array.array('d', ...)))
  as_list             v.value.as_list()               vs  src.tolist()

Reported: the median time of each, and the median and range (min-max) of the
ratio of each alternated pair; nothing is a best-of.  No socket is opened;
the loopback settings are set anyway, as for every script of this project.

    .venv/bin/python bench/bench_data.py [--repeats N] [--json FILE]
"""
import argparse
import array
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import fresh_pva_env  # noqa: E402

os.environ.update(fresh_pva_env())

from _kelvane.data import TypeCodeEnum  # noqa: E402
from _kelvane.nt import NTScalar  # noqa: E402

N = 10**6
WARMUP = 3


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def paired(ours, base, repeats):
    """(median seconds of ours, of base, [ratio of each pair]), each pair
    timed back to back after a few untimed calls of both (the first large
    allocations of a process fault their pages in)."""
    for _ in range(WARMUP):
        ours()
        base()
    t_ours, t_base = [], []
    for _ in range(repeats):
        for fn, times in ((ours, t_ours), (base, t_base)):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return (statistics.median(t_ours), statistics.median(t_base),
            [a / b for a, b in zip(t_ours, t_base)])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=25, help="timed pairs per row (default 25)")
    parser.add_argument("--json", metavar="FILE", help="also write the rows to FILE")
    opts = parser.parse_args()

    src = array.array("d", range(N))
    value = NTScalar(TypeCodeEnum.Float64A).create()

    def assign():
        value.value = src

    assign()
    field = value.value
    assert field.as_array() == src

    # What a field assignment does in memory: the new copy is made while the
    # old one is still held, and only then is the old one freed.
    held = [array.array("d", src)]

    def replace_held():
        held[0] = array.array("d", src)

    def copy_array():
        return array.array("d", src)

    def copy_bytes():
        return bytes(memoryview(src))

    load0 = load_average()
    cases = [
        ("buffer assignment", assign, copy_array, "array.array('d', src)", 1.2),
        ("buffer assignment", assign, copy_bytes, "bytes(memoryview(src))", 1.2),
        ("buffer assignment", assign, replace_held, "copy replacing a held copy", None),
        ("as_array", field.as_array, copy_array, "array.array('d', src)", 1.2),
        ("as_array", field.as_array, copy_bytes, "bytes(memoryview(src))", 1.2),
        ("as_view + sum()", lambda: sum(field.as_view()), lambda: sum(memoryview(src)),
         "sum(memoryview(src))", 1.2),
        ("as_list", field.as_list, src.tolist, "src.tolist()", None),
    ]
    rows = []
    for name, ours, base, base_name, target in cases:
        t_ours, t_base, ratios = paired(ours, base, opts.repeats)
        rows.append({"operation": name, "baseline": base_name, "ours_s": t_ours, "base_s": t_base,
                     "ratio": {"median": statistics.median(ratios), "min": min(ratios),
                               "max": max(ratios), "n": len(ratios)},
                     "target": target})
    load1 = load_average()

    import kelvane
    print(f"# {N} Float64 elements, {opts.repeats} alternated pairs per row, "
          f"{kelvane.pvxs_version()}, Python {sys.version.split()[0]}")
    print(f"{'operation':<20}{'baseline':<30}{'kelvane ms':>11}{'baseline ms':>12}  "
          f"{'ratio median (min-max)':<24}target")
    for r in rows:
        ratio = r["ratio"]
        mark = ""
        if r["target"] is not None:
            mark = f"<= {r['target']} " + ("ok" if ratio["median"] <= r["target"] else "MISSED")
        text = f"{ratio['median']:.2f} ({ratio['min']:.2f}-{ratio['max']:.2f})"
        print(f"{r['operation']:<20}{r['baseline']:<30}{r['ours_s'] * 1e3:>11.3f}"
              f"{r['base_s'] * 1e3:>12.3f}  {text:<24}{mark}")
    print(f"# load average {load0:.2f} -> {load1:.2f}")
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump({"title": "array conversions", "python": sys.executable, "rows": rows,
                       "load": [load0, load1]}, f, indent=1)


if __name__ == "__main__":
    main()
