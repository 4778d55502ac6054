"""A handler runs on its server's one worker thread: the calls that would
stop or block that worker from inside a handler are refused, and the last
handle on a server may be dropped there."""
import queue

import pytest

from kelvane.server import Server
from server_testing import scalar_pv
from support import native_client, native_program, run_python

REFUSED = {
    "stop": lambda server: server.stop(),
    "run": lambda server: server.run(),
    "exit": lambda server: server.__exit__(None, None, None),
}


@pytest.mark.parametrize("call", REFUSED.values(), ids=REFUSED.keys())
def test_own_server_refused_in_handler(call):
    raised = []
    box = {}

    def handler(pv, op, value):
        try:
            call(box["server"])
        except RuntimeError as exc:
            raised.append(str(exc))
        op.reply()

    pv = scalar_pv()
    pv.onPut(handler)
    with Server({"own:pv": pv}) as server:
        box["server"] = server
        assert native_client("put", "own:pv", "value=1") == (True, "")
        assert raised and "called from a handler of this server" in raised[0]
        # still serving
        assert native_client("put", "own:pv", "value=2") == (True, "")
    assert len(raised) == 2


def test_other_server_stopped_from_a_handler(pva_env):
    """Only the handler's own server is refused: another server (its own
    worker) stops as usual."""
    stopped = queue.Queue()
    other = Server({"other:pv": scalar_pv()}).start()

    def handler(pv, op, value):
        stopped.put(other.stop())
        op.reply()

    pv = scalar_pv()
    pv.onPut(handler)
    with Server({"main:pv": pv}):
        assert native_client("put", "main:pv", "value=1") == (True, "")
    assert stopped.get(timeout=10) is other


# The handler drops the last handle on its own server: destroying it there
# would join the server's worker from itself.
LAST_HANDLE_IN_HANDLER = """
    import os, socket, sys, time
    from kelvane.data import TypeCodeEnum as T
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV
    client = sys.argv[1]
    port = int(os.environ["EPICS_PVAS_SERVER_PORT"])
    servers = {}

    def handler(pv, op, value):
        servers.clear()  # the last handle
        op.reply()

    pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 1})
    pv.onPut(handler)
    servers["s"] = Server({"last:pv": pv}).start()
    assert os.system(f"{client} put last:pv value=2") == 0
    # the server goes once the handler has returned: its port closes
    for _ in range(1000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        except ConnectionRefusedError:
            print("closed")
            break
        time.sleep(0.01)
"""


def test_last_handle_dropped_in_its_own_handler():
    proc = run_python(LAST_HANDLE_IN_HANDLER, timeout=60, args=[native_program("kelvane-native-client")])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "closed"
    assert "self-joining" not in proc.stderr
