"""Run every benchmark, one after the other, each in its own process, then
print one table of the ratios to native PVXS (the figures of each script are
printed as it runs).

    .venv/bin/python bench/run_all.py [--rounds N] [--seconds S] [--warmup S] [--long]
        [--busy N [--settle S]] [--python [LABEL=]PATH ...] [--only SCRIPT ...]
        [--extra] [--json-dir DIR]

--busy N starts N busy-loop processes once, for the whole run, waits
--settle seconds for the load average to climb, and tells each script about
them.  The other options are handed to each script (see common.py);
bench_data.py, which measures in its own process, is run once per
interpreter.  Defaults: 5 rounds of 2 s windows; the whole run takes about
5 minutes on 2 cores.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from common import BENCH_DIR, BusyLoad, fmt_spread, labelled_python, spread

SCRIPTS = ["bench_roundtrip.py", "bench_monitor.py", "bench_memory.py", "bench_server.py"]
# Measures of additions, with options of their own: run with this
# interpreter only (an older kelvane has not got what they measure), at
# their default settings.
OWN_SCRIPTS = ["bench_channel.py", "bench_ndarray.py"]


def parse(argv=None, description=__doc__):
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--warmup", type=float)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="N busy-loop processes beside every measure")
    parser.add_argument("--settle", type=float, default=60.0, metavar="S",
                        help="with --busy: seconds to wait before the first script, for the "
                             "1-minute load average to show the extra load (default 60)")
    parser.add_argument("--python", action="append", default=[], metavar="[LABEL=]PATH")
    parser.add_argument("--extra", action="store_true",
                        help="bench_roundtrip.py: also 100 gets in flight chained by done callbacks")
    parser.add_argument("--json-dir", metavar="DIR", help="keep every script's samples there")
    parser.add_argument("--only", action="append", default=[], metavar="SCRIPT",
                        help="run only these scripts (e.g. bench_monitor.py)")
    return parser.parse_args(argv)


def run_scripts(opts, pythons):
    """Run the scripts with the kelvane interpreters `pythons` ([LABEL=]PATH);
    returns {script: json document} and the data documents per interpreter."""
    json_dir = opts.json_dir or tempfile.mkdtemp(prefix="kelvane-bench-")
    os.makedirs(json_dir, exist_ok=True)
    common = []
    for flag in ("rounds", "seconds", "warmup"):
        if getattr(opts, flag) is not None:
            common += [f"--{flag}", str(getattr(opts, flag))]
    if opts.long:
        common.append("--long")
    if opts.busy:
        common += ["--busy-held", str(opts.busy)]
    for entry in pythons:
        common += ["--python", entry]
    scripts = [s for s in SCRIPTS if not opts.only or s in opts.only]
    results, data, failed = {}, [], False
    with BusyLoad(opts.busy):
        if opts.busy:
            print(f"# {opts.busy} busy-loop processes started; {opts.settle:g} s for the load "
                  "to climb", flush=True)
            time.sleep(opts.settle)
        for script in scripts:
            out = os.path.join(json_dir, script.replace(".py", ".json"))
            print(f"\n== {script}", flush=True)
            own = ["--extra"] if opts.extra and script == "bench_roundtrip.py" else []
            rc = subprocess.run([sys.executable, os.path.join(BENCH_DIR, script), *common, *own,
                                 "--json", out]).returncode
            if rc == 0:
                with open(out) as f:
                    results[script] = json.load(f)
            failed |= rc != 0
        if not opts.only or "bench_data.py" in opts.only:
            entries = pythons or [sys.executable]
            for i, entry in enumerate(entries):
                label, path = labelled_python(entry, i, len(entries))
                out = os.path.join(json_dir, f"bench_data.{label}.json")
                print(f"\n== bench_data.py ({label}: {path})", flush=True)
                rc = subprocess.run([path, os.path.join(BENCH_DIR, "bench_data.py"),
                                     "--json", out]).returncode
                if rc == 0:
                    with open(out) as f:
                        data.append((label, json.load(f)))
                failed |= rc != 0
        if not pythons:
            for script in OWN_SCRIPTS:
                if opts.only and script not in opts.only:
                    continue
                print(f"\n== {script}", flush=True)
                failed |= subprocess.run([sys.executable, os.path.join(BENCH_DIR, script)]).returncode != 0
    print(f"\n# samples kept in {json_dir}")
    return results, data, failed


def kelvane_labels(results):
    for doc in results.values():
        return [s["label"] for s in doc["sides"] if s["python"]]
    return []


def round_ratios(doc, measure, side_a, side_b):
    """Per-round value of side_b over side_a, for the rounds both ran."""
    by = {}
    for s in doc["samples"]:
        if s["measure"] == measure:
            by[(s["side"], s["round"])] = s["value"]
    return [by[(side_b, r)] / by[(side_a, r)]
            for (side, r) in by if side == side_a and (side_b, r) in by and by[(side_a, r)]]


def print_table(results, data, note=""):
    """One row per measure (and handler variant), one column group per
    kelvane interpreter: its ratio to native, median (min-max) over the
    rounds, and its CPU per operation; with two or more interpreters, also
    the per-round ratio of the last to the first."""
    labels = kelvane_labels(results)
    if not labels:
        return
    print(f"\n# summary {note}: ratio to native PVXS, median (min-max) over the rounds; "
          "CPU us/op (median) of the measuring process, of the server for the put measures")
    head = f"{'measure':<40}{'goal':<8}"
    for label in labels:
        head += f"{label + ' ratio':<22}{'CPU':>7} "
    if len(labels) > 1:
        head += f"{labels[-1] + '/' + labels[0]:<22}"
    print(head + f"{'native CPU':>11}  load")
    for doc in results.values():
        for row in doc["summary"]:
            sides = {s["side"]: s for s in row["sides"]}
            cost = row.get("cost", "cpu_per_op")
            suffixes = sorted({name[len(label):] for name in sides for label in labels
                               if name.startswith(label)
                               and (name == label or name[len(label)] == "+")})
            for suffix in suffixes:
                line = f"{row['label'] + suffix + ' [' + row['unit'] + ']':<40}{row['goal']:<8}"
                for label in labels:
                    s = sides.get(label + suffix)
                    ratio = fmt_spread(s["ratio"], "{:.2f}") if s and "ratio" in s else (
                        fmt_spread(s["value"]) if s else "-")
                    cpu = f"{s[cost]['median'] * 1e6:.1f}" if s and cost in s else "-"
                    line += f"{ratio:<22}{cpu:>7} "
                if len(labels) > 1:
                    change = round_ratios(doc, row["measure"], labels[0] + suffix, labels[-1] + suffix)
                    line += f"{fmt_spread(spread(change), '{:.2f}') if change else '-':<22}"
                nat = sides.get("native")
                ncpu = f"{nat[cost]['median'] * 1e6:.1f}" if nat and cost in nat else "-"
                line += f"{ncpu:>11}  {row['load'][0]:.2f}-{row['load'][1]:.2f}"
                print(line)
    if data:
        print("\n# array conversions, kelvane time over a pure-Python copy, median (min-max)")
        rows = data[0][1]["rows"]
        print(f"{'operation':<20}{'baseline':<30}" + "".join(f"{label:<22}" for label, _ in data))
        for i, row in enumerate(rows):
            line = f"{row['operation']:<20}{row['baseline']:<30}"
            for _, doc in data:
                line += f"{fmt_spread(doc['rows'][i]['ratio'], '{:.2f}'):<22}"
            print(line)


def main(argv=None):
    opts = parse(argv)
    results, data, failed = run_scripts(opts, opts.python)
    note = f"(busy: {opts.busy} busy-loop processes)" if opts.busy else "(no extra load)"
    print_table(results, data, note)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
