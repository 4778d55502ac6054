"""Shared by the benchmarks: loopback-only pvAccess settings and timing."""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE_DIR = os.path.join(ROOT, "build", "native")
sys.path.insert(0, os.path.join(ROOT, "tests"))  # support.py: loopback settings


def use_loopback():
    """Point every Context and Server of this process (and its children) at
    loopback, on ports nobody else uses.  Call before creating any.  The
    settings are the test suite's own."""
    from support import fresh_pva_env

    env = fresh_pva_env()
    os.environ.update(env)
    return int(env["EPICS_PVAS_SERVER_PORT"])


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
