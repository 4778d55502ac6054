"""Helpers shared by the test modules: loopback-only pvAccess settings and
Python snippets run in a subprocess with a timeout."""
import os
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


def free_port(kind=socket.SOCK_STREAM):
    """A port number on 127.0.0.1 that nothing uses right now."""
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
