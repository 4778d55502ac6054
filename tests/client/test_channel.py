"""Channels: operations that carry a pvRequest and a server of their own,
the type of a PV without its data, monitor queue options, connection state,
and what closing the context does to all of it."""
import array
import asyncio
import datetime
import gc

import pytest

from kelvane.client import (Channel, Connected, ConnectionChanges, Context, Disconnected,
                            Subscription)
from kelvane.data import Member, NoConvertError, NoFieldError, TypeCodeEnum as T, TypeDef, Value
from kelvane.nt import AlarmSeverityEnum, NTEnum, NTScalar, TimeStamp, get_alarm, get_timestamp
from kelvane.server import Server, SharedPV
from support import NativeServer

TIMEOUT = 10.0
NOBODY = "nobody:serves-this"


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 6 * TIMEOUT))


async def wait(awaitable, timeout=TIMEOUT):
    return await asyncio.wait_for(awaitable, timeout)


async def drain(stream, limit=100):
    """The items of `stream` until it ends (StopAsyncIteration)."""
    items = []
    for _ in range(limit):
        try:
            items.append(await wait(stream.pop()))
        except StopAsyncIteration:
            return items
    pytest.fail(f"stream did not end: {items[-5:]!r}")


class LabPV:
    """A SharedPV with a prototype of its own.  A put is recorded (the
    fields it marked changed and their values) and posted as it came."""

    def __init__(self, proto):
        self.proto = proto
        self.puts = []
        self.pv = SharedPV()
        self.pv.open(proto)
        self.pv.onPut(self.on_put)

    def on_put(self, pv, op, value):
        changed = value.changed_fields()
        self.puts.append((changed, {name: value[name].as_py() for name in changed}))
        pv.post(value)
        op.reply()

    def post(self, **fields):
        update = self.proto.cloneEmpty()
        update.assign(fields)
        self.pv.post(update)


def nt_scalar(code, value):
    proto = NTScalar(code).create()
    proto.value = value
    return LabPV(proto)


@pytest.fixture
def lab(pva_env):
    """An in-process Server with:

    - ch:double  NTScalar Float64 = 1.5
    - ch:array   NTScalar Float64A = [1.0, 2.0, 3.0]
    - ch:enum    NTEnum zero/one/two, index 0
    - ch:plain   {x: int32, y: string} without a type id
    - ch:count   NTScalar Int64 = 0, for `pvs["ch:count"].post(value=n)`
    - ch:rpc     RPC: replies with the request

    Yields the LabPVs by name (ch:rpc excluded); each records its puts.
    """
    enum = NTEnum().create()
    enum.assign({"value": {"index": 0, "choices": ["zero", "one", "two"]}})
    plain = TypeDef(T.Struct, [Member(T.Int32, "x"), Member(T.String, "y")]).create()
    plain.x = 1
    pvs = {
        "ch:double": nt_scalar(T.Float64, 1.5),
        "ch:array": nt_scalar(T.Float64A, [1.0, 2.0, 3.0]),
        "ch:enum": LabPV(enum),
        "ch:plain": LabPV(plain),
        "ch:count": nt_scalar(T.Int64, 0),
    }
    rpc = SharedPV()
    rpc.onRPC(lambda pv, op, value: op.reply(value))
    served = {name: lab_pv.pv for name, lab_pv in pvs.items()}
    served["ch:rpc"] = rpc
    with Server(served):
        yield pvs


# ---------------------------------------------------------------------------
# Options checked when the channel is made


@pytest.mark.parametrize("request_", ["", "field()", "field(value,alarm)", "value alarm", "field(a.b.c)",
                                      "record[queueSize=4]field(value)", "field(value)field(alarm)"])
def test_a_well_formed_request_is_taken(request_):
    ch = Context().channel(NOBODY, request=request_)
    assert ch.request == request_


@pytest.mark.parametrize("request_, pvxs_says", [
    ("field(value", "Expected field(...)"),
    ("value,alarm", "Expected field|record|name|EOF"),
    ("field(value))", "Expected field|record|name|EOF"),
    ("record[queueSize]", "Expected K=V"),
    ("record[queueSize=4", "Expected record[...]"),
    ("field[value]", "Expected field("),
])
def test_a_malformed_request_raises_at_once_with_pvxs_message(request_, pvxs_says):
    ctx = Context()
    with pytest.raises(ValueError, match="Invalid pvRequest") as raised:
        ctx.channel(NOBODY, request=request_)
    assert pvxs_says in str(raised.value)


@pytest.mark.parametrize("server, why", [
    ("127.0.0.1:0", "port must be"),
    ("127.0.0.1:65536", "port must be"),
    ("127.0.0.1:x", "port must be"),
    ("127.0.0.1:", "no port"),
    ("[::1", "mismatched brackets"),
    ("[::1]x", "after ']'"),
])
def test_a_malformed_server_raises_at_once(server, why):
    with pytest.raises(ValueError, match=why):
        Context().channel(NOBODY, server=server)


@pytest.mark.parametrize("name", ["", "x" * 100_000])
def test_a_name_pvxs_refuses_raises_at_once(name):
    with pytest.raises(ValueError):
        Context().channel(name)


def test_a_channel_tells_what_it_is():
    ch = Context().channel(NOBODY, request="field(value)", server="127.0.0.1:5075")
    assert (ch.name, ch.request, ch.server, ch.connected) == (NOBODY, "field(value)", "127.0.0.1:5075", False)
    assert repr(ch) == f"<Channel '{NOBODY}' request='field(value)' server='127.0.0.1:5075' disconnected>"
    bare = Context().channel(NOBODY)
    assert (bare.request, bare.server) == (None, None)


# ---------------------------------------------------------------------------
# Field selection: what arrives


@pytest.mark.parametrize("how", ["get", "monitor"])
def test_field_selection_leaves_the_array_behind(native_server, how):
    """A 1,000,000-element array PV read with field(timeStamp,alarm): the
    timestamp and alarm arrive, the array does not."""
    async def main():
        ctx = Context()
        ch = ctx.channel(native_server.name("million"), request="field(timeStamp,alarm)")
        if how == "get":
            return await wait(ch.get())
        sub = ch.monitor()
        try:
            return await wait(sub.pop())
        finally:
            sub.cancel()

    value = run(main)
    assert "value" not in value.changed_fields()
    assert not value.is_changed("value")
    assert value.value.as_list() == []
    assert get_timestamp(value) == TimeStamp(1700000000, 123456789)
    assert get_alarm(value).severity is AlarmSeverityEnum.MINOR
    assert get_alarm(value).message == "high"


def test_without_field_selection_the_array_arrives(native_server):
    async def main():
        ch = Context().channel(native_server.name("million"))
        return await wait(ch.get())

    value = run(main)
    assert value.is_changed("value")
    view = value.value.as_view()
    assert (len(view), view[0], view[-1]) == (1_000_000, 0.0, 999_999.0)


def test_info_gives_the_type_without_the_data(native_server):
    async def main():
        ch = Context().channel(native_server.name("million"))
        return await wait(ch.info()), await wait(ch.get())

    info, full = run(main)
    assert type(info) is Value
    assert info.id() == "epics:nt/NTScalarArray:1.0"
    assert info.equalType(full)
    assert info.changed_fields() == []
    assert info.value.as_list() == []
    assert get_timestamp(info) == TimeStamp(0)


def test_info_of_a_pv_nobody_serves_waits():
    async def main():
        ctx = Context()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(ctx.channel(NOBODY).info(), 0.5)

    run(main)


# ---------------------------------------------------------------------------
# Server selection


@pytest.fixture
def twins(pva_env):
    """Two native servers serving the same names (TWIN:double = 0.0 each),
    on different TCP ports."""
    first = NativeServer("TWIN")
    second = NativeServer("TWIN")
    assert first.port != second.port
    yield first, second
    second.close()
    first.close()


@pytest.mark.parametrize("target", [0, 1])
def test_server_selection_reaches_only_that_server(twins, target):
    servers = [f"127.0.0.1:{twin.port}" for twin in twins]

    async def main():
        ctx = Context()
        pinned = [ctx.channel("TWIN:double", server=server) for server in servers]
        await wait(pinned[target].put(7.5))
        return [(await wait(ch.get())).value.as_py() for ch in pinned]

    values = run(main)
    expected = [0.0, 0.0]
    expected[target] = 7.5
    assert values == expected


def test_a_monitor_pinned_to_a_server_sees_its_posts_only(twins):
    servers = [f"127.0.0.1:{twin.port}" for twin in twins]

    async def main():
        ctx = Context()
        sub = ctx.channel("TWIN:double", server=servers[1]).monitor()
        assert (await wait(sub.pop())).value.as_py() == 0.0
        await wait(ctx.channel("TWIN:double", server=servers[0]).put(1.0))
        await wait(ctx.channel("TWIN:double", server=servers[1]).put(2.0))
        return (await wait(sub.pop())).value.as_py()

    assert run(main) == 2.0


# ---------------------------------------------------------------------------
# put through a channel


def double_value(**fields):
    v = NTScalar(T.Float64).create()
    v.assign(fields)
    return v


def int32_value(value):
    v = NTScalar(T.Int32).create()
    v.value = value
    return v


@pytest.mark.parametrize("pv, given, changed, received", [
    # a plain value for the value field
    ("ch:double", 2.5, ["value"], {"value": 2.5}),
    ("ch:double", 7, ["value"], {"value": 7.0}),
    ("ch:array", [4.0, 5.5], ["value"], {"value": [4.0, 5.5]}),
    ("ch:array", array.array("d", [6.0]), ["value"], {"value": [6.0]}),
    ("ch:enum", 2, ["value.index"], {"value.index": 2}),
    ("ch:enum", "one", ["value.index"], {"value.index": 1}),
    # a dict, as Context.put takes it
    ("ch:double", {"value": 3.5}, ["value"], {"value": 3.5}),
    ("ch:plain", {"y": "why"}, ["y"], {"y": "why"}),
    # a Value of the PV's type: its changed fields, nothing else
    ("ch:double", double_value(value=4.5), ["value"], {"value": 4.5}),
    ("ch:double", double_value(alarm={"severity": 2}), ["alarm.severity"], {"alarm.severity": 2}),
    # a Value of another type: its changed fields by name
    ("ch:double", int32_value(9), ["value"], {"value": 9.0}),
])
def test_put_sends_what_was_given(lab, pv, given, changed, received):
    async def main():
        ch = Context().channel(pv)
        await wait(ch.put(given))
        return await wait(ch.get())

    after = run(main)
    assert lab[pv].puts == [(changed, received)]
    for name, value in received.items():
        assert after[name].as_py() == value


@pytest.mark.parametrize("pv, given, error, message", [
    ("ch:enum", "five", ValueError, "'five' is not a choice of PV 'ch:enum' \\(choices: 'zero', 'one', 'two'\\)"),
    ("ch:enum", 1.5, TypeError, "by its index \\(int\\) or its name \\(str\\), not float"),
    ("ch:plain", 3, TypeError, "PV 'ch:plain' is a structure without type id: give a dict or a Value"),
    ("ch:double", "abc", NoConvertError, "abc"),
    ("ch:double", {"nosuch": 1}, NoFieldError, "nosuch"),
    ("ch:double", TypeDef(T.Struct, [Member(T.Int32, "nosuch")]).create(), None, None),
])
def test_a_put_that_does_not_fit_fails_and_sends_nothing(lab, pv, given, error, message):
    if error is None:  # a changed field the PV does not have
        given.nosuch = 1
        error, message = NoFieldError, "not a field of PV 'ch:double'"

    async def main():
        with pytest.raises(error, match=message):
            ch = Context().channel(pv)
            await wait(ch.put(given))

    run(main)
    assert lab[pv].puts == []


def test_put_sends_the_value_as_it_was_when_put_was_called(lab):
    async def main():
        ch = Context().channel("ch:double")
        given = double_value(value=5.0)
        as_dict = {"value": 6.0}
        first, second = ch.put(given), ch.put(as_dict)
        given.value = -1.0
        given.alarm.severity = 3
        as_dict["value"] = -2.0
        await wait(first)
        await wait(second)

    run(main)
    assert lab["ch:double"].puts == [(["value"], {"value": 5.0}), (["value"], {"value": 6.0})]


def test_put_of_a_value_from_a_get_sends_what_it_carries(lab):
    """A value from a get, changed and put back: the fields it arrived with
    are sent too (marks are kept), unless they are cleared first."""
    async def main():
        ch = Context().channel("ch:double")
        value = await wait(ch.get())
        value.value = 8.0
        await wait(ch.put(value))
        value.clear_changed()
        value.value = 9.0
        await wait(ch.put(value))

    run(main)
    first, second = lab["ch:double"].puts
    assert "value" in first[0] and first[1]["value"] == 8.0
    assert second == (["value"], {"value": 9.0})


# ---------------------------------------------------------------------------
# rpc through a channel


def test_rpc_takes_a_value_or_keyword_arguments(lab):
    async def main():
        ch = Context().channel("ch:rpc")
        argument = NTScalar(T.Int32).create()
        argument.value = 5
        by_value = await wait(ch.rpc(argument))
        by_keywords = await wait(ch.rpc(a=1, b="two"))
        return by_value, by_keywords

    by_value, by_keywords = run(main)
    assert by_value.value.as_py() == 5
    assert by_keywords.query.as_py() == {"a": 1, "b": "two"}


@pytest.mark.parametrize("args, kwargs, message", [
    ((5,), {}, "is a kelvane.data.Value"),
    ((NTScalar(T.Int32).create(),), {"a": 1}, "not both"),
])
def test_rpc_refuses_what_it_cannot_send(args, kwargs, message):
    async def main():
        with pytest.raises(TypeError, match=message):
            Context().channel(NOBODY).rpc(*args, **kwargs)

    run(main)


# ---------------------------------------------------------------------------
# Monitor options


N_BURST = 200


async def burst_then_read(lab, sub):
    """Posts 1..N_BURST while nothing reads `sub`, then reads until N_BURST."""
    assert (await wait(sub.pop())).value.as_py() == 0
    for n in range(1, N_BURST + 1):
        lab["ch:count"].post(value=n)
    await asyncio.sleep(0.5)  # every post has reached the client by now
    received = []
    while not received or received[-1] != N_BURST:
        received.append((await wait(sub.pop())).value.as_py())
    return received


@pytest.mark.parametrize("queue_size", [2, 4])
def test_a_short_queue_under_a_burst_delivers_the_last_value(lab, queue_size):
    async def main():
        ch = Context().channel("ch:count")
        return await burst_then_read(lab, ch.monitor(queue_size=queue_size))

    received = run(main)
    assert received[-1] == N_BURST
    assert all(a < b for a, b in zip(received, received[1:])), received
    assert len(received) <= queue_size + 1, received


def test_a_long_queue_under_a_burst_delivers_every_value(lab):
    async def main():
        ch = Context().channel("ch:count")
        return await burst_then_read(lab, ch.monitor(queue_size=N_BURST + 10))

    assert run(main) == list(range(1, N_BURST + 1))


def test_a_pipelined_monitor_delivers_every_update_in_order(lab):
    """With pipeline, the server sends only what the client has room for,
    and every update read opens room again."""
    async def main():
        ch = Context().channel("ch:count")
        sub = ch.monitor(queue_size=2, pipeline=True)
        received = [(await wait(sub.pop())).value.as_py()]
        for n in range(1, 21):
            lab["ch:count"].post(value=n)
            received.append((await wait(sub.pop())).value.as_py())
        return received

    assert run(main) == list(range(21))


@pytest.mark.xfail(strict=True, reason="PVXS 1.5.3's server does not send what it queued while a "
                                       "pipelined client's window was shut when the window opens again: "
                                       "it waits for the next post")
def test_a_pipelined_monitor_under_a_burst_delivers_the_last_value(lab):
    async def main():
        ch = Context().channel("ch:count")
        sub = ch.monitor(queue_size=2, pipeline=True)
        return await burst_then_read(lab, sub)

    assert run(main)[-1] == N_BURST


@pytest.mark.parametrize("queue_size", [-1, 0, 1])
def test_queue_size_below_two_is_refused(queue_size):
    with pytest.raises(ValueError, match="at least 2"):
        Context().channel(NOBODY).monitor(queue_size=queue_size)


@pytest.mark.parametrize("mask_connected, first", [(True, Value), (False, Connected)])
def test_a_channel_monitor_takes_the_masks(lab, mask_connected, first):
    async def main():
        ch = Context().channel("ch:count")
        sub = ch.monitor(mask_connected=mask_connected)
        assert isinstance(sub, Subscription)
        return await wait(sub.pop())

    assert isinstance(run(main), first)


# ---------------------------------------------------------------------------
# Connection state


def test_connect_waits_for_a_server_that_starts_later(pva_env):
    async def main():
        ctx = Context()
        ch = ctx.channel("LATE:double")
        waiting = ch.connect()
        await asyncio.sleep(0.5)
        assert not waiting.done() and not ch.connected
        server = NativeServer("LATE")
        try:
            assert await wait(waiting) is None
            assert ch.connected
            await wait(ch.connect())  # connected already: done at once
            return (await wait(ch.get())).value.as_py()
        finally:
            server.close()

    assert run(main) == 0.0


def test_connection_changes_follow_the_server(pva_env):
    async def main():
        ctx = Context()
        ch = ctx.channel("COME:double")
        changes = ch.connection_changes()
        assert isinstance(changes, ConnectionChanges) and changes.name() == "COME:double"
        server = NativeServer("COME")
        try:
            assert type(await wait(changes.pop())) is Connected
            # A stream started on a connected channel begins with Connected.
            late = ch.connection_changes()
            assert type(await wait(late.pop())) is Connected
            late.cancel()
        finally:
            server.close()
        assert type(await wait(changes.pop())) is Disconnected
        assert not ch.connected
        server = NativeServer("COME")  # a new server for the same name
        try:
            assert type(await wait(changes.__anext__(), 3 * TIMEOUT)) is Connected
            assert ch.connected
        finally:
            server.close()
        assert changes.cancel() is True
        with pytest.raises(StopAsyncIteration):
            await wait(changes.pop())
        assert changes.cancel() is False

    run(main)


def test_a_channel_keeps_its_context_but_not_the_other_way_round(lab):
    """A channel keeps its Context open; what the channel started keeps
    neither (like the Context's own operations, it ends with the Context),
    but a connect() keeps the connection it waits for."""
    async def main():
        ch = Context().channel("ch:double")
        gc.collect()
        assert (await wait(ch.get())).value.as_py() == 1.5

        ctx = Context()
        await wait(ctx.channel("ch:double").connect())  # the channel itself is gone

        with pytest.raises(Disconnected, match="Context closed"):
            await wait(Context().channel("ch:double").get())  # the Context went with the channel

    run(main)


# ---------------------------------------------------------------------------
# Closing the context


def test_closing_the_context_ends_every_channel_operation_and_stream(lab):
    async def main():
        ctx = Context()
        served = ctx.channel("ch:count")
        sub = served.monitor()
        assert (await wait(sub.pop())).value.as_py() == 0
        served_changes = served.connection_changes()
        assert type(await wait(served_changes.pop())) is Connected

        nobody = ctx.channel(NOBODY)
        pending = [nobody.get(), nobody.put(1.0), nobody.info(), nobody.rpc(a=1), nobody.connect()]
        nobody_sub = nobody.monitor()
        nobody_changes = nobody.connection_changes()
        await asyncio.sleep(0.2)
        assert not any(f.done() for f in pending)

        ctx.close()
        for future in pending:
            with pytest.raises(Disconnected, match="Context closed"):
                await wait(future)
        assert await drain(nobody_changes) == []
        await drain(nobody_sub)
        assert all(isinstance(item, Disconnected) for item in await drain(sub))
        assert [type(item) for item in await drain(served_changes)] == [Disconnected]
        assert not served.connected and not nobody.connected

        # Channels of a closed context fail at once.
        late = ctx.channel("ch:double")
        assert "closed" in repr(late)
        for future in (late.get(), late.connect()):
            assert future.done()
            with pytest.raises(Disconnected, match="Context closed"):
                await future
        assert await drain(late.connection_changes()) == []
        assert await drain(late.monitor()) != []  # the reason, then the end

    run(main)
