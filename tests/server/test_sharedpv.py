"""SharedPV: construction, open/post/close, and the lifetime of the
callables installed with onPut/onRPC.  What a PV holds is read back with
the native PVXS client."""
import gc
import weakref

import pytest

from kelvane.data import Member, NoFieldError, TypeDef
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV
from server_testing import scalar_pv
from support import native_client, native_program, run_python

DOUBLE = NTScalar(T.Float64)


def served_value(serve, pv, name="s:pv"):
    serve({name: pv})
    ok, text = native_client("get", name)
    assert ok, text
    return text


@pytest.mark.parametrize(
    "args",
    [
        (None,),
        (DOUBLE.build(),),
        (DOUBLE.build(), 1.5),
        (DOUBLE.build(), 1),
        (DOUBLE.build(), "1.5"),
        (DOUBLE.build(), [1.5]),
        (DOUBLE.build(), None),
        ({"value": 1.5}, DOUBLE.build()),
    ],
    ids=["None", "typedef-alone", "float", "int", "str", "list", "initial-None", "swapped"],
)
def test_constructor_refuses(args):
    with pytest.raises(TypeError):
        SharedPV(*args)


@pytest.mark.parametrize(
    "make",
    [
        lambda nt, initial: SharedPV(nt=nt, initial=initial),
        lambda nt, initial: SharedPV(nt, initial),
    ],
    ids=["keywords", "positional"],
)
def test_typed_from_dict(serve, make):
    pv = make(DOUBLE.build(), {"value": 2.5, "alarm": {"severity": 2}})
    text = served_value(serve, pv)
    assert "double value = 2.5" in text
    assert "int32_t severity = 2" in text


def test_typed_from_dict_unknown_field():
    with pytest.raises(NoFieldError):
        SharedPV(nt=DOUBLE.build(), initial={"value": 1.0, "nope": 2})


def test_typed_from_value_takes_a_copy_with_the_definitions_type(serve):
    definition = TypeDef(T.Struct, [Member(T.Float64, "value"), Member(T.String, "extra")])
    initial = DOUBLE.create()  # another structure: only `value` is shared
    initial.value = 2.0
    pv = SharedPV(nt=definition, initial=initial)
    initial.value = 9.0  # too late: the PV took a copy
    text = served_value(serve, pv)
    assert "double value = 2\n" in text
    assert "extra" in text and "alarm" not in text


def test_unopened_pv_opened_later(serve, background_client):
    pv = SharedPV()
    serve({"s:pv": pv})
    client = background_client("get", "s:pv")
    # no type yet: the GET waits until the PV is opened
    assert not client.answered_within(0.3)
    value = DOUBLE.create()
    value.value = 7.0
    pv.open(value)
    ok, text = client.result()
    assert ok and "double value = 7" in text


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda pv: pv.open({"value": 1.0}), TypeError, None),
        (lambda pv: pv.post({"value": 1.0}), TypeError, None),
        (lambda pv: pv.open(DOUBLE.create()), RuntimeError, "close() first"),
        (lambda pv: pv.post(NTScalar(T.Int32).create()), RuntimeError,
         "post() requires the exact type of open()"),
        (lambda pv: pv.onPut(1), TypeError, None),
        (lambda pv: pv.onRPC("not callable"), TypeError, None),
    ],
    ids=["open-dict", "post-dict", "open-twice", "post-other-type", "onPut-int", "onRPC-str"],
)
def test_refused_calls(call, exc, message):
    pv = scalar_pv()
    with pytest.raises(exc) as info:
        call(pv)
    if message:
        assert message in str(info.value)


def test_post_before_open():
    with pytest.raises(RuntimeError, match="open"):
        SharedPV().post(DOUBLE.create())


def test_post_close_reopen(serve):
    definition = DOUBLE.build()
    pv = SharedPV(nt=definition, initial={"value": 1.0})
    serve({"s:pv": pv})
    # post() wants a value of the very type the PV was opened with
    update = definition.create()
    update.value = 3.0
    pv.post(update)
    assert "double value = 3" in native_client("get", "s:pv")[1]
    pv.close()
    # a closed PV may be opened again, with another type
    other = NTScalar(T.Int32).create()
    other.value = 5
    pv.open(other)
    assert "int32_t value = 5" in native_client("get", "s:pv")[1]


class Handler:
    def __call__(self, pv, op, value):
        op.reply()


def test_installed_callable_kept_alive_until_replaced(serve):
    pv = scalar_pv()
    handler = Handler()
    alive = weakref.ref(handler)
    pv.onPut(handler)
    del handler
    gc.collect()
    assert alive() is not None
    serve({"s:pv": pv})
    assert native_client("put", "s:pv", "value=1") == (True, "")
    # replacing the handler releases the first callable
    pv.onPut(lambda pv, op, value: op.error("replaced"))
    gc.collect()
    assert alive() is None
    assert native_client("put", "s:pv", "value=1") == (False, "replaced")


def test_callable_released_with_the_last_pv_handle():
    handler = Handler()
    alive = weakref.ref(handler)
    pv = scalar_pv()
    pv.onRPC(handler)
    server = Server({"s:pv": pv})
    del handler, pv
    gc.collect()
    assert alive() is not None  # the server's source still holds the PV
    del server
    gc.collect()
    assert alive() is None


def test_close_from_another_thread_during_a_handler():
    """close() waits for the server worker, which is running a Python
    handler: it must give up the interpreter lock while it waits."""
    code = """
        import subprocess, sys, threading, time
        from kelvane.data import TypeCodeEnum as T
        from kelvane.nt import NTScalar
        from kelvane.server import Server, SharedPV

        closer = []
        pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 1.0})

        def on_put(pv, op, value):
            op.reply()
            # close from another thread while this handler still runs on
            # the worker; the worker needs the interpreter lock back after
            # the sleep
            closer.append(threading.Thread(target=pv.close))
            closer[0].start()
            time.sleep(0.3)

        pv.onPut(on_put)
        with Server({"c:pv": pv}):
            put = subprocess.run([sys.argv[1], "put", "c:pv", "value=2"],
                                 capture_output=True, text=True, timeout=20)
            closer[0].join(20)
            print(put.stdout.split()[0], closer[0].is_alive())
    """
    proc = run_python(code, timeout=60, args=[native_program("kelvane-native-client")])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["OK", "False"]
