"""PVAccess Client API"""

import asyncio
import enum
from collections.abc import Coroutine
from typing import Any, final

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
