"""Before and after: the benchmarks of run_all.py with two kelvane
interpreters (each with its own kelvane installed) alternated round by round
against the same native peers, then both tables side by side.

    .venv/bin/python bench/compare.py BEFORE_PYTHON AFTER_PYTHON [--busy N]
        [--rounds N] [--seconds S] [--long] [--only SCRIPT] [--json-dir DIR]

for example, from a worktree with the change built:

    .venv/bin/python bench/compare.py /work/baseline/.venv/bin/python .venv/bin/python

In every round each measure runs native, before and after once each, in a
rotating order; the column "after/before" is the median (min-max) of the
per-round ratio of the two kelvane figures.  The native peers are those of
the tree this script lives in.
"""
import sys

from run_all import parse, print_table, run_scripts


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    positional = [a for a in argv[:2] if not a.startswith("-")]
    if len(positional) != 2:
        sys.exit(__doc__)
    opts = parse(argv[2:], __doc__)
    pythons = [f"before={positional[0]}", f"after={positional[1]}"]
    results, data, failed = run_scripts(opts, pythons)
    note = f"(busy: {opts.busy} busy-loop processes)" if opts.busy else "(no extra load)"
    print_table(results, data, note)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
