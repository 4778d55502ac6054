"""kelvane demo: a pvAccess server and a client in one asyncio program.

Serves four PVs on loopback only (a counter, a waveform, an enumeration and
an RPC backed by a Python function), then gets, puts, calls and monitors them
and prints what comes back.  Exits by itself.

    make demo        # or: .venv/bin/python examples/demo.py
"""
import array
import asyncio
import os
import socket

# Keep every packet on this machine, on ports nobody else uses.
def _free_port(kind: socket.SocketKind) -> str:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


_tcp, _udp = _free_port(socket.SOCK_STREAM), _free_port(socket.SOCK_DGRAM)
os.environ.update(
    EPICS_PVA_AUTO_ADDR_LIST="NO",
    EPICS_PVA_ADDR_LIST="127.0.0.1",
    EPICS_PVAS_INTF_ADDR_LIST="127.0.0.1",
    EPICS_PVAS_AUTO_BEACON_ADDR_LIST="NO",
    EPICS_PVAS_BEACON_ADDR_LIST="127.0.0.1",
    EPICS_PVA_SERVER_PORT=_tcp,
    EPICS_PVAS_SERVER_PORT=_tcp,
    EPICS_PVA_BROADCAST_PORT=_udp,
    EPICS_PVAS_BROADCAST_PORT=_udp,
)

import kelvane  # noqa: E402  (after the environment is set)
from kelvane.client import Context  # noqa: E402
from kelvane.data import TypeCodeEnum, Value  # noqa: E402
from kelvane.nt import NTEnum, NTScalar  # noqa: E402
from kelvane.server import ExecOp, Server, SharedPV  # noqa: E402


# A PV's updates must have the very type it was opened with: keep the type.
COUNTER_TYPE = NTScalar(TypeCodeEnum.Int64).build()


def make_pvs() -> dict[str, SharedPV]:
    counter = SharedPV(nt=COUNTER_TYPE, initial={"value": 0})

    waveform = SharedPV(nt=NTScalar(TypeCodeEnum.Int32A).build(),
                        initial={"value": array.array("i", range(8))})

    mode = SharedPV(nt=NTEnum().build(),
                    initial={"value": {"index": 0, "choices": ["off", "standby", "on"]}})

    def on_put(pv: SharedPV, op: ExecOp, value: Value) -> None:
        # PUT handlers run on a PVXS thread; refuse out-of-range modes.
        if value.value.index.as_int() not in range(3):
            raise ValueError("out of range")
        pv.post(value)
        op.reply()

    mode.onPut(on_put)

    def add(pv: SharedPV, op: ExecOp, request: Value) -> None:
        # RPC handler: arguments arrive in the request's query structure.
        args = request.query.as_py()
        reply = NTScalar(TypeCodeEnum.Float64).create()
        reply.value = args["a"] + args["b"]
        op.reply(reply)

    adder = SharedPV()
    adder.onRPC(add)
    return {"demo:counter": counter, "demo:waveform": waveform,
            "demo:mode": mode, "demo:add": adder}


async def client(counter_pv: SharedPV) -> None:
    ctx = Context()

    value = await asyncio.wait_for(ctx.get("demo:waveform"), 5)
    print("get demo:waveform ->", value.value.as_list())

    await asyncio.wait_for(ctx.put("demo:mode", {"value": {"index": 2}}), 5)
    mode = (await asyncio.wait_for(ctx.get("demo:mode"), 5)).value
    print("put demo:mode index=2 -> now", mode.choices.as_list()[mode.index.as_int()])

    try:
        await asyncio.wait_for(ctx.put("demo:mode", {"value": {"index": 7}}), 5)
    except kelvane.client.RemoteError as err:
        print("put demo:mode index=7 -> refused:", err)

    reply = await asyncio.wait_for(ctx.rpc("demo:add", a=2, b=0.5), 5)
    print("rpc demo:add a=2 b=0.5 ->", reply.value.as_float())

    names = await asyncio.wait_for(ctx.list(f"127.0.0.1:{_tcp}"), 5)
    print("list ->", sorted(names.value.as_list()))

    # Monitor the counter while this task posts five new values.
    sub = ctx.monitor("demo:counter")
    seen: list[int] = []
    async def post_counts() -> None:
        for i in range(1, 6):
            update = COUNTER_TYPE.create()
            update.value = i
            counter_pv.post(update)
            await asyncio.sleep(0.05)
    poster = asyncio.create_task(post_counts())
    async with asyncio.timeout(5):
        async for update in sub:
            if isinstance(update, Exception):
                print("monitor event:", type(update).__name__, update)
                continue
            seen.append(update.value.as_int())
            if seen[-1] == 5:
                break
    await poster
    sub.cancel()
    print("monitor demo:counter ->", seen)


def main() -> None:
    print("kelvane on", kelvane.pvxs_version())
    pvs = make_pvs()
    with Server(pvs):
        asyncio.run(client(pvs["demo:counter"]))
    print("done")


if __name__ == "__main__":
    main()
