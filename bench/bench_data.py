"""Array conversions of a Value against pure-Python copies of the same data.

One run, 10**6 Float64 elements.  Each row is timed over ROUNDS rounds; in
every round the kelvane operation and its baseline run once each, their
order alternating from round to round, and the round's ratio is kelvane's
time over the baseline's.  Reported: the median times, and the median and
range (lowest to highest) of the ratios, with the load average (time.perf_counter):

  buffer assignment   v.value = array.array('d')     vs  array.array('d', src), bytes(memoryview(src))
  as_array            v.value.as_array()              vs  the same two copies
  as_view + sum()     sum(v.value.as_view())          vs  sum(memoryview(array.array('d', ...)))
  as_list             v.value.as_list()               vs  src.tolist()

Where a row has two baselines, a round's baseline is the faster of the two
in that round.  No socket is opened; the loopback settings are set anyway,
as for every script of this project.
"""
import array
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
ROUNDS = 25
WARMUP = 3


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternated(ours, *baselines, rounds=ROUNDS):
    """(kelvane times, baseline times), one of each per round, after a few
    untimed calls (the first large allocations of a process fault their
    pages in).  The order within a round alternates."""
    for _ in range(WARMUP):
        ours()
        for base in baselines:
            base()
    mine, theirs = [], []
    for r in range(rounds):
        if r % 2 == 0:
            mine.append(timed(ours))
            theirs.append(min(timed(base) for base in baselines))
        else:
            theirs.append(min(timed(base) for base in baselines))
            mine.append(timed(ours))
    return mine, theirs


def main():
    src = array.array("d", range(N))
    value = NTScalar(TypeCodeEnum.Float64A).create()

    def assign():
        value.value = src

    assign()
    field = value.value
    assert field.as_array() == src

    def copy_array():
        return array.array("d", src)

    def copy_bytes():
        return bytes(memoryview(src))

    # What a field assignment does in memory: the new copy is made while the
    # old one is still held, and only then is the old one freed.
    held = [array.array("d", src)]

    def replace_held():
        held[0] = array.array("d", src)

    rows = [
        ("buffer assignment", alternated(assign, copy_array, copy_bytes), 1.2),
        ("as_array", alternated(field.as_array, copy_array, copy_bytes), 1.2),
        ("as_view + sum()", alternated(lambda: sum(field.as_view()), lambda: sum(memoryview(src))), 1.2),
        ("as_list", alternated(field.as_list, src.tolist), None),
        ("buffer assignment", alternated(assign, replace_held), None),
    ]

    load = os.getloadavg()
    print(f"{N} Float64 elements, {ROUNDS} alternated rounds; load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print("baselines: the faster of array.array('d', src) and bytes(memoryview(src)) in each round; "
          "last row: an array copy replacing a held copy")
    print(f"{'operation':<20} {'kelvane ms':>11} {'baseline ms':>12} {'ratio':>7} {'range':>13} {'target':>10}")
    for name, (mine, theirs), target in rows:
        ratios = [m / t for m, t in zip(mine, theirs)]
        ratio = statistics.median(ratios)
        spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
        mark = "" if target is None else (f"<={target}" + (" ok" if ratio <= target else " MISSED"))
        print(f"{name:<20} {statistics.median(mine) * 1e3:11.3f} {statistics.median(theirs) * 1e3:12.3f} "
              f"{ratio:7.2f} {spread:>13} {mark:>10}")


if __name__ == "__main__":
    main()
