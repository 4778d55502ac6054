"""Shared by the benchmarks: the processes that are measured, the alternation
of kelvane and native over rounds, and the report.

Every figure comes from a process of its own: a native PVXS program of this
tree (build/native/) or bench/kelvane_side.py run by a Python interpreter
with kelvane installed (the one running the script, or each one given with
--python).  Each measuring process waits WARMUP seconds, measures over a
window of SECONDS seconds and reports what it did inside the window: the
operations, the CPU time of the whole process (every thread), its context
switches.  The same programs and windows are used for both sides.

Rounds: each measure is taken ROUNDS times; in each round every side runs
once, in an order that rotates from round to round, against the same server.
Reported: per side the median and range (min-max) over the rounds, and per
kelvane side the median and range of its per-round ratio to the native side
of the same round.  Nothing is a best-of.  The 1-minute load average
(/proc/loadavg) is read before and after every run.

Network: every process is on loopback, on ports of its own (the settings of
the test suite, tests/support.py).
"""
import argparse
import json
import os
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(ROOT, "bench")
NATIVE_DIR = os.path.join(ROOT, "build", "native")
KELVANE_SIDE = os.path.join(BENCH_DIR, "kelvane_side.py")
sys.path.insert(0, os.path.join(ROOT, "tests"))  # support.py: loopback settings

from support import fresh_pva_env  # noqa: E402

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
CHILD_TIMEOUT = 120.0  # seconds any one measuring process may take
EXIT_TIMEOUT = 15.0  # after its result, before it is killed


class BenchError(RuntimeError):
    pass


def native(name):
    path = os.path.join(NATIVE_DIR, name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing: run `make setup` first")
    return path


def loopback_env():
    """The environment of a new server and its clients: loopback only, on
    ports nobody else uses."""
    env = dict(os.environ)
    env.update(fresh_pva_env())
    return env


def loadavg_line():
    with open("/proc/loadavg") as f:
        return f.read().strip()


def load_average():
    """The 1-minute load average."""
    return float(loadavg_line().split()[0])


def header(title):
    """The first line of a standalone script's report: what runs, on what
    interpreter and machine, and the load when it starts."""
    print(f"# {title}, Python {sys.version.split()[0]}, {os.cpu_count()} cores, "
          f"load average {loadavg_line()}", flush=True)


def process_cpu(pid):
    """CPU seconds used so far by every thread of process `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK  # utime + stime


def process_switches(pid):
    """Context switches (voluntary + involuntary) so far of every thread of
    process `pid`."""
    total = 0
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # the thread has just ended
            pass
    return total


# -- processes ----------------------------------------------------------------

class LineReader:
    """Lines of a child's standard output, each wait bounded."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(proc.stdout, selectors.EVENT_READ)
        self.eof = False

    def readline(self, deadline):
        """The next line without its end, "" at end of output; BenchError
        when `deadline` (time.monotonic()) passes first."""
        while b"\n" not in self.buffer and not self.eof:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                raise BenchError("timed out waiting for output")
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            self.eof = not chunk
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode(errors="replace").rstrip("\r")

    def close(self):
        self.selector.close()


def parse_fields(text):
    """"a=1 b=2.5 c=x" -> {"a": 1, "b": 2.5, "c": "x"}"""
    out = {}
    for item in text.split():
        key, _, val = item.partition("=")
        for kind in (int, float):
            try:
                out[key] = kind(val)
                break
            except ValueError:
                pass
        else:
            out[key] = val
    return out


def run_measuring(argv, env, on_window=None, timeout=CHILD_TIMEOUT):
    """Run one measuring process to its end and return what it reported:
    the fields of its RESULT line, "rss" from an RSS line, "info" from an
    INFO line.  `on_window("start"|"end")` is called as its WINDOW lines
    arrive (to sample a server beside it).  A process that reports an
    ERROR, says nothing or overruns `timeout` raises BenchError; one that
    does not exit after its result is killed and noted in "exit"."""
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=errors)
        reader = LineReader(proc)
        result = {}
        deadline = time.monotonic() + timeout
        try:
            while True:
                line = reader.readline(deadline)
                if not line and reader.eof:
                    break
                head, _, rest = line.partition(" ")
                if head == "WINDOW" and on_window:
                    on_window(rest)
                elif head == "ERROR":
                    raise BenchError(rest)
                elif head in ("RESULT", "RSS", "INFO"):  # its last line
                    if head == "RESULT":
                        result.update(parse_fields(rest))
                    else:
                        result[head.lower()] = int(rest) if head == "RSS" else rest
                    break
            if not result:
                raise BenchError("no result")
            try:
                proc.wait(EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                result["exit"] = "killed: did not exit after its result"
        except BenchError as e:
            proc.kill()
            proc.wait()
            errors.seek(0)
            tail = errors.read()[-2000:].decode(errors="replace").strip()
            raise BenchError(f"{os.path.basename(argv[0])} {' '.join(argv[1:])}: {e}"
                             + (f"\n{tail}" if tail else "")) from None
        finally:
            reader.close()
            proc.stdout.close()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if proc.returncode not in (0, -9) and "exit" not in result:
            result["exit"] = f"exit status {proc.returncode}"
        return result


class ServerProcess:
    """A server in a child process, on loopback ports of its own (`env`),
    serving once it printed its READY line; stopped by closing its standard
    input."""

    def __init__(self, argv, env, label):
        self.label, self.env = label, env
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)  # it logs every client that leaves
        reader = LineReader(self.proc)
        try:
            line = reader.readline(time.monotonic() + 60)
        except BenchError:
            line = ""
        finally:
            reader.close()
        if not line.startswith("READY"):
            self.close()
            raise BenchError(f"{label} did not start: {line!r}")

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ServerSampler:
    """CPU seconds and context switches of a server process over the window
    of a measuring process beside it."""

    def __init__(self, pid):
        self.pid, self.marks = pid, {}

    def __call__(self, edge):
        self.marks[edge] = (process_cpu(self.pid), process_switches(self.pid))

    def over_window(self):
        if "start" not in self.marks or "end" not in self.marks:
            return None, None
        (c0, s0), (c1, s1) = self.marks["start"], self.marks["end"]
        return c1 - c0, s1 - s0


def native_bench_server(prefix, pv_count=0):
    env = loopback_env()
    env["NATIVE_BENCH_PVS"] = str(pv_count)
    return ServerProcess([native("kelvane-native-bench-server"), prefix], env,
                         "kelvane-native-bench-server")


class BusyLoad:
    """`count` processes that keep a CPU busy beside the measures, at the
    niceness of this process (so they compete with the measured processes
    on equal terms).  Each ends by itself once this process is gone."""

    SPIN = ("import os, sys\n"
            "parent = int(sys.argv[1])\n"
            "while os.getppid() == parent:\n"
            "    for _ in range(100000):\n"
            "        pass\n")

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", self.SPIN, str(os.getpid())],
                                       stdin=subprocess.DEVNULL)
                      for _ in range(count)]

    def close(self):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# -- sides, rounds and the report ------------------------------------------------

@dataclass
class Side:
    label: str  # "native", "kelvane", or the label given with --python
    python: str = None  # the interpreter of a kelvane side
    info: str = ""

    @property
    def is_native(self):
        return self.python is None


@dataclass
class Sample:
    measure: str
    side: str
    round: int
    value: float  # the figure compared: ops/s, bytes/s, kB
    ops: int = None
    cpu_per_op: float = None  # seconds, whole measuring process
    switches_per_op: float = None  # context switches, whole measuring process
    server_cpu_per_op: float = None  # seconds, the server beside it
    load_before: float = None
    load_after: float = None
    extra: dict = field(default_factory=dict)


@dataclass
class Measure:
    key: str
    label: str  # as in the table
    unit: str  # of the compared value, after `scale`
    run: object  # run(side) -> Sample without measure/side/round/load
    scale: float = 1.0
    goal: str = ""  # e.g. ">= 0.7" (of the ratio); informative only
    sides: list = None  # the sides of this measure (default: the script's)
    details: dict = field(default_factory=dict)  # extra key -> label, reported as medians
    cost: str = "cpu_per_op"  # the CPU figure of the summary: "cpu_per_op" or "server_cpu_per_op"


def rate_sample(result, server=None, value_key="ops"):
    """A Sample from the RESULT fields of a measuring process (ops, secs,
    cpu, vcsw, ivcsw) and the server figures over its window."""
    ops, secs = result["ops"], result["secs"]
    if ops <= 0 or secs <= 0:
        raise BenchError(f"nothing measured: {result}")
    server_cpu = server.over_window()[0] if server else None
    extra = {k: v for k, v in result.items() if k not in ("ops", "secs", "cpu", "vcsw", "ivcsw")}
    if server:
        extra["server_switches_per_op"] = (server.over_window()[1] or 0) / ops
    return Sample(measure="", side="", round=0, value=result[value_key] / secs, ops=ops,
                  cpu_per_op=result["cpu"] / ops,
                  switches_per_op=(result["vcsw"] + result["ivcsw"]) / ops,
                  server_cpu_per_op=None if server_cpu is None else server_cpu / ops,
                  extra=extra)


def kelvane_argv(side, *args):
    return [side.python, KELVANE_SIDE, *map(str, args)]


def parse_args(description, argv=None, rounds=5, seconds=2.0, warmup=0.5, options=()):
    """The options every script takes, plus `options`: (flag, argparse
    keywords) pairs of the script's own."""
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for flag, kwargs in options:
        parser.add_argument(flag, **kwargs)
    parser.add_argument("--rounds", type=int, default=rounds,
                        help=f"rounds per measure, each side once per round (default {rounds})")
    parser.add_argument("--seconds", type=float, default=seconds,
                        help=f"measuring window of each run (default {seconds})")
    parser.add_argument("--warmup", type=float, default=warmup,
                        help=f"seconds of load before each window opens (default {warmup})")
    parser.add_argument("--long", action="store_true",
                        help="9 rounds of 5 s windows (overrides --rounds and --seconds)")
    parser.add_argument("--python", action="append", metavar="[LABEL=]PATH", default=[],
                        help="interpreter with kelvane installed, measured as a kelvane side; "
                             "repeat to alternate several (default: this interpreter)")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="run N busy-loop processes beside the measures (a busy machine; "
                             "4 gives a load of about 4-6 on 2 cores)")
    parser.add_argument("--settle", type=float, default=0.0, metavar="S",
                        help="with --busy: seconds to wait before the first measure, "
                             "for the load average to climb (default 0)")
    parser.add_argument("--busy-held", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--json", metavar="FILE", help="also write every sample to FILE")
    opts = parser.parse_args(argv)
    if opts.long:
        opts.rounds, opts.seconds = 9, 5.0
    if opts.rounds < 1:
        parser.error("--rounds must be at least 1")
    return opts


def labelled_python(entry, index, count):
    """(label, path) of one --python entry: "LABEL=PATH", or a bare PATH
    labelled "kelvane" (or "kelvane<i>" among several)."""
    label, sep, path = entry.partition("=")
    if not sep:
        label, path = ("kelvane" if count == 1 else f"kelvane{index + 1}"), entry
    return label, shutil.which(path) or path


def kelvane_sides(opts):
    """The kelvane sides of --python, checked: each interpreter must import
    kelvane."""
    entries = opts.python or [sys.executable]
    sides = []
    for i, entry in enumerate(entries):
        label, path = labelled_python(entry, i, len(entries))
        info = run_measuring([path, KELVANE_SIDE, "info"], dict(os.environ), timeout=60)["info"]
        sides.append(Side(label=label, python=path, info=info))
    return sides


class Bench:
    """One benchmark script: its options, sides, samples and report."""

    def __init__(self, title, description, argv=None, **defaults):
        self.title = title
        self.opts = parse_args(description, argv, **defaults)
        self.kelvanes = kelvane_sides(self.opts)
        self.native = Side("native")
        self.samples = []
        self.measures = []
        self.busy = None

    def __enter__(self):
        if self.opts.busy:
            self.busy = BusyLoad(self.opts.busy)
            time.sleep(self.opts.settle)
        self.header()
        return self

    def __exit__(self, *exc):
        if self.busy:
            self.busy.close()

    @property
    def load_note(self):
        n = self.opts.busy or self.opts.busy_held
        return f"busy: {n} busy-loop processes beside the measures" if n else "no extra load"

    def header(self):
        o = self.opts
        print(f"# {self.title}")
        print(f"# {o.rounds} rounds, {o.seconds:g} s windows after {o.warmup:g} s of warm-up, "
              f"{os.cpu_count()} cores, {self.load_note}, niceness {os.nice(0)}")
        print(f"# native peers: {NATIVE_DIR}")
        for side in self.kelvanes:
            print(f"# {side.label}: {side.python}  ({side.info})")
        print(f"# load average at start: {loadavg_line()}", flush=True)

    def measure(self, m):
        """Take measure `m` over the rounds; print a line per round."""
        sides = m.sides or [self.native, *self.kelvanes]
        for r in range(self.opts.rounds):
            k = r % len(sides)
            parts = []
            for side in sides[k:] + sides[:k]:
                load0 = load_average()
                sample = m.run(side)
                sample.load_before, sample.load_after = load0, load_average()
                sample.measure, sample.side, sample.round = m.key, side.label, r + 1
                self.samples.append(sample)
                note = "".join(f", {label} {fmt_number(sample.extra[key])}"
                               for key, label in m.details.items() if key in sample.extra)
                note += f" [{sample.extra['exit']}]" if "exit" in sample.extra else ""
                parts.append(f"{side.label} {fmt_number(sample.value / m.scale)}{note} "
                             f"(load {load0:.2f}->{sample.load_after:.2f})")
            print(f"  [{m.label}] round {r + 1}/{self.opts.rounds}: " + ", ".join(parts), flush=True)
        self.measures.append(m)

    def summary(self):
        """Per measure and side: median and range of the value, of the ratio
        to native, of the costs per operation; the load seen."""
        rows = []
        for m in self.measures:
            samples = [s for s in self.samples if s.measure == m.key]
            native_by_round = {s.round: s for s in samples if s.side == "native"}
            loads = [x for s in samples for x in (s.load_before, s.load_after)]
            sides = []
            for label in dict.fromkeys(s.side for s in samples):
                mine = [s for s in samples if s.side == label]
                row = {"side": label, "value": spread([s.value / m.scale for s in mine])}
                ratios = [s.value / native_by_round[s.round].value
                          for s in mine if s.round in native_by_round]
                if label != "native" and ratios:
                    row["ratio"] = spread(ratios)
                for key in ("cpu_per_op", "switches_per_op", "server_cpu_per_op"):
                    values = [getattr(s, key) for s in mine if getattr(s, key) is not None]
                    if values:
                        row[key] = spread(values)
                for key in m.details:
                    values = [s.extra[key] for s in mine if key in s.extra]
                    if values:
                        row.setdefault("details", {})[key] = spread(values)
                sides.append(row)
            rows.append({"measure": m.key, "label": m.label, "unit": m.unit, "goal": m.goal,
                         "details": m.details, "cost": m.cost,
                         "load": [min(loads), max(loads)], "sides": sides})
        return rows

    def report(self):
        rows = self.summary()
        print()
        print(f"{'measure':<40}{'side':<16}{'median (min-max)':<26}{'ratio to native':<20}"
              f"{'goal':<8}{'CPU us/op':>10}{'csw/op':>8}{'srv CPU us/op':>15}  load")
        for row in rows:
            first = True
            for s in row["sides"]:
                head = f"{row['label']} [{row['unit']}]" if first else ""
                ratio = fmt_spread(s["ratio"], "{:.2f}") if "ratio" in s else "-"
                goal = row["goal"] if "ratio" in s else ""
                cpu = f"{s['cpu_per_op']['median'] * 1e6:.1f}" if "cpu_per_op" in s else "-"
                csw = f"{s['switches_per_op']['median']:.2f}" if "switches_per_op" in s else "-"
                srv = (f"{s['server_cpu_per_op']['median'] * 1e6:.1f}"
                       if "server_cpu_per_op" in s else "-")
                load = f"{row['load'][0]:.2f}-{row['load'][1]:.2f}" if first else ""
                print(f"{head:<40}{s['side']:<16}{fmt_spread(s['value']):<26}{ratio:<20}"
                      f"{goal:<8}{cpu:>10}{csw:>8}{srv:>15}  {load}")
                first = False
        for row in rows:
            for key, label in row["details"].items():
                values = [f"{s['side']} {fmt_spread(s['details'][key])}"
                          for s in row["sides"] if key in s.get("details", {})]
                print(f"# {row['label']}, {label}: " + ", ".join(values))
        print(f"# {self.load_note}; load average at end: {loadavg_line()}")
        print("# CPU us/op and csw/op: CPU time and context switches of the whole measuring "
              "process over its window, per operation (median); srv: the server beside it")
        if self.opts.json:
            with open(self.opts.json, "w") as f:
                json.dump({"title": self.title, "options": vars(self.opts),
                           "sides": [asdict(s) for s in [self.native, *self.kelvanes]],
                           "summary": rows, "samples": [asdict(s) for s in self.samples]},
                          f, indent=1)


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def fmt_number(x):
    """Enough digits for a benchmark figure, never an exponent."""
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.3g}"


def fmt_spread(s, fmt=None):
    f = fmt.format if fmt else fmt_number
    return f"{f(s['median'])} ({f(s['min'])}-{f(s['max'])})"


def main_guard(fn):
    """Run a script's main; a failed measure ends it with a message, not a
    traceback."""
    try:
        fn()
    except BenchError as e:
        sys.exit(f"benchmark failed: {e}")
