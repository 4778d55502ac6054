"""Server settings given in code and read back, and isolated servers:
loopback only, on free ports, reached by clients given their settings."""
import asyncio
import os
import subprocess

import pytest

from kelvane.client import Context
from kelvane.server import Server, ServerConfig
from server_testing import scalar_pv
from support import native_program


def test_settings_given_in_code():
    config = ServerConfig(interfaces=["127.0.0.1"], beacon_destinations=["127.0.0.2"],
                          ignore_addresses=["10.0.0.1"], tcp_port=0, udp_port=0, auto_beacon=False,
                          tcp_timeout=12.5)
    assert (config.interfaces, config.beacon_destinations, config.ignore_addresses) == (
        ["127.0.0.1"], ["127.0.0.2"], ["10.0.0.1"])
    assert (config.tcp_port, config.udp_port, config.auto_beacon, config.tcp_timeout) == (0, 0, False, 12.5)
    env = config.as_env()
    assert (env["EPICS_PVAS_INTF_ADDR_LIST"], env["EPICS_PVAS_BEACON_ADDR_LIST"],
            env["EPICS_PVAS_AUTO_BEACON_ADDR_LIST"]) == ("127.0.0.1", "127.0.0.2", "NO")
    # the same settings through the environment's names
    assert ServerConfig.from_env(env) == config
    config.tcp_port = 5999
    assert config != ServerConfig.from_env(env)


def test_defaults_are_pvxs_own_not_the_environment(pva_env):
    config = ServerConfig()
    assert (config.tcp_port, config.udp_port, config.auto_beacon) == (5075, 5076, True)
    from_env = ServerConfig.from_env()
    assert from_env.tcp_port == int(pva_env["EPICS_PVAS_SERVER_PORT"])
    assert [i.split(":")[0] for i in from_env.interfaces] == ["127.0.0.1"]


def test_settings_are_keyword_only():
    with pytest.raises(TypeError):
        ServerConfig(["127.0.0.1"])


def test_isolated_settings():
    config = ServerConfig.isolated()
    assert (config.interfaces, config.beacon_destinations, config.tcp_port, config.udp_port,
            config.auto_beacon) == (["127.0.0.1"], ["127.0.0.1"], 0, 0, False)
    assert repr(config) == ("ServerConfig(interfaces=['127.0.0.1'], beacon_destinations=['127.0.0.1'], "
                            "ignore_addresses=[], tcp_port=0, udp_port=0, auto_beacon=False, "
                            "tcp_timeout=40.0)")


@pytest.mark.parametrize(
    "make",
    [
        lambda pvs: Server.isolated(pvs),
        lambda pvs: Server.from_config(ServerConfig.isolated(), provider=pvs),
    ],
    ids=["isolated", "from_config"],
)
def test_isolated_server_reads_back_its_ports(make):
    server = make({"iso:pv": scalar_pv()})
    config = server.config()
    assert config.tcp_port != 0 and config.udp_port != 0  # the ports it bound
    assert config.interfaces == ["127.0.0.1"]
    assert config.guid.startswith("0x") and len(config.guid) == 26  # 12 bytes as hex
    assert ("StaticSource", 0) in server.listSource()


def test_servers_read_back_their_own_settings():
    one, two = Server.isolated(), Server.isolated()
    assert one.config().tcp_port != two.config().tcp_port
    assert one.config().guid != two.config().guid


def native_get(server, name):
    """The native client, given only the server's own settings as its
    environment (none of this test's)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_")}
    env.update(server.config().as_env())
    proc = subprocess.run([native_program("kelvane-native-client"), "get", name],
                          capture_output=True, text=True, timeout=30, env=env)
    return proc.stdout.splitlines()[0]


def test_isolated_server_reached_with_its_settings():
    server = Server.isolated({"iso:pv": scalar_pv(4.5)}).start()
    try:
        assert native_get(server, "iso:pv") == "OK"
    finally:
        server.stop()


def test_isolated_servers_in_one_process_do_not_see_each_other():
    """Each client reaches its own server's PV and not the other's, with no
    environment variable involved."""
    one = Server.isolated({"iso:one": scalar_pv(1.0)}).start()
    two = Server.isolated({"iso:two": scalar_pv(2.0)}).start()

    async def main():
        ctx_one = Context.from_config(one.clientConfig())
        ctx_two = Context.from_config(two.clientConfig())
        got = (await asyncio.wait_for(ctx_one.get("iso:one"), 10)).value.as_float(), \
              (await asyncio.wait_for(ctx_two.get("iso:two"), 10)).value.as_float()
        for ctx, name in ((ctx_one, "iso:two"), (ctx_two, "iso:one")):
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(ctx.get(name), 1.0)
        return got

    try:
        assert asyncio.run(main()) == (1.0, 2.0)
    finally:
        one.stop()
        two.stop()


def test_client_config_matches_the_server():
    server = Server.isolated()
    config, client = server.config(), server.clientConfig()
    assert (client.tcp_port, client.udp_port) == (config.tcp_port, config.udp_port)
    assert client.address_list == config.beacon_destinations == ["127.0.0.1"]
    assert client.auto_address_list is False
