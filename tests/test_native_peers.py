"""The native PVXS peers used by the client and server tests work with
each other: a failure here points at the test rig, not at kelvane."""
from support import native_client


def test_native_peers_round_trip(native_server):
    ok, text = native_client("put", native_server.name("double"), "value=2.5")
    assert ok, text
    ok, text = native_client("get", native_server.name("double"))
    assert ok and "double value = 2.5" in text
    ok, text = native_client("rpc", native_server.name("rpc"), "a=1", "b=hi")
    assert ok and "int64_t a = 1" in text and 'string b = "hi"' in text
