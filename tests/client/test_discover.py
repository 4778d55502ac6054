"""Discovery of servers on loopback: records for servers found by a ping or
announced by their beacons, and the Discover/Discovered objects."""
import asyncio

import pytest

from kelvane.client import Context, Discover, Discovered, EventTypeEnum
from kelvane.server import Server
from support import free_port

TIMEOUT = 10.0
PROPERTIES = ["event", "peer", "peerVersion", "proto", "server"]


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 3 * TIMEOUT))


async def pop(disc, timeout=TIMEOUT):
    return await asyncio.wait_for(disc.pop(), timeout)


def check_online(record, port):
    assert type(record) is Discovered
    assert type(record.event) is EventTypeEnum and record.event == EventTypeEnum.Online == 1
    assert record.server == f"127.0.0.1:{port}"
    assert record.proto == "tcp"
    assert record.peer.startswith("127.0.0.1:")
    assert type(record.peerVersion) is int and record.peerVersion >= 1


def test_ping_finds_a_running_server(pva_env):
    """The server's first beacon went out before this client existed: only
    a ping finds it now."""
    async def main():
        # A witness sees the start-up beacon, so it has surely gone out
        # before the quiet client below exists.
        witness_ctx = Context()
        witness = witness_ctx.discover(do_ping=False)
        with Server({}):
            check_online(await pop(witness), pva_env["EPICS_PVAS_SERVER_PORT"])
            quiet_ctx, pinging_ctx = Context(), Context()
            quiet = quiet_ctx.discover(do_ping=False)
            with pytest.raises(TimeoutError):
                await pop(quiet, 1.0)
            pinging = pinging_ctx.discover()
            return await pop(pinging)

    check_online(run(main), pva_env["EPICS_PVAS_SERVER_PORT"])


def test_beacons_announce_new_servers(pva_env, monkeypatch):
    """Without pinging, each server that starts is reported from its
    beacon; pop(), get() and the iterator all take from the one queue."""
    async def main():
        ctx = Context()
        disc = ctx.discover(do_ping=False)
        it = disc.__aiter__()
        assert it is not disc and type(it) is Discover
        ports, records = [], []
        for take in (disc.pop, it.__anext__, disc.get):
            ports.append(free_port())
            monkeypatch.setenv("EPICS_PVAS_SERVER_PORT", str(ports[-1]))
            with Server({}):
                records.append(await asyncio.wait_for(take(), TIMEOUT))
        return ports, records

    ports, records = run(main)
    for port, record in zip(ports, records):
        check_online(record, port)
    # each record keeps its own data
    assert len({r.server for r in records}) == 3


def test_cancel_stops_discovery(pva_env):
    async def main():
        ctx = Context()
        disc = ctx.discover(do_ping=False)
        assert disc.name() == ""
        assert disc.cancel() is True
        assert disc.cancel() is False
        with Server({}):
            # the stream has ended: a server appearing now is not reported
            with pytest.raises(StopAsyncIteration):
                await pop(disc, 1.0)

    run(main)


@pytest.mark.parametrize("name", PROPERTIES)
def test_discovered_properties_are_read_only(pva_env, name):
    with Server({}):
        async def main():
            ctx = Context()
            return await pop(ctx.discover())

        record = run(main)
    before = getattr(record, name)
    with pytest.raises(AttributeError):
        setattr(record, name, before)
    assert sorted(n for n in dir(record) if not n.startswith("_")) == PROPERTIES


def test_event_type_enum():
    assert [(e.name, int(e)) for e in EventTypeEnum] == [("Online", 1), ("Timeout", 2)]
    assert issubclass(EventTypeEnum, int)
