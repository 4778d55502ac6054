"""Subscriptions: what comes out of the queue (values, state changes and
errors, in the order PVXS produced them), the controls of a Subscription,
and dropping subscriptions while updates flow."""
import asyncio
import sys
import time

import pytest

from kelvane.client import (Connected, Context, Disconnected, Finished, RemoteError,
                            Subscription)
from kelvane.data import Value
from support import NativeServer, run_python

TIMEOUT = 10.0
POSTS = 1000


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 6 * TIMEOUT))


async def pop(sub, timeout=TIMEOUT):
    return await asyncio.wait_for(sub.pop(), timeout)


async def nothing_within(sub, seconds):
    """True when no item comes out of `sub` for `seconds`."""
    try:
        item = await asyncio.wait_for(sub.pop(), seconds)
    except TimeoutError:
        return True
    pytest.fail(f"unexpected item {item!r}")


@pytest.fixture
def counting_server(pva_env):
    """A native server whose CNT:counter is posted 1..POSTS, one each
    millisecond, once a client connects."""
    server = NativeServer("CNT", env={"NATIVE_COUNTER_N": str(POSTS), "NATIVE_COUNTER_MS": "1"})
    yield server
    server.close()


async def read_with_pop(sub):
    while True:
        yield await pop(sub)


async def read_with_async_for(sub):
    async for item in sub:
        yield item


async def read_with_yields(sub):
    """A consumer that does other work between updates, so that entries
    pile up and the event callback runs while the consumer is busy."""
    n = 0
    while True:
        yield await pop(sub)
        n += 1
        for _ in range(n % 4):
            await asyncio.sleep(0)


async def read_busily(sub):
    """A consumer that keeps the interpreter busy between updates without
    returning to the loop while items are queued: PVXS workers wait for the
    interpreter lock while this consumer pops."""
    while True:
        yield await pop(sub)
        spin_until = time.perf_counter() + 0.0005
        while time.perf_counter() < spin_until:
            pass


async def read_slowly(sub):
    """A consumer slow enough for PVXS's own queue to fill and squash."""
    n = 0
    while True:
        yield await pop(sub)
        n += 1
        if n % 50 == 0:
            await asyncio.sleep(0.02)


@pytest.mark.parametrize(
    "reader", [read_with_pop, read_with_async_for, read_with_yields, read_busily, read_slowly])
def test_updates_are_real_and_in_order(counting_server, reader):
    """Every item is a real value, the values only increase (never an
    older one after a newer one) and the last one posted arrives."""
    async def main():
        ctx = Context()
        sub = ctx.monitor(counting_server.name("counter"))
        received = []
        async for item in reader(sub):
            assert type(item) is Value and item, f"after {received[-3:]}: {item!r}"
            received.append(item.value.as_py())
            if received[-1] == POSTS:
                return received

    received = run(main)
    assert all(a < b for a, b in zip(received, received[1:])), received
    assert received[-1] == POSTS


def hold_the_interpreter(seconds):
    """Keep running Python code, without giving the interpreter lock away,
    for `seconds` (with a long switch interval)."""
    until = time.perf_counter() + seconds
    while time.perf_counter() < until:
        pass


def test_entry_taken_by_pop_is_not_queued_again_empty(served):
    """PVXS announces an entry while the event loop is busy; pop() takes it
    before the announcement gets the interpreter lock.  The announcement
    must then queue nothing (PVXS's queue is empty by then)."""
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        first = asyncio.ensure_future(sub.pop())  # PVXS empty: the next entry is announced
        switch_interval = sys.getswitchinterval()
        sys.setswitchinterval(5.0)
        try:
            served.counter.post(1)
            hold_the_interpreter(0.3)  # the announcement waits for the lock...
            second = asyncio.ensure_future(sub.pop())  # ...while pop() takes the entry
        finally:
            sys.setswitchinterval(switch_interval)
        assert (await asyncio.wait_for(first, TIMEOUT)).value.as_py() == 1
        await asyncio.sleep(0.3)  # the announcement has run by now
        assert not second.done(), second.result()
        served.counter.post(2)
        assert (await asyncio.wait_for(second, TIMEOUT)).value.as_py() == 2

    run(main)


def test_entries_keep_their_order_when_pop_and_announcement_race(served):
    """An entry announced by PVXS, and a newer one behind it that pop()
    takes before the loop has run anything: they come out oldest first."""
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        waiting = [asyncio.ensure_future(sub.pop())]  # PVXS empty: the next entry is announced
        served.counter.post(1)
        time.sleep(0.3)  # announced (the lock is free while we sleep)
        served.counter.post(2)
        time.sleep(0.3)  # queued in PVXS behind it, not announced
        waiting.append(asyncio.ensure_future(sub.pop()))  # takes one entry now
        return [(await asyncio.wait_for(w, TIMEOUT)).value.as_py() for w in waiting]

    assert run(main) == [1, 2]


@pytest.mark.parametrize("mask_connected", [True, False])
def test_connected_notice_only_when_unmasked(served, mask_connected):
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count", mask_connected=mask_connected)
        assert sub.name() == "cl:count"
        first = await pop(sub)
        if not mask_connected:
            assert type(first) is Connected and first.args == ("Connected",)
            first = await pop(sub)
        assert type(first) is Value and first.value.as_py() == 0
        served.counter.post(1)
        assert (await pop(sub)).value.as_py() == 1

    run(main)


@pytest.mark.parametrize("mask_disconnected", [False, True])
@pytest.mark.parametrize("how", ["server stops", "PV closed"])
def test_connection_lost(request, how, mask_disconnected):
    if how == "PV closed":
        served = request.getfixturevalue("served")
        name, lose_it = "cl:count", served.counter.pv.close
    else:
        server = request.getfixturevalue("native_server")
        name, lose_it = server.name("double"), server.close

    async def main():
        ctx = Context()
        kwargs = {"mask_disconnected": True} if mask_disconnected else {}
        sub = ctx.monitor(name, **kwargs)
        assert type(await pop(sub)) is Value
        lose_it()
        if mask_disconnected:
            await nothing_within(sub, 1.0)
        else:
            item = await pop(sub)
            # the connection is lost: not the end of the stream
            assert type(item) is Disconnected and item.args == ("Disconnected",)

    run(main)


@pytest.mark.parametrize("mask_connected", [True, False])
def test_stream_ended_by_the_server(native_server, mask_connected):
    """The server sends 1 and 2, then ends the subscription."""
    async def main():
        ctx = Context()
        sub = ctx.monitor(native_server.name("finite"), mask_connected=mask_connected)
        items = []
        while not items or not isinstance(items[-1], Exception) or type(items[-1]) is Connected:
            items.append(await pop(sub))
        # async for does not stop by itself after the end: it waits
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(sub.__anext__(), 0.5)
        return items

    items = run(main)
    if not mask_connected:
        assert type(items.pop(0)) is Connected
    *values, end = items
    assert [v.value.as_py() for v in values] == [1, 2]
    assert type(end) is Finished and isinstance(end, Disconnected)


def test_server_error_is_an_item(native_server):
    async def main():
        ctx = Context()
        sub = ctx.monitor(native_server.name("nomonitor"))
        return await pop(sub)

    item = run(main)
    assert type(item) is RemoteError
    assert item.args == ("Monitor operation not implemented by this PV",)


def test_cancel_stops_the_subscription(served):
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        assert sub.cancel() is True
        assert sub.cancel() is False  # PVXS's answer: already done
        served.counter.post(1)
        # the stream has ended: no update, the await ends at once
        with pytest.raises(StopAsyncIteration):
            await pop(sub)
        # the PV itself is fine for others
        other = ctx.monitor("cl:count")
        assert (await pop(other)).value.as_py() == 1

    run(main)


def test_pause_and_resume(served):
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        assert sub.pause() is None
        # A get on the same context travels the same connection behind the
        # pause request: once it is answered, the server has paused.
        await asyncio.wait_for(ctx.get("cl:count"), TIMEOUT)
        for i in range(1, 6):
            served.counter.post(i)
        await nothing_within(sub, 0.5)
        assert sub.resume() is None
        received = []
        while not received or received[-1] != 5:
            received.append((await pop(sub)).value.as_py())
        return received

    received = run(main)
    assert received == sorted(set(received)) and received[0] >= 1


def test_aiter_is_a_new_object_on_the_same_queue(served):
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        it = sub.__aiter__()
        assert it is not sub and type(it) is Subscription and it.name() == sub.name()
        taken = []
        for n, take in enumerate((sub.pop, it.__anext__, sub.get, it.pop)):
            if n:
                served.counter.post(n)
            taken.append((await asyncio.wait_for(take(), TIMEOUT)).value.as_py())
        # each item came out once, whichever object asked
        await nothing_within(sub, 0.3)
        return taken

    assert run(main) == [0, 1, 2, 3]


def test_updates_after_the_loop_closed_leave_the_client_working(served):
    """A subscription outlives its event loop while updates keep coming:
    they are dropped, and the PVXS worker goes on serving the context."""
    ctx = Context()

    async def subscribe():
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        return sub

    orphan = asyncio.run(subscribe())
    for i in range(1, 101):
        served.counter.post(i)

    async def still_working():
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 100
        served.counter.post(101)
        assert (await pop(sub)).value.as_py() == 101
        assert (await asyncio.wait_for(ctx.get("cl:double"), TIMEOUT)).value.as_py() == 1.5

    run(still_working)
    del orphan


DROP_WHILE_FLOWING = """
    import asyncio, threading
    from kelvane.client import Context
    from kelvane.data import TypeCodeEnum as T
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV

    proto = NTScalar(T.Int64).create()
    pv = SharedPV()
    pv.open(proto)
    stop = threading.Event()

    def post_at_full_rate():
        for i in range(5_000_000):
            if stop.is_set():
                return
            update = proto.cloneEmpty()
            update.value = i
            pv.post(update)

    async def main():
        ctx = Context()
        for n in range(60):
            subs = [ctx.monitor("drop:pv") for _ in range(3)]
            subs += [s.__aiter__() for s in subs]
            if n % 3:
                await asyncio.wait_for(subs[0].pop(), 10)
            for _ in range(n % 5):
                await asyncio.sleep(0)
            if n % 4 == 0:
                subs[1].cancel()
            del subs  # every Subscription object goes at once
        sub = ctx.monitor("drop:pv")
        await asyncio.wait_for(sub.pop(), 10)

    with Server({"drop:pv": pv}):
        poster = threading.Thread(target=post_at_full_rate)
        poster.start()
        try:
            asyncio.run(main())
        finally:
            stop.set()
            poster.join()
    print("done")
"""


def test_dropping_subscriptions_while_updates_flow():
    """Dropping every Subscription object while PVXS delivers at full rate,
    many times over, neither deadlocks nor crashes (own process, so that a
    deadlock ends in a timeout here)."""
    proc = run_python(DROP_WHILE_FLOWING, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done", proc.stdout + proc.stderr
