"""Exit under stress: whatever is in flight when the interpreter exits, the
process ends with the program's own exit code and no signal.

Each run has a daemon thread inside a call that gives up the interpreter
lock (posting in a loop), a pending get, a running monitor and a server
handler in flight, and then leaves by one of the ways a program leaves.
"""
import signal

import pytest

from support import run_python

RUNS = 20

PROGRAM = """
import asyncio, sys, threading, time
from kelvane.client import Context
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV

proto = NTScalar(T.Int64).create()
counter = SharedPV()
counter.open(proto)
slow = SharedPV()
in_handler = threading.Event()

def take_your_time(pv, op, value):
    in_handler.set()
    time.sleep(0.2)
    op.reply(value)

slow.onRPC(take_your_time)
server = Server({"exit:count": counter, "exit:slow": slow}).start()

def post_for_ever():
    n = 0
    while True:
        update = proto.cloneEmpty()
        update.value = n
        counter.post(update)
        n += 1

threading.Thread(target=post_for_ever, daemon=True).start()

async def main():
    ctx = Context()
    sub = ctx.monitor("exit:count")
    await asyncio.wait_for(sub.pop(), 10)
    pending = ctx.get("nobody:pv")
    rpc = ctx.rpc("exit:slow")
    for _ in range(1000):
        if in_handler.is_set():
            break
        await asyncio.sleep(0.005)
    LEAVE
    return ctx, sub, pending, rpc

kept = asyncio.run(main())
"""

LEAVING = {
    "normal return": ("pass", 0),
    "sys.exit": ("sys.exit(7)", 7),
    "unhandled exception": ("raise RuntimeError('planned')", 1),
}


@pytest.mark.parametrize("leave, code", LEAVING.values(), ids=LEAVING.keys())
def test_exit_with_everything_in_flight(pva_env, leave, code):
    outcomes = []
    for _ in range(RUNS):
        proc = run_python(PROGRAM.replace("LEAVE", leave), timeout=60)
        outcomes.append(proc.returncode)
        if proc.returncode != code:
            name = signal.Signals(-proc.returncode).name if proc.returncode < 0 else proc.returncode
            pytest.fail(f"exit {name} instead of {code} after {len(outcomes)} runs:\n{proc.stderr[-2000:]}")
    assert outcomes == [code] * RUNS
