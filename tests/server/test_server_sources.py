"""Sources and PVs added to and removed from a running Server: new clients
find what was added (by name and in the server's channel list), and no
longer find what was removed."""
import asyncio

import pytest

from kelvane.client import Context
from kelvane.server import Server, StaticSource
from server_testing import scalar_pv
from support import native_client

TIMEOUT = 10
GONE = 1.0  # how long a fresh client searches for a name that is gone


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 6 * TIMEOUT))


def served_names(server):
    """The server's channel list, and which of the names it lists a new
    client can get."""
    async def main():
        ctx = Context()
        listed = await asyncio.wait_for(ctx.list(f"127.0.0.1:{server.config().tcp_port}"), TIMEOUT)
        return sorted(listed.value.as_py())

    return run(main)


def readable(name):
    """The value a new client gets for `name`, or None if nobody answers."""
    async def main():
        ctx = Context()
        try:
            return (await asyncio.wait_for(ctx.get(name), GONE)).value.as_float()
        except TimeoutError:
            return None

    return run(main)


def test_static_source_attached_to_a_running_server(serve):
    server = serve({"fixed": scalar_pv(0.0)})
    source = StaticSource({"dyn:a": scalar_pv(1.0)})
    assert server.addSource("dynamic", source) is server
    assert ("dynamic", 0) in server.listSource()
    assert readable("dyn:a") == 1.0
    source.add("dyn:b", scalar_pv(2.0))  # the attached table: at once
    assert served_names(server) == ["dyn:a", "dyn:b", "fixed"]
    assert readable("dyn:b") == 2.0
    source.remove("dyn:a")
    assert served_names(server) == ["dyn:b", "fixed"]
    assert readable("dyn:a") is None
    assert server.removeSource("dynamic") is server
    assert ("dynamic", 0) not in server.listSource()
    assert served_names(server) == ["fixed"]
    assert readable("dyn:b") is None


def test_pvs_added_to_a_running_server(serve):
    server = serve({})
    assert server.addPV("one", scalar_pv(1.0)) is server
    server.addPV("two", scalar_pv(2.0))
    assert served_names(server) == ["one", "two"]
    assert (readable("one"), readable("two")) == (1.0, 2.0)
    assert server.removePV("one") is server
    assert served_names(server) == ["two"]
    assert readable("one") is None


def test_lower_order_answers_first(serve):
    server = serve({})
    server.addSource("late", StaticSource({"dup": scalar_pv(1.0)}), order=5)
    server.addSource("early", StaticSource({"dup": scalar_pv(2.0)}), order=1)
    assert readable("dup") == 2.0


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.addSource("twice", StaticSource()),
        lambda s: s.addPV("twice", scalar_pv()),
    ],
    ids=["addSource", "addPV"],
)
def test_taken_names_are_refused(serve, call):
    server = serve({})
    call(server)
    with pytest.raises(RuntimeError):
        call(server)


def test_removing_what_is_not_there_changes_nothing(serve):
    server = serve({"fixed": scalar_pv()})
    before = server.listSource()
    assert server.removeSource("nosuch") is server
    assert server.removePV("nosuch") is server
    assert server.listSource() == before


SERVED_BY = {
    "provider": lambda pv: Server({"how:pv": pv}),
    "addSource": lambda pv: Server().addSource("mine", StaticSource({"how:pv": pv})),
    "addPV": lambda pv: Server().addPV("how:pv", pv),
}


@pytest.mark.parametrize("make", SERVED_BY.values(), ids=SERVED_BY.keys())
def test_every_source_knows_its_server(make):
    """However a PV is served, its handlers run on the server's worker as
    the server knows it: stop() there is refused."""
    raised = []
    box = {}

    def on_put(pv, op, value):
        try:
            box["server"].stop()
        except RuntimeError as exc:
            raised.append(exc)
        op.reply()

    pv = scalar_pv()
    pv.onPut(on_put)
    box["server"] = make(pv).start()
    try:
        assert native_client("put", "how:pv", "value=1") == (True, "")
    finally:
        box["server"].stop()
    assert len(raised) == 1
