"""One-shot client operations (get, put, rpc, list) against a native PVXS
server in another process and a kelvane Server in this one: what the
futures resolve to, what reaches the server, how failures surface, and what
cancelling a future does to the network operation behind it."""
import asyncio
import collections.abc
import decimal
import os
import sys
import threading

import pytest

from kelvane.client import Context, RemoteError
from kelvane.data import NoFieldError, TypeCodeEnum as T, Value
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV
from support import native_client

TIMEOUT = 10.0

ENUM_CHOICES = ["zero", "one", "two"]


def run(main):
    """Run coroutine function `main` on a new event loop, bounded."""
    return asyncio.run(asyncio.wait_for(main(), 3 * TIMEOUT))


@pytest.mark.parametrize(
    "suffix, expected",
    [
        ("double", 0.0),
        ("array", [1, 2, 3]),
        ("enum", {"index": 0, "choices": ENUM_CHOICES}),
    ],
)
def test_get_resolves_to_the_pv_value(native_server, suffix, expected):
    async def main():
        ctx = Context()  # a context closes when dropped: keep it
        future = ctx.get(native_server.name(suffix))
        assert isinstance(future, asyncio.Future) and not future.done()
        return await asyncio.wait_for(future, TIMEOUT)

    result = run(main)
    assert type(result) is Value
    assert result.value.as_py() == expected


@pytest.mark.parametrize(
    "suffix, request_, expected, native_text",
    [
        ("double", {"value": 2.5}, 2.5, "double value = 2.5"),
        ("array", {"value": [7, 8]}, [7, 8], "int32_t[] value = {2}[7, 8]"),
        ("enum", {"value": {"index": 2}}, {"index": 2, "choices": ENUM_CHOICES}, "int32_t index = 2"),
    ],
)
def test_put_reaches_the_server(native_server, suffix, request_, expected, native_text):
    name = native_server.name(suffix)

    async def main():
        ctx = Context()
        put_result = await asyncio.wait_for(ctx.put(name, request_), TIMEOUT)
        after = await asyncio.wait_for(ctx.get(name), TIMEOUT)
        return put_result, after

    put_result, after = run(main)
    # PVXS reports a put's success with an empty value
    assert type(put_result) is Value and not put_result
    assert after.value.as_py() == expected
    # and a client that is not kelvane sees it too
    ok, text = native_client("get", name)
    assert ok and native_text in text, text


def test_put_sends_the_value_as_it_was_at_the_call(served):
    async def main():
        ctx = Context()
        request_ = {"value": {"index": 1}}
        future = ctx.put("cl:enum", request_)
        request_["value"]["index"] = 2  # too late, even deep inside
        request_["alarm"] = {"severity": 2}
        await asyncio.wait_for(future, TIMEOUT)

    run(main)
    [(_, _, sent)] = served.calls
    assert sent["value"]["index"] == 1
    assert sent["alarm"]["severity"] == 0


class Raised(Exception):
    """Remembers every instance, to check identity on the far side."""

    instances = []

    def __init__(self, *args):
        super().__init__(*args)
        self.instances.append(self)
        self.thread = threading.get_ident()


class FailingSequence(collections.abc.Sequence):
    """Fails when Value.assign reads it, on whatever thread that is."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise Raised("cannot read element %d" % index)


def test_put_value_is_built_on_a_pvxs_thread_by_value_assign(native_server):
    """The error raised while the value is built reaches the awaiting code
    as the very same object, and it was raised on another thread."""
    Raised.instances.clear()

    async def main():
        ctx = Context()
        future = ctx.put(native_server.name("array"), {"value": FailingSequence()})
        with pytest.raises(Raised) as info:
            await asyncio.wait_for(future, TIMEOUT)
        return info.value

    raised = run(main)
    assert Raised.instances == [raised]
    assert raised.thread != threading.get_ident()
    # nothing was written
    ok, text = native_client("get", native_server.name("array"))
    assert ok and "[1, 2, 3]" in text


@pytest.mark.parametrize(
    "make_value, raised_by, error",
    [
        # no deep copy support: put itself raises, nothing is started
        (lambda: NTScalar(T.Float64).create(), "put", TypeError),
        # started, and Value.assign refuses on the PVXS thread
        (lambda: 5.0, "future", TypeError),
        (lambda: [1.0], "future", TypeError),
        (lambda: {"nosuch": 1}, "future", NoFieldError),
    ],
    ids=["Value", "number", "list", "unknown field"],
)
def test_put_of_a_value_that_cannot_be_sent(served, make_value, raised_by, error):
    async def main():
        ctx = Context()
        if raised_by == "put":
            with pytest.raises(error):
                ctx.put("cl:double", make_value())
        else:
            future = ctx.put("cl:double", make_value())
            with pytest.raises(error):
                await asyncio.wait_for(future, TIMEOUT)
        # the PV is untouched and still takes a good put
        assert (await asyncio.wait_for(ctx.get("cl:double"), TIMEOUT)).value.as_py() == 1.5
        await asyncio.wait_for(ctx.put("cl:double", {"value": 3.0}), TIMEOUT)

    run(main)
    assert served.calls == [("put", "cl:double", served.calls[0][2])]
    assert served.calls[0][2]["value"] == 3.0


class IntLike(int):
    pass


class FloatLike(float):
    pass


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(a=1, b=2.5, c=True), [("a", T.Int64, 1), ("b", T.Float64, 2.5), ("c", T.Int64, 1)]),
        (dict(low=-(2**63), high=2**63 - 1), [("low", T.Int64, -(2**63)), ("high", T.Int64, 2**63 - 1)]),
        (dict(s="text", b=b"raw", ba=bytearray(b"buf")),
         [("s", T.String, "text"), ("b", T.String, "raw"), ("ba", T.String, "buf")]),
        (dict(i=IntLike(7), f=FloatLike(0.25), n=False), [("i", T.Int64, 7), ("f", T.Float64, 0.25), ("n", T.Int64, 0)]),
        # the caller's order is kept
        (dict(z=1, y="a", x=2.0), [("z", T.Int64, 1), ("y", T.String, "a"), ("x", T.Float64, 2.0)]),
    ],
    ids=["int-float-bool", "int64 limits", "text", "subclasses", "order"],
)
def test_rpc_arguments_are_typed(served, kwargs, expected):
    async def main():
        ctx = Context()
        return await asyncio.wait_for(ctx.rpc("cl:rpc", **kwargs), TIMEOUT)

    reply = run(main)
    query = reply.query
    assert [(name, field.type().code, field.as_py())
            for name, field in zip(query.as_py(), query)] == expected
    assert served.calls == [("rpc", "cl:rpc", reply.as_py())]


def test_rpc_without_arguments_sends_none(native_server):
    async def main():
        ctx = Context()
        return await asyncio.wait_for(ctx.rpc(native_server.name("rpc")), TIMEOUT)

    reply = run(main)  # the echo of an empty request
    assert type(reply) is Value and reply.type().code == T.Null


@pytest.mark.parametrize(
    "value, type_name",
    [([1, 2], "list"), (2**70, "int"), (-(2**63) - 1, "int"), (None, "NoneType"),
     (decimal.Decimal("1.5"), "decimal.Decimal"), ({"a": 1}, "dict")],
)
def test_rpc_argument_that_does_not_convert_sends_nothing(served, value, type_name):
    async def main():
        ctx = Context()
        with pytest.raises(RuntimeError) as info:
            ctx.rpc("cl:rpc", good=1, bad=value)
        await asyncio.wait_for(ctx.rpc("cl:rpc", after=1), TIMEOUT)
        return info.value

    error = run(main)
    assert type(error) is RuntimeError
    assert f"<class '{type_name}'>" in str(error)
    # only the second request reached the server
    assert [call[2]["query"] for call in served.calls] == [{"after": 1}]


def test_list_returns_the_served_names(served, native_server, pva_env):
    async def main():
        ctx = Context()
        ours = ctx.list(f"127.0.0.1:{pva_env['EPICS_PVAS_SERVER_PORT']}")
        native = ctx.list(f"127.0.0.1:{native_server.port}")
        return await asyncio.wait_for(asyncio.gather(ours, native), TIMEOUT)

    ours, native = run(main)
    assert sorted(ours.value.as_py()) == sorted(served.pvs)
    assert sorted(native.value.as_py()) == [
        native_server.name(s) for s in ("array", "counter", "double", "enum", "rpc")]


@pytest.mark.parametrize(
    "start, message",
    [
        (lambda ctx: ctx.put("cl:refuse", {"value": 1}), "refused: read only"),
        (lambda ctx: ctx.rpc("cl:refuse", a=1), "refused: read only"),
        (lambda ctx: ctx.get("NAT:nomonitor"), "Get/Put/RPC not implemented for this PV"),
    ],
    ids=["put", "rpc", "get"],
)
def test_server_errors_raise_remote_error(served, native_server, start, message):
    async def main():
        ctx = Context()
        with pytest.raises(RemoteError) as info:
            await asyncio.wait_for(start(ctx), TIMEOUT)
        return info.value

    error = run(main)
    assert type(error) is RemoteError and isinstance(error, RuntimeError)
    assert error.args == (message,)


def test_cancelling_the_future_cancels_the_operation():
    """Two puts wait for a PV that nobody serves yet; one future is
    cancelled.  When a server appears, only the other put reaches it."""
    arrived = []
    pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 0})

    def on_put(pv, op, value):
        arrived.append(value.value.as_py())
        op.reply()

    pv.onPut(on_put)
    errors = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
        ctx = Context()
        cancelled = ctx.put("late:pv", {"value": 1})
        kept = ctx.put("late:pv", {"value": 2})
        await asyncio.sleep(0.2)
        assert not cancelled.done() and not kept.done()
        assert cancelled.cancel()
        await asyncio.sleep(0.1)
        with Server({"late:pv": pv}):
            await asyncio.wait_for(kept, TIMEOUT)
            # the cancelled put shared the channel: it would have been sent
            # along with the other one
            await asyncio.sleep(0.3)
        return cancelled

    cancelled = run(main)
    assert cancelled.cancelled()
    assert arrived == [2]
    assert errors == []


def test_cancel_racing_the_result_is_silent(served):
    """Futures cancelled at every moment around the arrival of their result:
    no error is reported by the loop, and each one that was not cancelled
    holds its value."""
    errors = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: errors.append(ctx))
        ctx = Context()
        await asyncio.wait_for(ctx.get("cl:double"), TIMEOUT)  # connected
        for delay in range(30):
            futures = [ctx.get("cl:double") for _ in range(10)]
            for _ in range(delay):
                await asyncio.sleep(0)
            for future in futures[::2]:
                future.cancel()
            await asyncio.wait_for(asyncio.gather(*futures[1::2]), TIMEOUT)
            assert all(f.result().value.as_py() == 1.5 for f in futures[1::2])
            assert all(f.cancelled() or f.result() for f in futures[::2])
        await asyncio.sleep(0.1)

    run(main)
    assert errors == []


def test_client_side_failure_is_a_runtime_error_and_a_line_on_stdout(capsys):
    """A failure of PVXS's own (here: a server address it cannot parse)
    completes the future with RuntimeError and is reported on stdout."""
    async def main():
        ctx = Context()
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(ctx.list("127.0.0.1:notaport"), TIMEOUT)
        return info.value

    error = run(main)
    assert type(error) is RuntimeError and str(error) == 'Invalid input : "notaport"'
    assert capsys.readouterr().out == f"Unexpected C++ exception thrown in result handler: {error}\n"


def test_failing_stdout_does_not_cost_the_outcome(monkeypatch):
    """When the diagnostic line cannot be written (stdout closed), the future
    still raises RuntimeError, and the write error goes to the unraisable
    hook instead of leaving the future pending for ever."""
    closed = open(os.devnull, "w")
    closed.close()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    async def main():
        ctx = Context()
        monkeypatch.setattr(sys, "stdout", closed)
        with pytest.raises(RuntimeError, match="notaport"):
            await asyncio.wait_for(ctx.list("127.0.0.1:notaport"), TIMEOUT)

    run(main)
    monkeypatch.undo()
    assert [type(u.exc_value) for u in unraisable] == [ValueError]  # I/O on closed file
