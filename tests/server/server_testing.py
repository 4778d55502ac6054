"""Helpers for the server tests: bounded polling, a ready-made PV, and the
native PVXS client run in the background so that a request can be left
pending while a test acts on the server side."""
import subprocess
import time

from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import SharedPV
from support import native_program


def wait_until(predicate, timeout=10.0, interval=0.01):
    """Poll `predicate` until it is true or `timeout` seconds have passed;
    returns its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(interval)


def scalar_pv(value=0.0, code=T.Float64):
    """An open NTScalar PV holding `value`."""
    return SharedPV(nt=NTScalar(code).build(), initial={"value": value})


class BackgroundClient:
    """kelvane-native-client started without waiting for its answer."""

    def __init__(self, verb, name, *args):
        self.proc = subprocess.Popen(
            [native_program("kelvane-native-client"), verb, name, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def pending(self):
        return self.proc.poll() is None

    def result(self, timeout=20):
        """(ok, text) as support.native_client gives it."""
        out, err = self.proc.communicate(timeout=timeout)
        head, _, rest = out.partition("\n")
        if self.proc.returncode == 0 and head == "OK":
            return True, rest
        return False, head[len("ERROR "):] if head.startswith("ERROR ") else out + err

    def answered_within(self, seconds):
        """True if the client ended (answered or failed) within `seconds`."""
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return False
        return True

    def kill(self):
        if self.pending():
            self.proc.kill()
        self.proc.communicate()
