"""Fixtures for the server tests: started servers that stop at teardown,
and native clients in the background that never outlive a test."""
import pytest

from kelvane.server import Server
from server_testing import BackgroundClient


@pytest.fixture
def serve():
    """serve({name: SharedPV}) -> a started Server, stopped at teardown."""
    servers = []

    def start(pvs):
        server = Server(pvs)
        server.start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def background_client():
    """background_client(verb, name, *args) -> BackgroundClient; any still
    running at teardown is killed."""
    clients = []

    def start(verb, name, *args):
        client = BackgroundClient(verb, name, *args)
        clients.append(client)
        return client

    yield start
    for client in clients:
        client.kill()
