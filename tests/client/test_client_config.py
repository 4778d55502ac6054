"""Client settings given in code (ClientConfig), a Context made from them,
and the settings a Context actually uses."""
import asyncio
import socket

import pytest

from kelvane.client import ClientConfig, Context
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV
from support import free_port

TIMEOUT = 10.0

PVXS_DEFAULTS = dict(address_list=[], interfaces=[], name_servers=[], udp_port=5076, tcp_port=5075,
                     auto_address_list=True, tcp_timeout=40.0)


def settings(config):
    return {name: getattr(config, name) for name in PVXS_DEFAULTS}


def test_settings_not_given_keep_pvxs_defaults_not_the_environment(pva_env):
    assert settings(ClientConfig()) == PVXS_DEFAULTS
    given = ClientConfig(address_list=["10.1.2.3"], udp_port=6000, auto_address_list=False)
    assert settings(given) == dict(PVXS_DEFAULTS, address_list=["10.1.2.3"], udp_port=6000,
                                   auto_address_list=False)


def test_settings_are_keyword_only():
    with pytest.raises(TypeError):
        ClientConfig(["10.1.2.3"])


def test_settings_can_be_changed_by_assignment():
    config = ClientConfig()
    config.address_list = ["127.0.0.1:7000"]
    config.name_servers = ["127.0.0.1:7001"]
    config.tcp_timeout = 5.0
    config.auto_address_list = False
    config.address_list.append("ignored")  # a copy: assign a new list instead
    assert settings(config) == dict(PVXS_DEFAULTS, address_list=["127.0.0.1:7000"],
                                    name_servers=["127.0.0.1:7001"], tcp_timeout=5.0, auto_address_list=False)


@pytest.mark.parametrize("env, expected", [
    ({}, {}),
    ({"EPICS_PVA_ADDR_LIST": "10.0.0.1 10.0.0.2:7000"},
     {"address_list": ["10.0.0.1:5076", "10.0.0.2:7000"]}),
    ({"EPICS_PVA_AUTO_ADDR_LIST": "NO", "EPICS_PVA_BROADCAST_PORT": "6100"},
     {"auto_address_list": False, "udp_port": 6100}),
    ({"EPICS_PVA_NAME_SERVERS": "127.0.0.1:6200", "EPICS_PVA_SERVER_PORT": "6300"},
     {"name_servers": ["127.0.0.1:6200"], "tcp_port": 6300}),
    ({"EPICS_PVA_INTF_ADDR_LIST": "127.0.0.1"}, {"interfaces": ["127.0.0.1"]}),
])
def test_from_env_with_a_mapping_reads_that_mapping_only(pva_env, env, expected):
    assert settings(ClientConfig.from_env(env)) == dict(PVXS_DEFAULTS, **expected)


def test_from_env_reads_the_process_environment(pva_env):
    config = ClientConfig.from_env()
    udp = int(pva_env["EPICS_PVA_BROADCAST_PORT"])
    assert config.udp_port == udp
    assert config.tcp_port == int(pva_env["EPICS_PVA_SERVER_PORT"])
    assert config.address_list == [f"127.0.0.1:{udp}"]
    assert config.auto_address_list is False


def test_as_env_and_from_env_round_trip():
    config = ClientConfig(address_list=["127.0.0.1:7000"], name_servers=["127.0.0.1:7001"], udp_port=7002,
                          tcp_port=7003, auto_address_list=False, tcp_timeout=12.0)
    env = config.as_env()
    assert env["EPICS_PVA_ADDR_LIST"] == "127.0.0.1:7000"
    assert env["EPICS_PVA_AUTO_ADDR_LIST"] == "NO"
    assert ClientConfig.from_env(env) == config
    assert config != ClientConfig()


def test_repr_rebuilds_the_settings():
    config = ClientConfig(address_list=["127.0.0.1:7000"], udp_port=7002, auto_address_list=False,
                          tcp_timeout=12.5)
    assert eval(repr(config), {"ClientConfig": ClientConfig}) == config


def test_expanded_resolves_the_automatic_address_list():
    config = ClientConfig(address_list=["127.0.0.1", "127.0.0.1"], interfaces=["127.0.0.1"])
    expanded = config.expanded()
    assert expanded.auto_address_list is False
    assert expanded.address_list.count("127.0.0.1") == 1  # duplicates removed
    assert config.auto_address_list is True  # the original is unchanged


@pytest.fixture
def served_double(pva_env):
    """A Server (from the test's environment) serving cfg:double = 2.5."""
    pv = SharedPV(nt=NTScalar(T.Float64).build(), initial={"value": 2.5})
    with Server({"cfg:double": pv}):
        yield pva_env


def test_a_context_from_settings_ignores_the_environment(served_double, monkeypatch):
    udp = int(served_double["EPICS_PVA_BROADCAST_PORT"])
    config = ClientConfig(address_list=[f"127.0.0.1:{udp}"], auto_address_list=False, udp_port=udp,
                          interfaces=["127.0.0.1"])
    # From now on the environment points where nobody answers.
    monkeypatch.setenv("EPICS_PVA_BROADCAST_PORT", str(free_port(socket.SOCK_DGRAM)))
    monkeypatch.setenv("EPICS_PVA_ADDR_LIST", "127.0.0.1")

    async def main():
        from_env, from_config = Context(), Context.from_config(config)
        value = await asyncio.wait_for(from_config.get("cfg:double"), TIMEOUT)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(from_env.get("cfg:double"), 1.0)
        return value, from_config.config()

    value, used = asyncio.run(main())
    assert value.value.as_py() == 2.5
    assert used.udp_port == udp
    assert f"127.0.0.1:{udp}" in used.address_list
    assert used.auto_address_list is False


def test_config_of_a_context_from_the_environment(pva_env):
    used = Context().config()
    assert used.udp_port == int(pva_env["EPICS_PVA_BROADCAST_PORT"])
    assert used.auto_address_list is False  # expanded


def test_settings_pvxs_cannot_use_raise_when_the_context_is_made():
    with pytest.raises(RuntimeError, match="UDP random port"):
        Context.from_config(ClientConfig(udp_port=0))
