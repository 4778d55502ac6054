"""Array conversions of a Value against pure-Python copies of the same data.

One run, 10**6 Float64 elements, best of several repeats (time.perf_counter):

  buffer assignment   v.value = array.array('d')     vs  array.array('d', src), bytes(memoryview(src))
  as_array            v.value.as_array()              vs  the same two copies
  as_view + sum()     sum(v.value.as_view())          vs  sum(memoryview(array.array('d', ...)))
  as_list             v.value.as_list()               vs  src.tolist()

No socket is opened; the loopback settings are set anyway, as for every
script of this project.
"""
import array
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import fresh_pva_env  # noqa: E402

os.environ.update(fresh_pva_env())

from _kelvane.data import TypeCodeEnum  # noqa: E402
from _kelvane.nt import NTScalar  # noqa: E402

N = 10**6
REPEATS = 25
WARMUP = 3


def best(fn, repeats=REPEATS):
    """Shortest of `repeats` timed calls, in seconds, after a few untimed
    calls (the first large allocations of a process fault their pages in)."""
    for _ in range(WARMUP):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    src = array.array("d", range(N))
    value = NTScalar(TypeCodeEnum.Float64A).create()

    def assign():
        value.value = src

    assign()
    field = value.value
    assert field.as_array() == src

    copy_array = best(lambda: array.array("d", src))
    copy_bytes = best(lambda: bytes(memoryview(src)))
    copy_base = min(copy_array, copy_bytes)

    # What a field assignment does in memory: the new copy is made while the
    # old one is still held, and only then is the old one freed.
    held = [array.array("d", src)]

    def replace_held():
        held[0] = array.array("d", src)

    copy_replace = best(replace_held)
    view_base = best(lambda: sum(memoryview(src)))
    list_base = best(src.tolist)

    rows = [
        ("buffer assignment", best(assign), copy_base, 1.2),
        ("as_array", best(field.as_array), copy_base, 1.2),
        ("as_view + sum()", best(lambda: sum(field.as_view())), view_base, 1.2),
        ("as_list", best(field.as_list), list_base, None),
        ("buffer assignment", best(assign), copy_replace, None),
    ]

    print(f"{N} Float64 elements, best of {REPEATS}")
    print(f"baselines: array.array('d', src) {copy_array * 1e3:.3f} ms, "
          f"bytes(memoryview(src)) {copy_bytes * 1e3:.3f} ms, "
          f"array copy replacing a held copy {copy_replace * 1e3:.3f} ms (last row)")
    print(f"{'operation':<20} {'kelvane ms':>11} {'baseline ms':>12} {'ratio':>7} {'target':>7}")
    for name, ours, base, target in rows:
        ratio = ours / base
        mark = "" if target is None else (f"<={target}" + (" ok" if ratio <= target else " MISSED"))
        print(f"{name:<20} {ours * 1e3:11.3f} {base * 1e3:12.3f} {ratio:7.2f} {mark:>7}")


if __name__ == "__main__":
    main()
