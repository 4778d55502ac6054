"""Helpers shared by the test modules: loopback-only pvAccess settings and
Python snippets run in a subprocess with a timeout."""
import os
import random
import socket
import subprocess
import sys
import textwrap

# Every pvAccess socket of the test run stays on loopback: no search or
# beacon ever leaves this machine.
LOOPBACK_ENV = {
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": "127.0.0.1",
}


def _ephemeral_range():
    """The ports the kernel hands out to sockets bound to port 0."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(word) for word in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999  # Linux's default
    return low, high


_handed_out = set()


def _bindable(port, kind):
    for host in ("127.0.0.1", "0.0.0.0"):  # PVXS's UDP listeners bind the wildcard
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind((host, port))
        except OSError:
            return False
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A port number that nothing uses right now and that nothing takes later
    by chance: it lies below the kernel's ephemeral range, so no socket bound
    to port 0 (PVXS's search sockets and TCP connections, of this process or
    another) can be given it between now and the moment the test binds it;
    and it is never handed out twice in one process."""
    low, _ = _ephemeral_range()
    candidates = range(max(1024, low - 20000), low)
    if len(candidates) >= 1000:
        rng = random.Random()
        for _ in range(200):
            port = rng.choice(candidates)
            if port not in _handed_out and _bindable(port, kind):
                _handed_out.add(port)
                return port
    # No room below the range (an unusual kernel setting): let the kernel choose.
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fresh_pva_env():
    """Loopback settings plus a new pair of ports (TCP server, UDP search)."""
    tcp, udp = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    env = dict(LOOPBACK_ENV)
    env.update(
        EPICS_PVA_SERVER_PORT=str(tcp),
        EPICS_PVAS_SERVER_PORT=str(tcp),
        EPICS_PVA_BROADCAST_PORT=str(udp),
        EPICS_PVAS_BROADCAST_PORT=str(udp),
    )
    return env


def run_python(code, timeout=60, env=None, executable=None, args=()):
    """Run a Python snippet in a new process; returns CompletedProcess.

    The child inherits this process's environment (so the loopback settings
    and ports of the current test), updated with `env`.  A hang ends in
    subprocess.TimeoutExpired after `timeout` seconds, with the child killed.
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [executable or sys.executable, "-c", textwrap.dedent(code), *args],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


NATIVE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "native")


def native_program(name):
    """Path of a native PVXS peer built by `make setup`."""
    path = os.path.join(NATIVE_DIR, name)
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"{path} is missing: run `make setup` first")
    return path


class NativeServer:
    """kelvane-native-server in a subprocess, serving PREFIX:double,
    PREFIX:array, PREFIX:enum, PREFIX:rpc and PREFIX:counter on the current
    (loopback) settings.  Stops when closed; never outlives the test."""

    def __init__(self, prefix, env=None, timeout=20):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.prefix = prefix
        self.proc = subprocess.Popen(
            [native_program("kelvane-native-server"), prefix],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=full_env, text=True,
        )
        line = self._readline(timeout)
        if not line.startswith("READY"):
            self.close()
            raise RuntimeError(f"native server did not start: {line!r}")
        self.port = int(line.split()[1])

    def _readline(self, timeout):
        import selectors
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout):
                return ""
        return self.proc.stdout.readline()

    def name(self, suffix):
        return f"{self.prefix}:{suffix}"

    def close(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the server stops when its stdin closes
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        return self.proc.returncode


def native_client(verb, name, *args, timeout=30):
    """Run kelvane-native-client; returns (ok, text) where text is the
    PVXS text of the result, or the error message."""
    proc = subprocess.run(
        [native_program("kelvane-native-client"), verb, name, *args],
        capture_output=True, text=True, timeout=timeout,
    )
    head, _, rest = proc.stdout.partition("\n")
    if proc.returncode == 0 and head == "OK":
        return True, rest
    return False, head[len("ERROR "):] if head.startswith("ERROR ") else proc.stdout + proc.stderr
