"""PVAccess Client API"""

import asyncio
import enum
from collections.abc import Coroutine, Mapping, Sequence
from typing import Any, ClassVar, final

from .data import Value

class RemoteError(RuntimeError): ...
class Connected(RuntimeError): ...
class Disconnected(RuntimeError): ...
class Finished(Disconnected): ...

class EventTypeEnum(enum.IntEnum):
    Online = 1
    Timeout = 2

@final
class Discovered:
    @property
    def event(self) -> EventTypeEnum: ...
    @property
    def peerVersion(self) -> int: ...
    @property
    def peer(self) -> str: ...
    @property
    def proto(self) -> str: ...
    @property
    def server(self) -> str: ...

@final
class Operation:
    """Represents the in-progress network transaction"""

    def name(self) -> str:
        """Operation name"""

    def cancel(self) -> bool:
        """Cancels a in-progress network transaction"""

# A subscription yields the updates as Values and, in the same stream, its
# connection changes and errors as exception instances (Connected,
# Disconnected, Finished, RemoteError, RuntimeError): nothing is raised.
_Update = Value | Exception

@final
class Subscription:
    """Represents the active event subscription"""

    def name(self) -> str:
        """Operation name"""

    def cancel(self) -> bool:
        """Cancels an active event subscription"""

    def pause(self) -> None:
        """Pauses an active event subscription"""

    def resume(self) -> None:
        """Resumes an active event subscription"""

    def pop(self) -> Coroutine[Any, Any, _Update]:
        """Get updated Value from subscription queue"""

    def get(self) -> Coroutine[Any, Any, _Update]:
        """Get updated Value from subscription queue (alias for pop())"""

    def __aiter__(self) -> Subscription: ...
    def __anext__(self) -> Coroutine[Any, Any, _Update]: ...

@final
class Discover:
    """Represents the active discover operation"""

    def name(self) -> str:
        """Operation name"""

    def cancel(self) -> bool:
        """Cancels an active event subscription"""

    def pop(self) -> Coroutine[Any, Any, Discovered]:
        """Get updated Value from subscription queue"""

    def get(self) -> Coroutine[Any, Any, Discovered]:
        """Get updated Value from subscription queue (alias for pop())"""

    def __aiter__(self) -> Discover: ...
    def __anext__(self) -> Coroutine[Any, Any, Discovered]: ...

# Additions to the core API: client settings given in code, channels and
# their connection changes.

class ClientConfig:
    """Network settings of a client Context: where it searches for PVs and how it connects. Made in code (unset settings keep PVXS's defaults), from the environment with from_env(), or read from a Context with Context.config(). Lists read from a setting are copies: assign a new list to change one."""

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __init__(self, *, address_list: Sequence[str] | None = None, interfaces: Sequence[str] | None = None,
                 name_servers: Sequence[str] | None = None, udp_port: int | None = None,
                 tcp_port: int | None = None, auto_address_list: bool | None = None,
                 tcp_timeout: float | None = None) -> None:
        """Settings given in code; those not given keep PVXS's defaults (the environment is not read)"""

    @staticmethod
    def from_env(env: Mapping[str, str] | None = None) -> ClientConfig:
        """Settings from the EPICS_PVA_* variables of the process environment, or of the mapping `env` (the process environment is then not read)"""

    address_list: list[str]
    """Addresses to which searches are sent (EPICS_PVA_ADDR_LIST): "host[:port]", or a multicast address"""
    interfaces: list[str]
    """Local interfaces on which beacons are received (EPICS_PVA_INTF_ADDR_LIST); empty: all"""
    name_servers: list[str]
    """TCP name servers, asked by searches over a connection (EPICS_PVA_NAME_SERVERS)"""
    udp_port: int
    """UDP port of searches and beacons (EPICS_PVA_BROADCAST_PORT)"""
    tcp_port: int
    """Default TCP port of name servers and of servers given without a port (EPICS_PVA_SERVER_PORT)"""
    auto_address_list: bool
    """Whether the broadcast addresses of the local interfaces are added to the address list (EPICS_PVA_AUTO_ADDR_LIST)"""
    tcp_timeout: float
    """Inactivity timeout of TCP connections in seconds (EPICS_PVA_CONN_TMO)"""

    def expanded(self) -> ClientConfig:
        """These settings as a Context would use them: the automatic address list resolved into addresses, duplicates removed, the timeout bounded"""

    def as_env(self) -> dict[str, str]:
        """These settings as EPICS_PVA_* environment variables (a dict of str)"""

    def __eq__(self, other: object, /) -> bool: ...
    def __repr__(self) -> str: ...

# A stream of connection changes yields Connected and Disconnected instances.
_Change = Connected | Disconnected

@final
class ConnectionChanges:
    """The connection changes of a channel, as an async iterator: Connected and Disconnected instances, alternating, the first a Connected (at once when the channel is connected already). It ends when cancelled, or when its context closes."""

    def name(self) -> str:
        """PV name"""

    def cancel(self) -> bool:
        """Ends the stream at once (what is queued is dropped); True if it was running"""

    def pop(self) -> Coroutine[Any, Any, _Change]:
        """Awaitable of the next change; raises StopAsyncIteration once the stream has ended"""

    def get(self) -> Coroutine[Any, Any, _Change]:
        """Alias for pop()"""

    def __aiter__(self) -> ConnectionChanges: ...
    def __anext__(self) -> Coroutine[Any, Any, _Change]: ...

@final
class Channel:
    """One PV reached through a Context, with the pvRequest and the server that every operation made through it uses, and its connection state. Made by Context.channel()."""

    @property
    def name(self) -> str:
        """PV name"""

    @property
    def request(self) -> str | None:
        """The pvRequest of every operation, or None"""

    @property
    def server(self) -> str | None:
        """The one server asked ("host:port"), or None for any server that answers a search"""

    @property
    def connected(self) -> bool:
        """Whether the channel is connected now"""

    def get(self) -> asyncio.Future[Value]:
        """Gets the PV's value with the channel's pvRequest and server, returning an asyncio.Future of a kelvane.data.Value"""

    def put(self, value: Value | dict[str, Any] | int | float | str | Sequence[Any]) -> asyncio.Future[Value]:
        """Puts to the PV with the channel's pvRequest and server, returning an asyncio.Future. The value is a kelvane.data.Value (its changed fields are sent), a dict of fields, or for an NTScalar or NTEnum PV a plain value for its value field (an enum choice by index or by name). It is copied when put() is called."""

    def rpc(self, argument: Value | None = None, /, **kwargs: int | float | str | bytes) -> asyncio.Future[Value]:
        """Calls the PV with the channel's pvRequest and server, returning an asyncio.Future of the reply. The argument is a kelvane.data.Value, or keyword arguments as for Context.rpc()."""

    def info(self) -> asyncio.Future[Value]:
        """Asks the server for the PV's type, returning an asyncio.Future of an empty kelvane.data.Value of that type (no data is fetched)"""

    def monitor(self, *, mask_connected: bool = True, mask_disconnected: bool = False,
                queue_size: int | None = None, pipeline: bool = False) -> Subscription:
        """Subscribes to the PV with the channel's pvRequest and server, returning a kelvane.client.Subscription as Context.monitor() does. queue_size (at least 2) and pipeline are PVXS record options: the depth of the update queue on both ends, and flow control by acknowledgement."""

    def connect(self) -> asyncio.Future[None]:
        """Returns an asyncio.Future that completes (with None) once the channel is connected, at once if it is; it fails with Disconnected when the context closes first. Compose it with asyncio.timeout()."""

    def connection_changes(self) -> ConnectionChanges:
        """Returns a kelvane.client.ConnectionChanges: the channel's connection changes as an async iterator"""

    def __repr__(self) -> str: ...

class Context:
    """PVAccess protocol client"""

    def __init__(self) -> None:
        """Initialise a Context with settings from Config::fromEnv()"""

    def close(self) -> None:
        """Disconnects any active clients and closes network connection"""

    def get(self, name: str, /) -> asyncio.Future[Value]:
        """Constructs a GetBuilder for the operation and executes it, returning an asyncio.Future representing the future result of the operation"""

    def put(self, name: str, value: dict[str, Any], /) -> asyncio.Future[Value]:
        """Constructs a PutBuilder for the operation and executes it, returning an asyncio.Future representing the future result of the operation"""

    def rpc(self, name: str, /, **kwargs: int | float | str | bytes) -> asyncio.Future[Value]:
        """Constructs an RPCBuilder for the operation and executes it, returning an asyncio.Future representing the future result of the operation"""

    def list(self, server: str, /) -> asyncio.Future[Value]:
        """Constructs an RPCBuilder for the list channels operation and executes it, returning an asyncio.Future representing the future result of the operation"""

    def discover(self, do_ping: bool = True) -> Discover:
        """Constructs a DiscoverBuilder for the operation and executes it, returning an asyncio.Future that can be awaited (with a timeout) or cancelled. It will never return a result, rather the discover results will arrive via the provided callback function."""

    def monitor(self, pv_name: str, mask_connected: bool = True, mask_disconnected: bool = False) -> Subscription:
        """Constructs a MonitorBuilder for the operation and executes it, returning an kelvane.client.Subscription object that can be iterated with an async for loop or cancelled."""

    # Additions to the core API.

    def channel(self, name: str, *, request: str | None = None, server: str | None = None) -> Channel:
        """Returns a kelvane.client.Channel to the PV `name`: every operation made through it uses the pvRequest `request` (e.g. "field(value,alarm)", checked at once: a malformed one raises ValueError with PVXS's message) and asks only the server `server` ("host:port") if given. The channel starts connecting at once. It keeps this Context alive; what it starts does not keep the channel, and ends, as the Context's own operations do, when the Context closes or goes."""

    @staticmethod
    def from_config(config: ClientConfig) -> Context:
        """A Context with the settings `config` (a kelvane.client.ClientConfig) instead of the environment's"""

    def config(self) -> ClientConfig:
        """The settings this Context uses (a kelvane.client.ClientConfig), as expanded when it was made"""
