"""The client submodule as a whole: its exception classes, the classes that
only the module makes, calls made without an event loop, and contexts that
are closed, dropped or left alive at exit while PVXS is still busy."""
import asyncio
import threading

import pytest

import _kelvane
from kelvane import client
from kelvane.client import Connected, Context, Disconnected, Finished, RemoteError
from support import NativeServer, run_python


@pytest.mark.parametrize(
    "cls, base",
    [(RemoteError, RuntimeError), (Connected, RuntimeError),
     (Disconnected, RuntimeError), (Finished, Disconnected)],
)
def test_exception_classes(cls, base):
    assert cls.__bases__ == (base,)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"_kelvane.client.{cls.__name__}"
    assert getattr(_kelvane.client, cls.__name__) is cls
    error = cls("text")
    assert str(error) == "text" and isinstance(error, RuntimeError)


def test_finished_is_caught_as_disconnected():
    with pytest.raises(Disconnected):
        raise Finished("done")


@pytest.mark.parametrize("name", ["Operation", "Subscription", "Discover", "Discovered"])
def test_classes_made_only_by_the_module(name):
    with pytest.raises(TypeError):
        getattr(client, name)()


@pytest.mark.parametrize(
    "start",
    [
        lambda ctx: ctx.get("x"),
        lambda ctx: ctx.put("x", {"value": 1}),
        lambda ctx: ctx.rpc("x", a=1),
        lambda ctx: ctx.list("127.0.0.1"),
        lambda ctx: ctx.monitor("x"),
        lambda ctx: ctx.discover(),
    ],
    ids=["get", "put", "rpc", "list", "monitor", "discover"],
)
def test_no_event_loop_in_this_thread(start):
    """From a thread that has no event loop, every operation raises
    asyncio's RuntimeError and starts nothing."""
    ctx = Context()
    raised = []

    def in_thread():
        try:
            start(ctx)
        except RuntimeError as exc:
            raised.append(exc)

    thread = threading.Thread(target=in_thread)
    thread.start()
    thread.join(30)
    assert len(raised) == 1 and "no current event loop" in str(raised[0])


def test_arguments_are_positional_only():
    async def main():
        ctx = Context()
        with pytest.raises(TypeError):
            ctx.get(pv_name="x")
        sub = ctx.monitor(pv_name="x", mask_connected=False, mask_disconnected=True)
        assert sub.name() == "x"
        ctx.discover(do_ping=False).cancel()

    asyncio.run(main())


# Each script ends its client while PVXS is busy with it; `close` and the
# destruction of the Context wait for PVXS workers that call back into
# Python, so a lock held at the wrong moment shows up as a hang.
BUSY_CLIENT = """
    import asyncio, gc, sys
    from kelvane.client import Context
    counter = sys.argv[1]

    async def busy(ctx):
        subs = [ctx.monitor(counter) for _ in range(4)]
        await asyncio.wait_for(subs[0].pop(), 10)
        pending = [ctx.get("nobody:pv"), ctx.put("nobody:pv", {"value": 1}), ctx.rpc("nobody:pv")]
        gets = [ctx.get(counter) for _ in range(20)]
        disc = ctx.discover()
        return subs, pending, gets, disc

    async def main():
        for _ in range(10):
            ctx = Context()
            kept = await busy(ctx)
            await asyncio.sleep(0.05)
            END
        return "done"

    print(asyncio.run(main()))
"""

ENDINGS = {
    "close": "ctx.close()",
    "drop": "del ctx, kept; gc.collect()",
    "close then drop": "ctx.close(); del ctx, kept",
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_ending_a_busy_context(pva_env, ending):
    server = NativeServer("BUSY", env={"NATIVE_COUNTER_N": "1000000", "NATIVE_COUNTER_MS": "0"})
    try:
        proc = run_python(BUSY_CLIENT.replace("END", ending), timeout=120, args=[server.name("counter")])
    finally:
        server.close()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done", proc.stdout + proc.stderr


# Scripts that exit with a live Context and live operations while PVXS
# keeps calling back: the interpreter finalizes around them.
AT_EXIT = {
    "loop closed": """
        import asyncio, sys
        from kelvane.client import Context
        ctx = Context()
        async def main():
            sub = ctx.monitor(sys.argv[1])
            await asyncio.wait_for(sub.pop(), 10)
            pending = [ctx.get("nobody:pv"), ctx.put("nobody:pv", {"value": 1}),
                       ctx.rpc("nobody:pv", a=1), ctx.get(sys.argv[1])]
            return sub, ctx.monitor(sys.argv[1]), ctx.discover(), pending
        kept = asyncio.run(main())
    """,
    "loop left open": """
        import asyncio, sys
        from kelvane.client import Context
        ctx = Context()
        loop = asyncio.new_event_loop()
        async def main():
            sub = ctx.monitor(sys.argv[1])
            await asyncio.wait_for(sub.pop(), 10)
            return sub, ctx.get("nobody:pv"), ctx.discover()
        kept = loop.run_until_complete(main())
    """,
    "exit from the running loop": """
        import asyncio, sys
        from kelvane.client import Context
        async def main():
            ctx = Context()
            sub = ctx.monitor(sys.argv[1])
            await asyncio.wait_for(sub.pop(), 10)
            future = ctx.put("nobody:pv", {"value": 1})
            sys.exit(0)
        asyncio.run(main())
    """,
}


@pytest.mark.parametrize("script", AT_EXIT.values(), ids=AT_EXIT.keys())
def test_exit_with_a_live_client(pva_env, script):
    server = NativeServer("EXIT", env={"NATIVE_COUNTER_N": "1000000", "NATIVE_COUNTER_MS": "0"})
    try:
        proc = run_python(script, timeout=30, args=[server.name("counter")])
    finally:
        server.close()
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
    assert "Unexpected C++ exception" not in proc.stdout, proc.stdout
