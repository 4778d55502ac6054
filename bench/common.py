"""Shared by the benchmarks: loopback-only pvAccess settings and timing."""
import os
import socket
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE_DIR = os.path.join(ROOT, "build", "native")


def use_loopback():
    """Point every Context and Server of this process (and its children) at
    loopback, on ports nobody else uses.  Call before creating any."""
    def free(kind):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            return str(s.getsockname()[1])
    tcp, udp = free(socket.SOCK_STREAM), free(socket.SOCK_DGRAM)
    os.environ.update(
        EPICS_PVA_AUTO_ADDR_LIST="NO",
        EPICS_PVA_ADDR_LIST="127.0.0.1",
        EPICS_PVAS_INTF_ADDR_LIST="127.0.0.1",
        EPICS_PVAS_AUTO_BEACON_ADDR_LIST="NO",
        EPICS_PVAS_BEACON_ADDR_LIST="127.0.0.1",
        EPICS_PVA_SERVER_PORT=tcp, EPICS_PVAS_SERVER_PORT=tcp,
        EPICS_PVA_BROADCAST_PORT=udp, EPICS_PVAS_BROADCAST_PORT=udp,
    )
    return int(tcp)


def native(name):
    path = os.path.join(NATIVE_DIR, name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing: run `make setup` first")
    return path


def best_of(fn, repeat=5):
    """Smallest wall time of `repeat` calls of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def header(title):
    import kelvane
    print(f"# {title}")
    print(f"# {kelvane.pvxs_version()}, Python {sys.version.split()[0]}, {os.cpu_count()} cores")
