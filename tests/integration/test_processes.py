"""Client and server in different processes, and processes that exit with
live objects: a deadlock inside one process cannot hide here."""
import asyncio
import subprocess
import sys
import textwrap

import pytest

from kelvane.client import Context
from support import run_python

TIMEOUT = 10.0

SERVER_SCRIPT = """
    import sys
    from kelvane.data import TypeCodeEnum as T
    from kelvane.nt import NTScalar
    from kelvane.server import Server, SharedPV

    def on_put(pv, op, value):
        pv.post(value)
        op.reply()

    def on_rpc(pv, op, value):
        reply = NTScalar(T.Float64).create()
        reply.value = value.query.a.as_float() * 2
        op.reply(reply)

    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 3.0})
    pv.onPut(on_put)
    calc = SharedPV()
    calc.onRPC(on_rpc)
    with Server({"xp:value": pv, "xp:double": calc}):
        print("READY", flush=True)
        sys.stdin.read()  # serve until the test closes our stdin
"""


@pytest.fixture
def server_process():
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(SERVER_SCRIPT)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "READY", proc.stderr.read()
        yield proc
    finally:
        proc.stdin.close()
        try:
            rc = proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            pytest.fail("server process did not stop when asked")
        assert rc == 0, proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()


def test_round_trip_across_processes(server_process):
    async def main():
        ctx = Context()
        assert (await asyncio.wait_for(ctx.get("xp:value"), TIMEOUT)).value.as_float() == 3.0
        await asyncio.wait_for(ctx.put("xp:value", {"value": -1.25}), TIMEOUT)
        assert (await asyncio.wait_for(ctx.get("xp:value"), TIMEOUT)).value.as_float() == -1.25
        reply = await asyncio.wait_for(ctx.rpc("xp:double", a=21), TIMEOUT)
        assert reply.value.as_float() == 42.0

    asyncio.run(main())


# Each script leaves something alive at exit; the process must end by
# itself, promptly and with status 0.
SHUTDOWN_SCRIPTS = {
    "server_running": """
        from kelvane.server import Server, SharedPV
        from kelvane.nt import NTScalar
        from kelvane.data import TypeCodeEnum as T
        pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 1})
        server = Server({"sd:pv": pv}).start()
    """,
    "pending_operations": """
        import asyncio
        from kelvane.client import Context
        ctx = Context()
        async def main():
            futures = [ctx.get("sd:nobody"), ctx.put("sd:nobody", {"value": 1}),
                       ctx.rpc("sd:nobody", a=1)]
            await asyncio.sleep(0.2)
            return futures
        futures = asyncio.run(main())
    """,
    "server_client_and_unanswered_put": """
        import asyncio
        from kelvane.client import Context
        from kelvane.server import Server, SharedPV
        from kelvane.nt import NTScalar
        from kelvane.data import TypeCodeEnum as T
        held = []
        pv = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 1})
        pv.onPut(lambda pv, op, value: held.append(op))
        server = Server({"sd:pv": pv}).start()
        ctx = Context()
        async def main():
            put = ctx.put("sd:pv", {"value": 2})
            value = await asyncio.wait_for(ctx.get("sd:pv"), 10)
            for _ in range(100):
                if held:
                    break
                await asyncio.sleep(0.05)
            assert held
            return put
        put = asyncio.run(main())
    """,
    "monitor_running": """
        import asyncio
        from kelvane.client import Context
        from kelvane.server import Server, SharedPV
        from kelvane.nt import NTScalar
        from kelvane.data import TypeCodeEnum as T
        nt = NTScalar(T.Int32).build()
        pv = SharedPV(nt=nt, initial={"value": 1})
        server = Server({"sd:pv": pv}).start()
        ctx = Context()
        async def main():
            sub = ctx.monitor("sd:pv")
            await asyncio.wait_for(sub.pop(), 10)
            return sub
        sub = asyncio.run(main())
        for i in range(50):
            v = nt.create()
            v.value = i
            pv.post(v)
    """,
}


@pytest.mark.parametrize("script", SHUTDOWN_SCRIPTS.values(), ids=SHUTDOWN_SCRIPTS.keys())
def test_exit_with_live_objects(script):
    proc = run_python(script, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
