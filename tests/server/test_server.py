"""Server: construction, sources, start/stop, the with statement, and
run()/interrupt() — every call releases the interpreter lock, so Python
handlers keep running on the PVXS worker meanwhile."""
import contextlib

import pytest

from kelvane.server import Server, SharedPV
from server_testing import scalar_pv
from support import native_client, native_program, run_python

BUILTIN_SOURCES = [("__builtin", -1), ("__server", -1)]


def serves(name):
    """True if a GET of `name` is answered (over loopback)."""
    ok, _ = native_client("get", name)
    return ok


def not_answered(background_client, name):
    """True if a GET of `name` gets no answer for a while."""
    return not background_client("get", name).answered_within(1.0)


@pytest.mark.parametrize(
    "make, sources",
    [
        (lambda: Server(), BUILTIN_SOURCES),
        (lambda: Server({}), BUILTIN_SOURCES + [("StaticSource", 0)]),
        (lambda: Server({"a": SharedPV()}), BUILTIN_SOURCES + [("StaticSource", 0)]),
        (lambda: Server(provider={"a": SharedPV()}), BUILTIN_SOURCES + [("StaticSource", 0)]),
    ],
    ids=["from-env", "empty-dict", "dict", "keyword"],
)
def test_sources(make, sources):
    server = make()
    listed = server.listSource()
    assert type(listed) is list and all(type(s) is tuple for s in listed)
    assert sorted(listed) == sorted(sources)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (([("a", SharedPV())],), {}),
        (({"a": 1},), {}),
        (({"a": None},), {}),
        (({1: SharedPV()},), {}),
        ((), {"pvs": {}}),
        (({}, {}), {}),
    ],
    ids=["list", "int-value", "None-value", "int-key", "wrong-keyword", "two-args"],
)
def test_constructor_refuses(args, kwargs):
    with pytest.raises(TypeError):
        Server(*args, **kwargs)


def test_created_stopped_then_started_and_chained(background_client):
    pv = scalar_pv(1.0)
    server = Server({"srv:pv": pv})
    assert not_answered(background_client, "srv:pv")
    # start() and stop() answer the same server, so calls chain
    assert server.start().listSource() == server.listSource()
    assert serves("srv:pv")
    server.stop()


def test_dict_entries_share_the_pvs(serve):
    pv = scalar_pv(1.0)
    serve({"srv:a": pv, "srv:b": pv})
    # written under one name (the default PUT handler posts), read under the other
    assert native_client("put", "srv:a", "value=6") == (True, "")
    assert "double value = 6" in native_client("get", "srv:b")[1]


class Boom(Exception):
    pass


@pytest.mark.parametrize("raises", [False, True], ids=["normal-exit", "raising-exit"])
def test_with_statement(background_client, raises):
    server = Server({"srv:pv": scalar_pv(1.0)})
    with pytest.raises(Boom) if raises else contextlib.nullcontext():
        with server as entered:
            assert entered is not server and type(entered) is Server
            assert serves("srv:pv")
            # the target controls the same server
            entered.stop()
            assert not_answered(background_client, "srv:pv")
            server.start()
            assert serves("srv:pv")
            if raises:
                raise Boom
    assert not_answered(background_client, "srv:pv")


def test_exit_takes_any_three_arguments():
    server = Server({})
    server.start()
    assert server.__exit__(None, None, None) is None
    assert server.__exit__(1, "two", object()) is None
    with pytest.raises(TypeError):
        server.__exit__(None, None)


RUN_SCRIPT = """
    import subprocess, sys, threading
    from kelvane.data import TypeCodeEnum as T
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV

    puts = []
    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 1.0})
    pv.onPut(lambda pv, op, value: (puts.append(value.value.as_float()), op.reply()))
    server = Server({"run:pv": pv})
    runner = threading.Thread(target=server.run)
    runner.start()
    # run() blocks only its own thread: this one runs Python, and the worker
    # runs the handler, while it blocks
    counted = sum(range(100000))
    put = subprocess.run([sys.argv[1], "put", "run:pv", "value=2"],
                         capture_output=True, text=True, timeout=20)
    still_running = runner.is_alive()
    server.interrupt()
    runner.join(20)
    print(put.stdout.split()[0], puts, still_running, runner.is_alive())
"""


def test_run_until_interrupt_from_another_thread():
    proc = run_python(RUN_SCRIPT, timeout=60, args=[native_program("kelvane-native-client")])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["OK", "[2.0]", "True", "False"]


STOP_DURING_HANDLER_SCRIPT = """
    import subprocess, sys, threading, time
    from kelvane.data import TypeCodeEnum as T
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV

    in_handler = threading.Event()

    def on_put(pv, op, value):
        op.reply()
        in_handler.set()
        # the worker needs the interpreter lock back after this, while the
        # main thread is stopping or destroying the server
        time.sleep(0.3)

    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 1.0})
    pv.onPut(on_put)
    server = Server({"stop:pv": pv}).start()
    client = subprocess.Popen([sys.argv[1], "put", "stop:pv", "value=2"],
                              stdout=subprocess.PIPE, text=True)
    assert in_handler.wait(20)
    {action}
    print(client.communicate(timeout=20)[0].split()[0])
"""


@pytest.mark.parametrize("action", ["server.stop()", "del server"], ids=["stop", "destroy"])
def test_stop_or_destroy_while_a_handler_runs(action):
    script = STOP_DURING_HANDLER_SCRIPT.replace("{action}", action)
    proc = run_python(script, timeout=60, args=[native_program("kelvane-native-client")])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["OK"]
