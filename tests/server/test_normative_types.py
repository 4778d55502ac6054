"""Normative types beyond NTScalar(code) and NTEnum: the types kelvane
builds are PVXS's own (compared with what a native PVXS server serves),
and their values cross a kelvane server to the native client and ours
unchanged."""
import array
import asyncio

import pytest

from kelvane.client import Context
from kelvane.data import Member, NoFieldError
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import (NTNDArray, NTScalar, NTTable, NTURI, get_dimension,
                        set_dimension)
from kelvane.server import SharedPV
from support import native_client

TIMEOUT = 10


def full_scalar():
    return NTScalar.with_metadata(T.Float64, display=True, control=True, valueAlarm=True, form=True)


def table():
    return NTTable().add_column(T.Int32, "a", "A").add_column(T.String, "b")


def filled_scalar():
    value = full_scalar().create()
    value.assign({
        "value": 1.5,
        "display": {"limitLow": -10.0, "limitHigh": 10.0, "units": "V", "description": "volts",
                    "precision": 3},
        "control": {"limitLow": -5.0, "limitHigh": 5.0, "minStep": 0.5},
        "valueAlarm": {"lowAlarmLimit": -8.0, "highAlarmLimit": 8.0,
                       "lowWarningLimit": -6.0, "highWarningLimit": 6.0},
    })
    return value


def filled_table():
    value = table().create()
    value.assign({"value": {"a": [1, 2], "b": ["x", "y"]}})
    return value


def filled_image():
    value = NTNDArray().create()
    value["value->ushortValue"] = array.array("H", range(6))
    set_dimension(value, [3, 2])
    value.assign({"uniqueId": 7, "compressedSize": 12, "uncompressedSize": 12})
    return value


# name of the native server's PV -> (kelvane type builder, kelvane value)
TYPES = {
    "scalar": (lambda: full_scalar().build(), filled_scalar),
    "table": (lambda: table().build(), filled_table),
    "image": (lambda: NTNDArray().build(), filled_image),
}


async def get(ctx, name):
    return await asyncio.wait_for(ctx.get(name), TIMEOUT)


@pytest.mark.parametrize("kind", TYPES)
def test_types_are_pvxs_own(native_server, kind):
    """The empty value of kelvane's type prints exactly as an empty value of
    the type the native server built with PVXS (ids, field names, types)."""
    build, _ = TYPES[kind]

    async def main():
        ctx = Context()
        return await get(ctx, native_server.name(f"nt:{kind}"))

    received = asyncio.run(main())
    assert str(build().create()) == str(received.cloneEmpty())


@pytest.mark.parametrize("kind", TYPES)
def test_values_cross_unchanged(native_server, serve, kind):
    """Served by kelvane, read by the native client: the same text as the
    native server's own PV (types and values); read by our client: the
    same values."""
    _, make = TYPES[kind]
    serve({f"K:nt:{kind}": SharedPV.readonly(TYPES[kind][0](), make())})
    ok, ours = native_client("get", f"K:nt:{kind}")
    assert ok, ours
    ok, theirs = native_client("get", native_server.name(f"nt:{kind}"))
    assert ok, theirs
    assert ours == theirs

    async def main():
        ctx = Context()
        return await get(ctx, f"K:nt:{kind}"), await get(ctx, native_server.name(f"nt:{kind}"))

    mine, native = asyncio.run(main())
    assert mine.as_py() == native.as_py()


@pytest.mark.parametrize(
    "code, parts, present, absent",
    [
        (T.Float64, {}, [], ["display", "control", "valueAlarm"]),
        (T.Int32, {"display": True}, ["display.limitLow", "display.units"], ["display.form", "control"]),
        (T.Int32, {"display": True, "form": True}, ["display.precision", "display.form.choices"], []),
        (T.UInt16, {"control": True}, ["control.minStep"], ["display"]),
        (T.Float32, {"valueAlarm": True}, ["valueAlarm.hysteresis", "valueAlarm.highAlarmSeverity"], []),
        # a string has no limits: display gives description and units only
        (T.String, {"display": True, "control": True, "valueAlarm": True},
         ["display.units"], ["display.limitLow", "control", "valueAlarm"]),
        (T.Float64A, {"display": True}, ["display.limitHigh"], []),
    ],
)
def test_ntscalar_parts(code, parts, present, absent):
    nt = NTScalar.with_metadata(code, **parts)
    assert (nt.code, nt.display, nt.control, nt.valueAlarm, nt.form) == (
        code, *(parts.get(k, False) for k in ("display", "control", "valueAlarm", "form")))
    value = nt.create()
    assert value.id() == ("epics:nt/NTScalarArray:1.0" if code == T.Float64A else "epics:nt/NTScalar:1.0")
    for name in present:
        assert value.get(name) is not None, name
    for name in absent:
        assert value.get(name) is None, name
    if "display.limitLow" in present:
        # limits have the value's own type
        assert value["display.limitLow"].type().code == value["value"].type().code & ~0x08


def test_ntscalar_parts_are_keyword_only():
    with pytest.raises(TypeError):
        NTScalar.with_metadata(T.Float64, True)


def test_nttable_columns():
    t = table()
    assert t.add_column(T.Float64, "c") is t  # chains
    value = t.create()
    assert value.id() == "epics:nt/NTTable:1.0"
    assert value["labels"].as_py() == ["A", "b", "c"]
    assert [field.type().code for field in value["value"]] == [T.Int32A, T.StringA, T.Float64A]
    with pytest.raises(RuntimeError, match="must be scalar"):
        NTTable().add_column(T.Int32A, "arrays")


def test_ntndarray_dimension():
    value = NTNDArray().create()
    assert get_dimension(value) == []
    set_dimension(value, [1024, 768])
    assert get_dimension(value) == [1024, 768]
    with pytest.raises(ValueError):
        set_dimension(value, [-1])
    with pytest.raises(TypeError, match="NTNDArray"):
        set_dimension(NTScalar(T.Float64).create(), [1])


def test_nturi_is_the_request_pvxs_clients_send(serve):
    """The native client's RPC request has exactly the type of kelvane's
    NTURI with the same query members."""
    requests = []

    def on_rpc(pv, op, value):
        requests.append(value)
        op.reply()

    pv = SharedPV()
    pv.onRPC(on_rpc)
    serve({"K:uri": pv})
    assert native_client("rpc", "K:uri", "a=3", "b=text") == (True, "")
    uri = NTURI([Member(T.Int64, "a"), Member(T.String, "b")])
    assert str(uri.build().create()) == str(requests[0].cloneEmpty())


def test_nturi_call():
    uri = NTURI([Member(T.Float64, "x"), Member(T.String, "label"), Member(T.Int32, "n")])
    value = uri.call(x=1.5, label="y", n=3)
    assert value.id() == "epics:nt/NTURI:1.0"
    assert value["query"].as_py() == {"x": 1.5, "label": "y", "n": 3}
    assert uri.call(n=2)["query"].as_py() == {"x": 0.0, "label": "", "n": 2}
    with pytest.raises(TypeError):
        uri.call(1.5)
    with pytest.raises(NoFieldError):
        uri.call(nosuch=1)
