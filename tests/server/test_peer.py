"""Who is asking: a PUT/RPC handler reads the address and the credentials
PVXS reports for its request, from the native client and from ours."""
import asyncio
import grp
import os
import pwd
import queue

import pytest

from kelvane.client import Context, RemoteError
from kelvane.server import ClientCredentials
from server_testing import scalar_pv
from support import native_client

TIMEOUT = 10
ME = pwd.getpwuid(os.getuid()).pw_name


def put_with_native(name):
    return native_client("put", name, "value=1")


def put_with_kelvane(name):
    async def main():
        ctx = Context()
        try:
            await asyncio.wait_for(ctx.put(name, {"value": 1}), TIMEOUT)
        except RemoteError as exc:
            return False, str(exc)
        return True, ""

    return asyncio.run(main())


CLIENTS = {"native": put_with_native, "kelvane": put_with_kelvane}


@pytest.fixture(params=sorted(CLIENTS))
def put(request):
    return CLIENTS[request.param]


def test_handler_reads_the_peer_and_its_credentials(serve, put):
    seen = queue.Queue()

    def on_put(pv, op, value):
        cred = op.credentials()
        seen.put((op.peerName(), op.name(), cred, cred.peer, cred.iface, cred.method, cred.account,
                  cred.roles()))
        op.reply()

    pv = scalar_pv()
    pv.onPut(on_put)
    serve({"who:pv": pv})
    assert put("who:pv") == (True, "")
    peer, name, cred, cred_peer, iface, method, account, roles = seen.get(timeout=TIMEOUT)
    assert isinstance(cred, ClientCredentials)
    assert peer == cred_peer and peer.startswith("127.0.0.1:")
    assert name == "who:pv"
    assert iface.startswith("127.0.0.1")
    # PVXS clients present the account they run under
    assert (method, account) == ("ca", ME)
    assert grp.getgrgid(os.getgid()).gr_name in roles
    assert repr(cred) == f"ClientCredentials(peer='{peer}', method='ca', account='{ME}')"


def allow_puts_from(accounts):
    """The README's handler: puts only from the given accounts."""
    def on_put(pv, op, value):
        who = op.credentials()
        if who.method != "ca" or who.account not in accounts:
            op.error(f"{who.account} may not write this PV")
            return
        pv.post(value)
        op.reply()
    return on_put


@pytest.mark.parametrize("accounts, allowed", [({ME, "operator"}, True), ({"operator"}, False)])
def test_puts_only_from_given_accounts(serve, put, accounts, allowed):
    pv = scalar_pv(0.0)
    pv.onPut(allow_puts_from(accounts))
    serve({"who:pv": pv})
    assert put("who:pv") == ((True, "") if allowed else (False, f"{ME} may not write this PV"))
    assert pv.fetch().value.as_float() == (1.0 if allowed else 0.0)
