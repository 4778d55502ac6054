"""Nothing waits for ever: cancelled streams end, a closed (or dropped)
context fails what it still owes, names PVXS can never serve fail at once,
and a closed context leaves nothing behind."""
import asyncio
import gc

import pytest

from kelvane.client import Context, Disconnected, Discovered
from kelvane.data import Value
from support import NativeServer, run_python

TIMEOUT = 10.0
NOBODY = "nobody:serves-this"


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 6 * TIMEOUT))


async def pop(stream, timeout=TIMEOUT):
    return await asyncio.wait_for(stream.pop(), timeout)


# ---------------------------------------------------------------------------
# cancel() ends the stream

def stream_of(kind, ctx):
    return ctx.monitor("cl:count") if kind == "subscription" else ctx.discover()


@pytest.mark.parametrize("kind", ["subscription", "discover"])
def test_cancel_ends_an_async_for_in_another_task(served, kind):
    async def main():
        ctx = Context()
        stream = stream_of(kind, ctx)
        started = asyncio.Event()

        async def consume():
            seen = 0
            started.set()
            async for _ in stream:
                seen += 1
            return seen

        consumer = asyncio.create_task(consume())
        await started.wait()
        await asyncio.sleep(0.2)  # the consumer waits inside __anext__ (or has read a first item)
        assert stream.cancel() is True
        await asyncio.wait_for(consumer, TIMEOUT)  # the loop ended by itself
        # and every later await ends at once, by each way of asking
        for later in (stream.pop(), stream.get(), stream.__anext__(), stream.__aiter__().pop()):
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(later, TIMEOUT)

    run(main)


def test_cancel_drops_what_was_queued(served):
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        for i in range(1, 4):
            served.counter.post(i)
        # let the updates reach the queue, unread
        await asyncio.wait_for(ctx.get("cl:count"), TIMEOUT)
        await asyncio.sleep(0.1)
        sub.cancel()
        with pytest.raises(StopAsyncIteration):
            await pop(sub)

    run(main)


def test_an_await_cancelled_by_a_timeout_loses_no_update(served):
    """A pop() abandoned by its timeout gives the update it would have
    taken to the next pop()."""
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        assert (await pop(sub)).value.as_py() == 0
        for i in range(1, 6):
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(sub.pop(), 0.01)
            served.counter.post(i)
            assert (await pop(sub)).value.as_py() == i

    run(main)


def test_pop_is_a_coroutine_for_tasks(served):
    """asyncio.create_task() and TaskGroup take what pop() returns."""
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        first = await asyncio.wait_for(asyncio.create_task(sub.pop()), TIMEOUT)
        assert isinstance(first, Value)
        async with asyncio.TaskGroup() as group:
            waiting = group.create_task(sub.get())
            await asyncio.sleep(0.05)
            served.counter.post(7)
        assert waiting.result().value.as_py() == 7

    run(main)


# ---------------------------------------------------------------------------
# A closed or dropped context fails what it still owes

ONE_SHOTS = {
    "get": lambda ctx: ctx.get(NOBODY),
    "put": lambda ctx: ctx.put(NOBODY, {"value": 1}),
    "rpc": lambda ctx: ctx.rpc(NOBODY, a=1),
    "list": lambda ctx: ctx.list("127.0.0.1:1"),
}


def assert_closed_error(future):
    assert future.done()
    error = future.exception()
    assert isinstance(error, Disconnected) and str(error) == "Context closed"


@pytest.mark.parametrize("start", ONE_SHOTS.values(), ids=ONE_SHOTS.keys())
def test_close_fails_pending_operations(pva_env, start):
    async def main():
        ctx = Context()
        future = start(ctx)
        await asyncio.sleep(0.1)
        assert not future.done()
        ctx.close()
        await asyncio.sleep(0)  # the failure crosses to the loop
        await asyncio.sleep(0.1)
        assert_closed_error(future)
        # operations started afterwards fail the same way, at once
        assert_closed_error(start(ctx))

    run(main)


def test_dropping_a_context_fails_its_pending_operations(pva_env):
    async def main():
        ctx = Context()
        futures = [start(ctx) for start in ONE_SHOTS.values()]
        del ctx
        gc.collect()
        done, pending = await asyncio.wait(futures, timeout=TIMEOUT)
        assert not pending
        for future in futures:
            assert_closed_error(future)

    run(main)


def test_close_ends_streams_after_what_they_hold(served):
    async def main():
        ctx = Context()
        sub = ctx.monitor("cl:count")
        disc = ctx.discover()
        assert (await pop(sub)).value.as_py() == 0
        ctx.close()
        items = [item async for item in sub]  # ends by itself
        assert all(isinstance(item, Disconnected) for item in items)
        assert all(isinstance(item, Discovered) for item in [item async for item in disc])
        # a monitor of a closed context says so, then ends
        late = ctx.monitor("cl:count")
        items = [item async for item in late]
        assert len(items) == 1 and isinstance(items[0], Disconnected)
        assert str(items[0]) == "Context closed"

    run(main)


LEAK_CHECK = """
import asyncio, gc, os

def fds():
    return len(os.listdir("/proc/self/fd"))

def futures():
    return sum(isinstance(o, asyncio.Future) for o in gc.get_objects())

async def cycle():
    from kelvane.client import Context
    ctx = Context()
    ctx.get("nobody:pv"), ctx.put("nobody:pv", {"value": 1}), ctx.rpc("nobody:pv")
    ctx.monitor("nobody:pv")
    await asyncio.sleep(0.05)
    ctx.close()
    await asyncio.sleep(0.05)

async def main():
    await cycle()  # the first one brings the one-time state
    gc.collect(); await asyncio.sleep(0.1); gc.collect()
    before = fds(), futures()
    for _ in range(20):
        await cycle()
    gc.collect(); await asyncio.sleep(0.2); gc.collect()
    print(repr([before, (fds(), futures())]))

asyncio.run(main())
"""


def test_closed_contexts_leave_nothing_behind(pva_env):
    """20 contexts closed with operations in flight whose futures were
    dropped: file descriptors and live futures are back where they were."""
    proc = run_python(LEAK_CHECK, timeout=60)
    assert proc.returncode == 0, proc.stderr
    before, after = eval(proc.stdout.strip().splitlines()[-1])
    assert after == before, proc.stdout


# ---------------------------------------------------------------------------
# Names PVXS can never serve

REFUSED_NAMES = {
    "empty": ("", "Empty channel name"),
    "longer than a search message": ("x" * 70000, "PV name exceeds search buffer"),
}


@pytest.mark.parametrize("name, reason", REFUSED_NAMES.values(), ids=REFUSED_NAMES.keys())
@pytest.mark.parametrize("verb", ["get", "put", "rpc"])
def test_refused_names_fail_the_future_at_once(pva_env, verb, name, reason):
    async def main():
        ctx = Context()
        future = {"get": lambda: ctx.get(name), "put": lambda: ctx.put(name, {"value": 1}),
                  "rpc": lambda: ctx.rpc(name)}[verb]()
        assert future.done()
        with pytest.raises(RuntimeError, match=reason):
            await future

    run(main)


@pytest.mark.parametrize("name, reason", REFUSED_NAMES.values(), ids=REFUSED_NAMES.keys())
def test_refused_names_end_the_stream_with_the_reason(pva_env, name, reason):
    async def main():
        ctx = Context()
        items = [item async for item in ctx.monitor(name)]
        assert len(items) == 1 and type(items[0]) is RuntimeError
        assert str(items[0]) == reason

    run(main)


# ---------------------------------------------------------------------------
# Cancelling a monitor that is still being created

def test_cancelling_new_monitors_keeps_the_connection(pva_env, capfd):
    """PVXS 1.5 takes a cancel before the server's first reply for a
    protocol violation and drops the connection: an observer on the same
    server would see Disconnected.  Cancels right after monitor() must not
    reach it."""
    server = NativeServer("OBS", env={"NATIVE_COUNTER_N": "0"})

    async def main():
        ctx = Context()
        observer = ctx.monitor(server.name("double"))
        assert isinstance(await pop(observer), Value)
        for _ in range(30):
            sub = ctx.monitor(server.name("double"))
            assert sub.cancel() is True
            assert sub.cancel() is False
        # whatever the server answers to the creations has arrived by now
        for _ in range(3):
            await asyncio.wait_for(ctx.get(server.name("double")), TIMEOUT)
            await asyncio.sleep(0.1)
        try:
            item = await asyncio.wait_for(observer.pop(), 0.5)
        except TimeoutError:
            item = None
        assert item is None, f"observer saw {item!r}"

    try:
        run(main)
    finally:
        server.close()
    assert "invalid MONITOR" not in capfd.readouterr().err
