"""SharedPV beyond the core API: read-only PVs, the current value
and whether a PV is open, posts stamped with the time, and callables told
of a PV's first client and of its last leaving."""
import asyncio
import queue
import sys
import threading
import time

import pytest

from kelvane.client import Context, RemoteError
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import SharedPV
from server_testing import scalar_pv, wait_until
from support import native_client

TIMEOUT = 10


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 3 * TIMEOUT))


READONLY = {
    "value": lambda: SharedPV.readonly(NTScalar(T.Float64).build(), NTScalar(T.Float64).create()),
    "dict": lambda: SharedPV.readonly(nt=NTScalar(T.Float64).build(), initial={"value": 2.5}),
    "opened_later": lambda: opened_later(),
}


def opened_later():
    pv = SharedPV.readonly()
    assert not pv.isOpen()
    value = NTScalar(T.Float64).create()
    value.value = 2.5
    pv.open(value)
    return pv


@pytest.mark.parametrize("make", READONLY.values(), ids=READONLY.keys())
def test_readonly_pv_refuses_puts(serve, make):
    pv = make()
    before = pv.fetch().value.as_float()
    serve({"ro:pv": pv})
    assert native_client("put", "ro:pv", "value=9") == (False, "Read-only PV")

    async def main():
        ctx = Context()
        with pytest.raises(RemoteError, match="^Read-only PV$"):
            await asyncio.wait_for(ctx.put("ro:pv", {"value": 9}), TIMEOUT)
        sub = ctx.monitor("ro:pv")
        first = await asyncio.wait_for(sub.pop(), TIMEOUT)
        sub.cancel()
        return (await asyncio.wait_for(ctx.get("ro:pv"), TIMEOUT)), first

    got, first = run(main)
    assert got.value.as_float() == first.value.as_float() == before
    assert pv.fetch().value.as_float() == before


def test_readonly_pv_with_a_put_handler(serve):
    """onPut replaces the refusal, as on any PV."""
    pv = SharedPV.readonly(nt=NTScalar(T.Float64).build(), initial={"value": 1.0})
    pv.onPut(lambda pv, op, value: op.error("only through the handler"))
    serve({"ro:pv": pv})
    assert native_client("put", "ro:pv", "value=9") == (False, "only through the handler")


def test_open_state_and_current_value():
    pv = SharedPV()
    assert pv.isOpen() is False
    with pytest.raises(RuntimeError):
        pv.fetch()
    proto = NTScalar(T.Int32).create()
    pv.open(proto)
    assert pv.isOpen() is True
    update = proto.cloneEmpty()
    update.value = 5
    pv.post(update)
    current = pv.fetch()
    assert current.value.as_int() == 5
    current.value = 6  # a copy: the PV keeps its value
    assert pv.fetch().value.as_int() == 5
    pv.close()
    assert pv.isOpen() is False


def served_time(pv_name):
    async def main():
        ctx = Context()
        value = await asyncio.wait_for(ctx.get(pv_name), TIMEOUT)
        return value.timeStamp.secondsPastEpoch.as_int(), value.timeStamp.nanoseconds.as_int()

    return run(main)


def test_posts_unstamped_by_default(serve):
    pv = scalar_pv()
    assert pv.auto_timestamp is False
    serve({"ts:pv": pv})
    update = pv.fetch().cloneEmpty()  # the PV's own type
    update.value = 1.0
    pv.post(update)
    assert served_time("ts:pv") == (0, 0)


def test_auto_timestamp_stamps_a_copy(serve):
    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 0.0})
    pv.auto_timestamp = True
    serve({"ts:pv": pv})
    update = pv.fetch().cloneEmpty()
    update.value = 1.0
    before = time.time()
    pv.post(update)
    seconds, nanoseconds = served_time("ts:pv")
    assert before - 1 <= seconds + nanoseconds * 1e-9 <= time.time() + 1
    # the posted value is left as it was: posting it again stamps it again
    assert update.timeStamp.secondsPastEpoch.as_int() == 0
    time.sleep(0.01)
    pv.post(update)
    assert served_time("ts:pv") > (seconds, nanoseconds)


def test_auto_timestamp_keeps_a_given_time(serve):
    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 0.0})
    pv.auto_timestamp = True
    serve({"ts:pv": pv})
    update = pv.fetch().cloneEmpty()
    update.assign({"value": 1.0, "timeStamp": {"secondsPastEpoch": 1234}})
    pv.post(update)
    assert served_time("ts:pv") == (1234, 0)


def test_auto_timestamp_reaches_the_handlers_pv(serve):
    seen = []

    def on_put(pv, op, value):
        seen.append(pv.auto_timestamp)
        pv.post(value)
        op.reply()

    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 0.0})
    pv.onPut(on_put)
    pv.auto_timestamp = True  # after installing: the setting is shared
    serve({"ts:pv": pv})
    assert native_client("put", "ts:pv", "value=3") == (True, "")
    assert seen == [True]
    assert served_time("ts:pv")[0] > 0


def test_first_connect_and_last_disconnect(serve):
    events = queue.Queue()
    pv = scalar_pv()
    pv.onFirstConnect(lambda p: events.put(("first", type(p), threading.get_ident())))
    pv.onLastDisconnect(lambda p: events.put(("last", type(p), threading.get_ident())))
    serve({"ev:pv": pv})

    async def two_clients():
        one, two = Context(), Context()
        await asyncio.wait_for(one.get("ev:pv"), TIMEOUT)
        await asyncio.wait_for(two.get("ev:pv"), TIMEOUT)
        one.close()
        two.close()

    run(two_clients)
    first = events.get(timeout=TIMEOUT)
    last = events.get(timeout=TIMEOUT)
    assert (first[:2], last[:2]) == (("first", SharedPV), ("last", SharedPV))
    assert first[2] != threading.get_ident()  # the server's worker
    assert events.empty()  # once for both clients


def test_connect_callback_errors_go_to_the_unraisable_hook(serve, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    pv = scalar_pv()
    pv.onFirstConnect(lambda p: 1 / 0)
    serve({"ev:pv": pv})
    assert native_client("get", "ev:pv")[0]
    assert wait_until(lambda: reports)
    assert reports[0].exc_type is ZeroDivisionError
    assert reports[0].object == "kelvane SharedPV onFirstConnect callback"


def test_coroutine_connect_callback_runs_on_the_loop(serve):
    async def main():
        done = asyncio.Event()
        threads = []

        async def on_first(pv):
            await asyncio.sleep(0)
            threads.append(threading.get_ident())
            done.set()

        pv = scalar_pv()
        pv.onFirstConnect(on_first)
        serve({"ev:pv": pv})
        ctx = Context()
        await asyncio.wait_for(ctx.get("ev:pv"), TIMEOUT)
        await asyncio.wait_for(done.wait(), TIMEOUT)
        return threads

    assert run(main) == [threading.get_ident()]


def test_coroutine_connect_callback_refused_without_a_loop():
    async def on_first(pv):
        pass

    with pytest.raises(TypeError, match="no event loop is running"):
        scalar_pv().onFirstConnect(on_first)
