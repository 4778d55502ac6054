"""Objects Python lets anyone build, handed to the client, server and
normative-type functions: an instance whose __init__ never ran
(`Value.__new__(Value)`) is refused with TypeError wherever it goes,
never read as the C++ object it does not hold."""
import asyncio

import pytest

from kelvane.client import Context, RemoteError
from kelvane.data import Member, TypeCodeEnum as T, TypeDef, Value
from kelvane.nt import (NTNDArray, NTScalar, NTURI, get_alarm, get_dimension, get_timestamp, set_alarm,
                        set_dimension, set_timestamp)
from kelvane.server import Server, SharedPV

SCALAR = NTScalar(T.Float64).build()


def bare(cls):
    return cls.__new__(cls)


def opened_pv():
    pv = SharedPV()
    pv.open(SCALAR.create())
    return pv


CALLS = {
    "SharedPV.open": lambda: SharedPV().open(bare(Value)),
    "SharedPV.post": lambda: opened_pv().post(bare(Value)),
    "SharedPV(nt=bare)": lambda: SharedPV(nt=bare(TypeDef), initial={"value": 1.0}),
    "SharedPV(initial=bare)": lambda: SharedPV(nt=SCALAR, initial=bare(Value)),
    "SharedPV.readonly(initial=bare)": lambda: SharedPV.readonly(nt=SCALAR, initial=bare(Value)),
    "SharedPV.readonly(nt=bare)": lambda: SharedPV.readonly(nt=bare(TypeDef), initial={}),
    "get_timestamp": lambda: get_timestamp(bare(Value)),
    "set_timestamp": lambda: set_timestamp(bare(Value)),
    "get_alarm": lambda: get_alarm(bare(Value)),
    "set_alarm": lambda: set_alarm(bare(Value), 1),
    "get_dimension": lambda: get_dimension(bare(Value)),
    "set_dimension": lambda: set_dimension(bare(Value), [2, 2]),
    "NTURI(query=[bare])": lambda: NTURI([bare(Member)]),
    "Value.changed_fields": lambda: bare(Value).changed_fields(),
    "Value.is_changed": lambda: bare(Value).is_changed(),
    "Value.mark_changed": lambda: bare(Value).mark_changed(),
    "Value.clear_changed": lambda: bare(Value).clear_changed(),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_refused_where_it_is_passed(call):
    with pytest.raises(TypeError, match="__new__ without __init__"):
        call()


def test_refused_by_a_reply_and_by_a_channel_put(pva_env):
    """An RPC handler replying with a bare Value gets the TypeError (so the
    client gets it as the error); a channel put of one fails at once."""
    def reply_with_nothing(pv, op, value):
        op.reply(bare(Value))

    rpc = SharedPV()
    rpc.onRPC(reply_with_nothing)

    async def main():
        ctx = Context()
        with pytest.raises(RemoteError, match="TypeError: .*__new__ without __init__"):
            await asyncio.wait_for(ctx.rpc("bare:rpc"), 10)
        with pytest.raises(TypeError, match="__new__ without __init__"):
            await asyncio.wait_for(ctx.channel("bare:pv").put(bare(Value)), 10)

    with Server({"bare:rpc": rpc, "bare:pv": opened_pv()}):
        asyncio.run(main())
    assert isinstance(NTNDArray().create(), Value)  # the real thing still works
