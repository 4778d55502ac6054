"""Fixtures of the client tests: a kelvane Server in this process whose PVs
record what reaches them, and a helper to post updates to a PV."""
import types

import pytest

from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTEnum, NTScalar
from kelvane.server import Server, SharedPV


class ScalarPV:
    """A SharedPV opened with a prototype of its own, so that updates of
    exactly its type can be posted."""

    def __init__(self, code, initial):
        self.proto = NTScalar(code).create()
        self.proto.value = initial
        self.pv = SharedPV()
        self.pv.open(self.proto)

    def post(self, value):
        update = self.proto.cloneEmpty()
        update.value = value
        self.pv.post(update)


@pytest.fixture
def served():
    """A started Server with:

    - cl:double  NTScalar Float64 = 1.5, PUT posts the request and replies
    - cl:enum    NTEnum zero/one/two, PUT posts and replies
    - cl:count   NTScalar Int64 = 0, for `counter.post(n)`
    - cl:rpc     RPC only, replies with the request unchanged
    - cl:refuse  PUT and RPC answered with the error "refused: read only"

    Yields a namespace with `server`, `counter` (a ScalarPV), `calls` (the
    (kind, name, request as Python) of every PUT and RPC that reached a
    handler) and `pvs` (name -> SharedPV).
    """
    calls = []

    def recorder(name, kind, answer):
        def handler(pv, op, value):
            calls.append((kind, name, value.as_py()))
            answer(pv, op, value)
        return handler

    def post_and_reply(pv, op, value):
        pv.post(value)
        op.reply()

    double = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 1.5})
    double.onPut(recorder("cl:double", "put", post_and_reply))
    enum = SharedPV(nt=NTEnum().build(),
                    initial={"value": {"index": 0, "choices": ["zero", "one", "two"]}})
    enum.onPut(recorder("cl:enum", "put", post_and_reply))
    counter = ScalarPV(T.Int64, 0)
    rpc = SharedPV()
    rpc.onRPC(recorder("cl:rpc", "rpc", lambda pv, op, value: op.reply(value)))
    refuse = SharedPV(nt=NTScalar(T.Int32).build(), initial={"value": 0})
    refuse_handler = recorder("cl:refuse", "refused", lambda pv, op, value: op.error("refused: read only"))
    refuse.onPut(refuse_handler)
    refuse.onRPC(refuse_handler)

    pvs = {"cl:double": double, "cl:enum": enum, "cl:count": counter.pv,
           "cl:rpc": rpc, "cl:refuse": refuse}
    with Server(pvs) as server:
        yield types.SimpleNamespace(server=server, counter=counter, calls=calls, pvs=pvs)
