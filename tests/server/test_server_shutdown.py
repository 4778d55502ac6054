"""Scripts that end with a live Server: the process must exit by itself,
promptly and with status 0, also when requests arrive while the
interpreter is finalizing."""
import textwrap

import pytest

from support import native_program, run_python

PREAMBLE = """
    import os, sys, threading, types
    from kelvane.data import TypeCodeEnum as T
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV
    client = sys.argv[1]
    pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 1})
    # handlers that refer to this module's globals: PV, handler and module
    # dictionary form a cycle through PVXS that Python cannot see, so the
    # server outlives the interpreter
    pv.onPut(lambda pv, op, value: op.reply())
    pv.onRPC(lambda pv, op, value: op.reply(value))
"""

EXIT_SCRIPTS = {
    "started": """
        server = Server({"sd:pv": pv}).start()
        assert os.system(f"{client} put sd:pv value=2") == 0
    """,
    "not_started": """
        server = Server({"sd:pv": pv})
    """,
    "run_in_daemon_thread": """
        server = Server({"sd:pv": pv})
        threading.Thread(target=server.run, daemon=True).start()
        assert os.system(f"{client} rpc sd:pv a=1 > /dev/null") == 0
    """,
    "exit_inside_with": """
        with Server({"sd:pv": pv}):
            sys.exit(0)
    """,
    "op_kept_unanswered": """
        kept = []
        pv.onPut(lambda pv, op, value: kept.append(op))
        server = Server({"sd:pv": pv}).start()
        import subprocess
        put = subprocess.Popen([client, "put", "sd:pv", "value=3"], stdout=subprocess.DEVNULL)
        for _ in range(1000):
            if kept:
                break
            threading.Event().wait(0.01)
        assert kept
        put.kill()
        put.wait()
    """,
}


def run_script(body):
    """PREAMBLE then `body`, in a new interpreter that must end by itself."""
    code = textwrap.dedent(PREAMBLE) + textwrap.dedent(body)
    return run_python(code, timeout=30, args=[native_program("kelvane-native-client")])


@pytest.mark.parametrize("body", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_exit_with_live_server(body):
    proc = run_script(body)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr


# A module of its own, dropped while the interpreter finalizes (modules are
# removed then), makes requests from there; the server is kept alive by the
# cycle above, so its handlers fire while Python is shutting down.
REQUEST_DURING_FINALIZATION = """
    class RequestDuringShutdown:
        def __del__(self, system=os.system, client=client):
            system(f"{client} put sd:pv value=2")
            system(f"{client} rpc sd:pv a=1")

    server = Server({"sd:pv": pv}).start()
    holder = types.ModuleType("holder")
    holder.probe = RequestDuringShutdown()
    sys.modules["holder"] = holder
    del holder
"""


def test_request_while_finalizing_gets_an_error_reply():
    """The handler must not touch Python then (a thread that tries to take
    the interpreter lock during finalization is torn down); the client gets
    an error reply instead of waiting."""
    proc = run_script(REQUEST_DURING_FINALIZATION)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ERROR Python interpreter is shutting down"] * 2


# Daemon threads destroying their servers (which gives the interpreter lock
# up while PVXS stops them) as the program exits: a thread that comes back
# after the interpreter began finalizing must be held there, never unwound
# through the module's frames (an abort).
SERVERS_DESTROYED_IN_DAEMON_THREADS = """
    import sys, threading
    from kelvane.server import Server
    ready = threading.Barrier(5)
    go = threading.Event()

    def destroy_at_exit():
        server = Server({}).start()
        ready.wait()
        go.wait()
        del server

    for _ in range(4):
        threading.Thread(target=destroy_at_exit, daemon=True).start()
    ready.wait()
    go.set()
    sys.exit(3)
"""


def test_exit_while_daemon_threads_destroy_servers():
    codes = [run_python(SERVERS_DESTROYED_IN_DAEMON_THREADS, timeout=30).returncode for _ in range(10)]
    assert codes == [3] * 10
