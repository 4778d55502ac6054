"""PVAccess Server API"""

from collections.abc import Awaitable, Callable, Mapping
from types import TracebackType
from typing import Any, final, overload

from .client import ClientConfig
from .data import TypeDef, Value

@final
class ExecOp:
    """Handle for server-side operation on a PV."""

    @overload
    def reply(self) -> None:
        """Issue a reply without data"""

    @overload
    def reply(self, value: Value, /) -> None:
        """Issue a reply with data"""

    def error(self, message: str, /) -> None:
        """Indicate the request has resulted in an error"""

    def peerName(self) -> str:
        """The address of the client that sent the request, "host:port\""""

    def name(self) -> str:
        """The name of the PV (channel) of the request"""

    def credentials(self) -> ClientCredentials:
        """The credentials the client presented (a ClientCredentials)"""

@final
class ClientCredentials:
    """Credentials a client presented with its connection, as PVXS reports them (claimed by the client, not authenticated)"""

    @property
    def peer(self) -> str:
        """The client's address, "host:port" (numeric)"""

    @property
    def iface(self) -> str:
        """The local interface address through which the client is connected"""

    @property
    def method(self) -> str:
        """The authentication method: "ca" (the client named an account) or "anonymous\""""

    @property
    def account(self) -> str:
        """The account the client named ("anonymous" for the anonymous method)"""

    def roles(self) -> set[str]:
        """The groups of `account` on this host (looked up locally at each call), as a set of str"""

    def __repr__(self) -> str: ...

# A PUT or RPC handler: called on a PVXS thread with the PV, the request's
# ExecOp and the request's Value; it (or whoever keeps `op`) must end the
# request with op.reply() or op.error().  Its return value is ignored.
# A coroutine function is run on the event loop running when it is installed.
_Handler = Callable[[SharedPV, ExecOp, Value], object]
# Called with the PV on its first client's connection or its last client's
# disconnection (onFirstConnect, onLastDisconnect).
_PVEvent = Callable[[SharedPV], object | Awaitable[object]]

class StaticSource:
    """Associate SharedPV instances with a name"""

    @overload
    def __init__(self) -> None:
        """Initialise empty StaticSource"""

    @overload
    def __init__(self, pvs: Mapping[str, SharedPV], /) -> None:
        """Initialise StaticSource with a dictionary of {'name': SharedPV}"""

    def add(self, name: str, pv: SharedPV, /) -> StaticSource:
        """Add SharedPV by name"""

    def remove(self, name: str, /) -> StaticSource:
        """Remove SharedPV by name"""

    def list(self) -> dict[str, SharedPV]:
        """Returns dictionary of {'name': SharedPV}"""

class SharedPV:
    """Process variable (PV) data that can be accessed via Server"""

    @overload
    def __init__(self) -> None:
        """Initialise writable SharedPV"""

    @overload
    def __init__(self, nt: TypeDef, initial: Value) -> None:
        """Provide data type and initialise SharedPV from Value"""

    @overload
    def __init__(self, nt: TypeDef, initial: dict[str, Any]) -> None:
        """Provide data type and initialise SharedPV from python dictionary"""

    def open(self, value: Value, /) -> None:
        """Infer data type from initial value to SharedPV"""

    def close(self) -> None:
        """Disconnects any active clients of SharedPV"""

    def post(self, value: Value, /) -> None:
        """Update the cached value of SharedPV"""

    def onPut(self, handler: _Handler, /) -> None:
        """Install a custom callback function for PUT operations on this PV."""

    def onRPC(self, handler: _Handler, /) -> None:
        """Install a custom callback function for RPC operations on this PV."""

    @overload
    @staticmethod
    def readonly() -> SharedPV:
        """A read-only SharedPV, not yet open: clients may get and monitor it, and a put is refused with the error "Read-only PV" (unless onPut installs a handler)"""

    @overload
    @staticmethod
    def readonly(nt: TypeDef, initial: Value) -> SharedPV:
        """A read-only SharedPV of the type `nt`, opened with the content of the Value `initial`"""

    @overload
    @staticmethod
    def readonly(nt: TypeDef, initial: dict[str, Any]) -> SharedPV:
        """A read-only SharedPV of the type `nt`, opened with the fields of the dictionary `initial`"""

    def isOpen(self) -> bool:
        """Whether the PV is open (has a type and a value), so that clients can connect"""

    def fetch(self) -> Value:
        """A copy of the PV's current value (the last posted, merged into the one opened); RuntimeError if the PV is not open"""

    @property
    def auto_timestamp(self) -> bool:
        """When true, post() stamps a value whose timeStamp it does not set with the current time (a copy is posted; the value given is left as it is). False by default. The setting belongs to this PV object, to the `pv` its handlers receive, and to objects made from those"""

    @auto_timestamp.setter
    def auto_timestamp(self, on: bool, /) -> None: ...
    def onFirstConnect(self, callback: _PVEvent, /) -> None:
        """Install a callable, called with the PV when its first client connects (on the server's worker; a coroutine function runs on the event loop running at installation)"""

    def onLastDisconnect(self, callback: _PVEvent, /) -> None:
        """Install a callable, called with the PV when its last client disconnects (as onFirstConnect)"""

class Server:
    """PVAccess protocol server"""

    @overload
    def __init__(self) -> None:
        """Initialise a Server with settings from Config::fromEnv()"""

    @overload
    def __init__(self, provider: Mapping[str, SharedPV]) -> None:
        """Initialize a Server with dictionary of SharedPVs"""

    def listSource(self) -> list[tuple[str, int]]:
        """Return list[tuple] with source names and priority ranking"""

    def start(self) -> Server:
        """Start the Server"""

    def stop(self) -> Server:
        """Stop the Server"""

    def run(self) -> Server:
        """Start the Server and block the calling thread until interrupt(), or until SIGINT is received (handled by pvxs installed SIGINT handler)"""

    def interrupt(self) -> Server:
        """Queue a request to unblock run()"""

    def __enter__(self) -> Server: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> None: ...
    def addSource(self, name: str, source: StaticSource, order: int = 0) -> Server:
        """Serve the PVs of `source` (a StaticSource) under the source name `name`; sources are asked in ascending `order`. StaticSource.add() and remove() on it take effect at once. RuntimeError if (name, order) is taken"""

    def removeSource(self, name: str, order: int = 0) -> Server:
        """Stop serving the source added as (name, order), for new clients; nothing if there is none"""

    def addPV(self, name: str, pv: SharedPV) -> Server:
        """Serve `pv` under `name` (in the server's own source, "__builtin"); RuntimeError if the name is taken there"""

    def removePV(self, name: str) -> Server:
        """Stop serving the PV added as `name` with addPV(); PVXS closes it, which disconnects its clients. Nothing if there is none"""

    @staticmethod
    def from_config(config: ServerConfig, provider: Mapping[str, SharedPV] | None = None) -> Server:
        """A Server with the settings `config` (a ServerConfig) instead of the environment's, serving the PVs of the mapping `provider` if given (as Server(provider) does). Not started"""

    @staticmethod
    def isolated(provider: Mapping[str, SharedPV] | None = None) -> Server:
        """A Server with ServerConfig.isolated() settings: loopback only, on free ports, invisible to clients that are not given its clientConfig(). Not started"""

    def config(self) -> ServerConfig:
        """The settings this Server uses (a ServerConfig), with the ports it bound"""

    def clientConfig(self) -> ClientConfig:
        """Client settings (a kelvane.client.ClientConfig) that reach this server and, when it is isolated, no other: give them to Context.from_config()"""

class ServerConfig:
    """Network settings of a Server: the interfaces and ports it binds and where it sends beacons. Made in code (unset settings keep PVXS's defaults), from the environment with from_env(), isolated() for a loopback-only server on free ports, or read from a Server with Server.config(). Lists read from a setting are copies: assign a new list to change one."""

    def __init__(
        self,
        *,
        interfaces: list[str] | None = None,
        beacon_destinations: list[str] | None = None,
        ignore_addresses: list[str] | None = None,
        tcp_port: int | None = None,
        udp_port: int | None = None,
        auto_beacon: bool | None = None,
        tcp_timeout: float | None = None,
    ) -> None:
        """Settings given in code; those not given keep PVXS's defaults (the environment is not read)"""

    @staticmethod
    def from_env(env: Mapping[str, str] | None = None) -> ServerConfig:
        """Settings from the EPICS_PVAS_* (and EPICS_PVA_*) variables of the process environment, or of the mapping `env` (the process environment is then not read)"""

    @staticmethod
    def isolated() -> ServerConfig:
        """Settings of an isolated server: the loopback interface only, TCP and UDP ports chosen free when the server is made, beacons to loopback only"""

    interfaces: list[str]
    beacon_destinations: list[str]
    ignore_addresses: list[str]
    tcp_port: int
    udp_port: int
    auto_beacon: bool
    tcp_timeout: float

    @property
    def guid(self) -> str:
        """The server's unique id, as hex text ("0x" and 24 digits): meaningful when read from Server.config()"""

    def expanded(self) -> ServerConfig:
        """These settings as a Server would use them: automatic beacon destinations resolved, duplicates removed"""

    def as_env(self) -> dict[str, str]:
        """These settings as EPICS_PVA* environment variables (a dict of str)"""

    def __eq__(self, other: object, /) -> bool: ...
    def __repr__(self) -> str: ...
