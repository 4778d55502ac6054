"""Data integrity across pvAccess (loopback): empty arrays keep their
element type, text that is not UTF-8 comes back as the same bytes, numbers a
field cannot hold are refused before anything is sent, and views of storage
that PVXS or a SharedPV share with others are read-only.  Peers: the native
PVXS test server in another process, and a kelvane Server in this one."""
import array
import asyncio

import pytest

from kelvane.client import Context
from kelvane.data import Member, TypeDef, TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV
from support import native_client

TIMEOUT = 10.0

# field of the structure of empty arrays (NAT:empty and ours), its type code,
# and its array.array type code (None: a list of str)
EMPTY_FIELDS = [
    ("b", None, "B"), ("i8", T.Int8A, "b"), ("i16", T.Int16A, "h"), ("i32", T.Int32A, "i"),
    ("i64", T.Int64A, "q"), ("u8", T.UInt8A, "B"), ("u16", T.UInt16A, "H"),
    ("u32", T.UInt32A, "I"), ("u64", T.UInt64A, "Q"), ("f32", T.Float32A, "f"),
    ("f64", T.Float64A, "d"), ("s", T.StringA, None),
]
ODD_TEXT = b"caf\xe9 \xff\xfe"  # what NAT:text holds: not UTF-8


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 3 * TIMEOUT))


async def get(name):
    ctx = Context()
    return await asyncio.wait_for(ctx.get(name), TIMEOUT)


def empty_arrays_pv():
    """Our counterpart of NAT:empty (no Bool arrays from Python)."""
    members = [Member(code, name) for name, code, _ in EMPTY_FIELDS if code is not None]
    pv = SharedPV()
    pv.open(TypeDef(T.Struct, members).create())
    return pv


@pytest.fixture(params=["native", "kelvane"])
def empty_arrays(request, native_server):
    """The name of a PV holding empty arrays of every element type."""
    if request.param == "native":
        yield native_server.name("empty")
        return
    with Server({"ours:empty": empty_arrays_pv()}):
        yield "ours:empty"


def check_empty(field, typecode):
    if typecode is None:
        for form in (field.as_array(), field.as_list(), field.as_string_list()):
            assert form == [] and type(form) is list
        return
    copied = field.as_array()
    assert type(copied) is array.array and copied.typecode == typecode and len(copied) == 0
    view = field.as_view()
    assert view.format == typecode and view.shape == (0,)
    for method in ("as_list", "as_int_list", "as_float_list", "as_string_list"):
        assert getattr(field, method)() == []


def test_received_empty_arrays_keep_their_element_type(empty_arrays):
    """PVXS hands over an untyped array for an empty one: every array form
    still gives the empty result of the field's own element type."""
    value = run(lambda: get(empty_arrays))
    present = [(n, t) for n, _, t in EMPTY_FIELDS if n in value.as_dict()]
    assert len(present) >= len(EMPTY_FIELDS) - 1
    for name, typecode in present:
        check_empty(value[name], typecode)


def test_text_from_a_native_peer_reads_and_goes_back_unchanged(native_server):
    name = native_server.name("text")
    text = ODD_TEXT.decode("utf-8", "surrogateescape")

    async def main():
        ctx = Context()
        value = await asyncio.wait_for(ctx.get(name), TIMEOUT)
        assert value.value.as_py() == text
        assert value.as_dict()["value"] == text
        await asyncio.wait_for(ctx.put(name, {"value": value.value.as_py() + "\udcfa!"}), TIMEOUT)
        return (await asyncio.wait_for(ctx.get(name), TIMEOUT)).value.as_py()

    assert run(main) == text + "\udcfa!"
    ok, reply = native_client("get", name)
    assert ok and 'string value = "caf\\xe9 \\xff\\xfe\\xfa!"' in reply


def test_text_through_our_server_reads_and_goes_back_unchanged():
    seen = []

    def record(pv, op, value):
        seen.append(value.value.as_py())
        pv.post(value)
        op.reply()

    pv = SharedPV(nt=NTScalar(T.String).build(), initial={"value": ODD_TEXT})
    pv.onPut(record)
    text = ODD_TEXT.decode("utf-8", "surrogateescape")

    async def main():
        ctx = Context()
        got = (await asyncio.wait_for(ctx.get("ours:text"), TIMEOUT)).value.as_py()
        await asyncio.wait_for(ctx.put("ours:text", {"value": got[::-1]}), TIMEOUT)
        return got, (await asyncio.wait_for(ctx.get("ours:text"), TIMEOUT)).value.as_py()

    with Server({"ours:text": pv}):
        got, again = run(main)
        ok, reply = native_client("get", "ours:text")
    assert got == text and seen == [text[::-1]] and again == text[::-1]
    assert ok and 'string value = "\\xfe\\xff \\xe9fac"' in reply


@pytest.mark.parametrize("suffix, request_", [
    ("array", {"value": [1, 2**31]}),
    ("array", {"value": array.array("d", [float("nan")])}),
    ("double", {"value": 2**1024}),
])
def test_numbers_a_field_cannot_hold_are_refused_before_sending(native_server, suffix, request_):
    name = native_server.name(suffix)
    _, before = native_client("get", name)

    async def main():
        ctx = Context()
        with pytest.raises((OverflowError, ValueError)):
            await asyncio.wait_for(ctx.put(name, request_), TIMEOUT)

    run(main)
    assert native_client("get", name) == (True, before)


def test_view_of_an_opened_value_cannot_change_what_clients_get():
    """Writing through a view of a SharedPV's value used to change what every
    client got, without a post()."""
    top = NTScalar(T.Float64A).create()
    top.value = [1.0, 2.0, 3.0]
    pv = SharedPV()
    pv.open(top)
    view = top.value.as_view()
    assert view.readonly
    with pytest.raises(TypeError):
        view[0] = -99.0
    with Server({"ours:array": pv}):
        value = run(lambda: get("ours:array"))
    assert value.value.as_list() == [1.0, 2.0, 3.0]


def test_views_of_received_values(native_server):
    """A get result is the caller's own: its view is writable and a write
    changes nothing elsewhere.  A subscription update shares its array with
    what PVXS keeps to fill in later updates that leave it out: a write
    through its view (which is then read-only) must not reach them."""
    name = native_server.name("array")

    async def main():
        ctx = Context()
        first = await asyncio.wait_for(ctx.get(name), TIMEOUT)
        own = first.value.as_view()
        own[0] = -7
        second = await asyncio.wait_for(ctx.get(name), TIMEOUT)
        assert own.readonly is False and first.value.as_list() == [-7, 2, 3]
        assert second.value.as_list() == [1, 2, 3]

        sub = ctx.monitor(name)
        update = await asyncio.wait_for(sub.pop(), TIMEOUT)
        view = update.value.as_view()
        if view.readonly:
            with pytest.raises(TypeError):
                view[0] = -9
        else:
            view[0] = -9
        # an update that changes the alarm only: its array is PVXS's copy
        await asyncio.wait_for(ctx.put(name, {"alarm": {"severity": 1}}), TIMEOUT)
        later = await asyncio.wait_for(sub.pop(), TIMEOUT)
        sub.cancel()
        return view.readonly, later

    readonly, later = run(main)
    assert later.alarm.severity.as_int() == 1
    assert later.value.as_list() == [1, 2, 3]
    assert readonly is True
