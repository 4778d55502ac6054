"""PVAccess Server API"""

from collections.abc import Callable, Mapping
from types import TracebackType
from typing import Any, final, overload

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

# A PUT or RPC handler: called on a PVXS thread with the PV, the request's
# ExecOp and the request's Value; it (or whoever keeps `op`) must end the
# request with op.reply() or op.error().  Its return value is ignored.
_Handler = Callable[[SharedPV, ExecOp, Value], object]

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
