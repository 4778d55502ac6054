"""Fixtures of the command-line tests: the installed `kelvane` console
script, run as a subprocess on this test's loopback settings (inherited
from the environment), and `kelvane serve` as a running server."""
import importlib.metadata
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
KELVANE = pathlib.Path(sys.executable).parent / "kelvane"


@pytest.fixture(scope="session")
def kelvane_exe():
    """The venv's console script, checked to run the source under test:
    the installed tool must be the worktree's (else `make setup`)."""
    if not os.access(KELVANE, os.X_OK):
        pytest.fail(f"{KELVANE} is missing: run `make setup`")
    dist = importlib.metadata.distribution("kelvane")
    for source in sorted((REPO / "kelvane" / "cli").glob("*.py")):
        installed = pathlib.Path(dist.locate_file(f"kelvane/cli/{source.name}"))
        if not installed.exists() or installed.read_bytes() != source.read_bytes():
            pytest.fail(f"the installed {installed} differs from {source}: run `make setup`")
    return str(KELVANE)


class Tool:
    """Runs `kelvane ARGS...` to completion, within a time limit."""

    def __init__(self, exe):
        self.exe = exe

    def __call__(self, *args, timeout=60, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run([self.exe, *args], capture_output=True, text=True,
                              timeout=timeout, env=full_env, stdin=subprocess.DEVNULL)


@pytest.fixture
def kelvane(kelvane_exe):
    """`kelvane("get", "X", "-w", "2")` -> CompletedProcess (text)."""
    return Tool(kelvane_exe)


class Running:
    """A `kelvane` subprocess that runs until it is interrupted.  A thread
    per output stream collects its lines, so that `line()` and `err_line()`
    wait (boundedly) for the next one; `interrupt()` sends SIGINT as Ctrl-C
    does and returns (status, rest of stdout, rest of stderr)."""

    def __init__(self, exe, *args):
        self.args = args
        self.proc = subprocess.Popen(
            [exe, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
        self._lines = {"out": queue.Queue(), "err": queue.Queue()}
        self._readers = [threading.Thread(target=self._collect, args=(stream, self._lines[key]))
                         for key, stream in (("out", self.proc.stdout), ("err", self.proc.stderr))]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _collect(stream, lines):
        for line in stream:
            lines.put(line)
        lines.put(None)  # the stream ended

    def _next(self, key, timeout):
        try:
            line = self._lines[key].get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"kelvane {' '.join(self.args)}: no output within {timeout} s")
        if line is None:
            self._lines[key].put(None)
            raise EOFError(f"kelvane {' '.join(self.args)} ended")
        return line.rstrip("\n")

    def line(self, timeout=30):
        """The next line of standard output (without its newline)."""
        return self._next("out", timeout)

    def err_line(self, timeout=30):
        """The next line of standard error (without its newline)."""
        return self._next("err", timeout)

    def interrupt(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def wait(self, timeout=30):
        try:
            self.proc.wait(timeout)
        finally:
            self.close()
        rest = {}
        for key, lines in self._lines.items():
            collected = []
            while not lines.empty():  # the readers have ended: all is there
                collected.append(lines.get_nowait() or "")
            rest[key] = "".join(collected)
        return self.proc.returncode, rest["out"], rest["err"]

    def close(self):
        """Kill the process if it still runs; the readers end with its output."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(30)


@pytest.fixture
def start(kelvane_exe):
    """`start("monitor", "X")` -> Running; whatever is still running at the
    end of the test is killed."""
    started = []

    def start(*args):
        started.append(Running(kelvane_exe, *args))
        return started[-1]

    yield start
    for running in started:
        running.close()


SERVED_FILE = """\
# PVs from a file, next to those of the command line
[pvs."sv:mode"]
type = "enum"
choices = ["off", "standby", "on"]
value = "standby"

[pvs."sv:limit"]
type = "double"
value = 10.5
writable = false

[pvs."sv:names"]
type = "string[]"
value = ["a", "b"]
"""


@pytest.fixture
def served(start, tmp_path):
    """`kelvane serve` with command-line and file PVs:

    sv:temp  double 21.5      sv:count int32 3        sv:wave int32[] 1,2,3
    sv:text  string "hello"   sv:ro    double 1 (read-only, -r)
    sv:mode  enum off/standby/on at standby   sv:limit double 10.5 (read-only)
    sv:names string[] a,b

    Yields the Running server (its stdout shows each put).  At the end it
    is interrupted and must stop with status 0 and no traceback.
    """
    path = tmp_path / "pvs.toml"
    path.write_text(SERVED_FILE)
    server = start("serve", "sv:temp=21.5", "sv:count=3", "sv:wave=[1,2,3]", "sv:text=hello",
                   "sv:ro=double:1", "-r", "sv:ro", "-f", str(path))
    ready = server.err_line()
    assert ready.startswith("kelvane serve: serving sv:temp (Float64, writable)"), ready
    yield server
    status, out, err = server.interrupt()
    assert status == 0 and "Traceback" not in err, err
