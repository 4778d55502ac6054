"""kelvane's client against kelvane's server over real pvAccess (loopback),
both in one process: every request crosses from the event loop to PVXS
threads and back, and every server handler takes the interpreter lock on a
PVXS thread while the client waits on the loop."""
import asyncio
import os
import threading

import pytest

from kelvane.client import Context, RemoteError
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV

TIMEOUT = 10.0


class Recorder:
    """PUT/RPC handler that remembers what it saw and answers as told."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []
        self.threads = set()

    def __call__(self, pv, op, value):
        self.calls.append((type(pv).__name__, type(op).__name__, value.as_py()))
        self.threads.add(threading.get_ident())
        self.answer(pv, op, value)


def post_and_reply(pv, op, value):
    pv.post(value)
    op.reply()


@pytest.fixture
def served():
    """A started Server with a writable double PV whose PUT handler records
    the requests, and an RPC PV; yields (names, handlers)."""
    put_handler = Recorder(post_and_reply)
    rpc_handler = Recorder(lambda pv, op, value: op.reply(value))
    scalar = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 1.5})
    scalar.onPut(put_handler)
    rpc = SharedPV()
    rpc.onRPC(rpc_handler)
    with Server({"rt:scalar": scalar, "rt:rpc": rpc}) as server:
        yield server, put_handler, rpc_handler


async def get_value(ctx, name):
    return (await asyncio.wait_for(ctx.get(name), TIMEOUT)).value.as_py()


def test_get_put_get(served):
    _, put_handler, _ = served

    async def main():
        ctx = Context()
        first = await asyncio.wait_for(ctx.get("rt:scalar"), TIMEOUT)
        assert type(first).__name__ == "Value"
        assert first.value.as_float() == 1.5
        await asyncio.wait_for(ctx.put("rt:scalar", {"value": 4.25}), TIMEOUT)
        assert await get_value(ctx, "rt:scalar") == 4.25

    asyncio.run(main())
    # the handler ran once, on a PVXS thread, with (SharedPV, ExecOp, Value)
    assert len(put_handler.calls) == 1
    assert put_handler.calls[0][:2] == ("SharedPV", "ExecOp")
    assert put_handler.calls[0][2]["value"] == 4.25
    assert threading.get_ident() not in put_handler.threads


def test_put_sends_a_snapshot(served):
    async def main():
        ctx = Context()
        request = {"value": 7.0}
        future = ctx.put("rt:scalar", request)
        request["value"] = 99.0  # too late: put took a deep copy
        await asyncio.wait_for(future, TIMEOUT)
        return await get_value(ctx, "rt:scalar")

    assert asyncio.run(main()) == 7.0


def test_rpc_arguments_are_typed(served):
    _, _, rpc_handler = served

    async def main():
        ctx = Context()
        return await asyncio.wait_for(
            ctx.rpc("rt:rpc", a=1, b=2.5, c="text", d=True), TIMEOUT)

    reply = asyncio.run(main())
    query = reply.query
    assert [(f.type().code, f.as_py()) for f in query] == [
        (T.Int64, 1), (T.Float64, 2.5), (T.String, "text"), (T.Int64, 1)]
    assert rpc_handler.calls[0][2]["query"] == {"a": 1, "b": 2.5, "c": "text", "d": 1}


def test_list_names_the_served_pvs(served, pva_env):
    async def main():
        ctx = Context()
        return await asyncio.wait_for(
            ctx.list(f"127.0.0.1:{pva_env['EPICS_PVAS_SERVER_PORT']}"), TIMEOUT)

    reply = asyncio.run(main())
    assert sorted(reply.value.as_list()) == ["rt:rpc", "rt:scalar"]


def raise_value_error(pv, op, value):
    raise ValueError("out of range")


class Bad(Exception):
    pass


def raise_bad(pv, op, value):
    raise Bad("x")


@pytest.mark.parametrize(
    "handler, message",
    [
        (lambda pv, op, value: op.error("no"), "no"),
        (raise_value_error, "ValueError: out of range"),
        (raise_bad, "Bad: x"),
    ],
)
def test_handler_errors_reach_the_client(handler, message):
    pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 0})
    pv.onPut(handler)
    pv.onRPC(handler)

    async def main():
        ctx = Context()
        for request in (ctx.put("err:pv", {"value": 1}), ctx.rpc("err:pv", a=1)):
            with pytest.raises(RemoteError) as info:
                await asyncio.wait_for(request, TIMEOUT)
            assert str(info.value) == message
            assert isinstance(info.value, RuntimeError)

    with Server({"err:pv": pv}):
        asyncio.run(main())


def test_put_of_a_plain_number_fails_in_assign(served):
    async def main():
        ctx = Context()
        with pytest.raises(TypeError) as info:
            await asyncio.wait_for(ctx.put("rt:scalar", 5), TIMEOUT)
        return info.value

    err = asyncio.run(main())
    assert "assign" in str(err)


def test_cancelled_put_leaves_the_server_usable():
    """A put whose handler never answers is cancelled from the client; the
    next requests still work."""
    pending_ops = []
    pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 0})
    pv.onPut(lambda pv, op, value: pending_ops.append(op))

    async def main():
        ctx = Context()
        future = ctx.put("hang:pv", {"value": 1})
        for _ in range(100):  # bounded wait for the handler to hold the op
            if pending_ops:
                break
            await asyncio.sleep(0.05)
        assert pending_ops, "the PUT never reached the handler"
        future.cancel()
        await asyncio.sleep(0.1)
        assert future.cancelled()
        assert await get_value(ctx, "hang:pv") == 0

    with Server({"hang:pv": pv}):
        asyncio.run(main())
    pending_ops.clear()


def test_many_concurrent_puts_and_gets(served):
    """200 puts and 200 gets in flight at once on one PV: client callbacks
    and server handlers all take the interpreter lock on PVXS threads."""
    _, put_handler, _ = served

    async def main():
        ctx = Context()
        await get_value(ctx, "rt:scalar")  # connect first
        requests = []
        for i in range(200):
            requests.append(ctx.put("rt:scalar", {"value": float(i)}))
            requests.append(ctx.get("rt:scalar"))
        results = await asyncio.wait_for(asyncio.gather(*requests), 60)
        gets = [r.value.as_float() for r in results[1::2]]
        assert all(0.0 <= g <= 199.0 or g == 1.5 for g in gets)

    asyncio.run(main())
    assert len(put_handler.calls) == 200
