import os

import pytest

from support import LOOPBACK_ENV, fresh_pva_env

# Applied at collection, before any test can make a Context or a Server, and
# inherited by every subprocess a test starts.
os.environ.update(LOOPBACK_ENV)


@pytest.fixture(autouse=True)
def pva_env(monkeypatch):
    """Loopback-only pvAccess settings with ports of this test's own.

    Every Context and Server made during the test (in this process, or in a
    subprocess started from it) finds its peers on these ports and no others,
    so leftovers of earlier tests cannot answer.
    """
    env = fresh_pva_env()
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    return env


@pytest.fixture
def native_server(pva_env, request):
    """A native PVXS server (not kelvane) on this test's loopback ports.

    Serves NAT:double (NTScalar Float64), NAT:array (NTScalar Int32A 1,2,3),
    NAT:enum (NTEnum zero/one/two), NAT:rpc (echoes the request) and
    NAT:counter (NTScalar Int64; env NATIVE_COUNTER_N posts, one each
    NATIVE_COUNTER_MS ms, once a client connects), NAT:empty (a structure of
    empty arrays, one of each element type), NAT:text (NTScalar String
    holding bytes that are not UTF-8) and NAT:million (NTScalar Float64A of
    1,000,000 elements with a timestamp and a MINOR alarm); use
    `.name("double")`.
    """
    from support import NativeServer

    server = NativeServer("NAT")
    yield server
    server.close()
