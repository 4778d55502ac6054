"""The client subcommands: get, put, monitor, call, list and discover.

Each is a coroutine run by `asyncio.run`, built on kelvane.client alone.
A PV that fails or does not answer within the timeout is reported on
standard error as `NAME: message` and makes the exit status 1; the others
go on.  Ctrl-C cancels the running coroutine, whose `finally` blocks
cancel what is still open on the network.
"""
from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Sequence
from dataclasses import dataclass, field
from typing import TypeVar

from kelvane.client import Connected, Context, Disconnected, EventTypeEnum, Finished, RemoteError
from kelvane.data import Value

from .output import Printer
from .values import InputError, put_request, rpc_argument

__all__ = ["Status", "PVError", "get", "put", "monitor", "call", "list_pvs", "discover",
           "find_servers"]

_T = TypeVar("_T")


@dataclass
class Status:
    """What a subcommand has to report at its end, also when interrupted."""
    printer: Printer
    timeout: float | None
    failed: bool = field(default=False)

    def fail(self, name: str, message: str) -> None:
        self.failed = True
        self.printer.error(name, message)


class PVError(Exception):
    """One PV (or server) failed: no answer in time, or an error."""

    def __init__(self, name: str, message: str, timed_out: bool = False) -> None:
        super().__init__(f"{name}: {message}")
        self.name = name
        self.message = message
        self.timed_out = timed_out


def error_text(err: BaseException) -> str:
    """An error as one line: the server's own message for a RemoteError,
    else the message with the kind of error where that helps."""
    if isinstance(err, RemoteError):
        return str(err)
    text = err.args[0] if len(err.args) == 1 and isinstance(err.args[0], str) else str(err)
    if isinstance(err, RuntimeError) or not text:
        return text or type(err).__name__
    return f"{type(err).__name__}: {text}"


async def answer(operation: Awaitable[_T], name: str, timeout: float | None) -> _T:
    """The result of one network operation, or PVError naming `name`."""
    try:
        return await asyncio.wait_for(operation, timeout)
    except TimeoutError:
        raise PVError(name, f"no answer within {timeout:g} s", timed_out=True) from None
    except Exception as err:  # the operation's own failure, whatever its kind
        raise PVError(name, error_text(err)) from None


async def get(ctx: Context, names: Sequence[str], status: Status) -> None:
    """Fetch several PVs at once; print them in the order asked."""
    results = await asyncio.gather(
        *(answer(ctx.get(name), name, status.timeout) for name in names),
        return_exceptions=True)
    for name, result in zip(names, results):
        if isinstance(result, PVError):
            status.fail(result.name, result.message)
        elif isinstance(result, BaseException):
            raise result
        else:
            status.printer.value(name, result)


async def put(ctx: Context, name: str, args: Sequence[str], status: Status) -> None:
    """Write a PV: read it first to learn its fields, convert what was
    typed to them, then put the dictionary."""
    current: Value | None
    try:
        current = await answer(ctx.get(name), name, status.timeout)
    except PVError as err:
        if err.timed_out:
            raise
        current = None  # the server refuses a get: convert without its help
    try:
        request = put_request(current, args)
    except InputError as err:
        raise PVError(name, str(err)) from None
    await answer(ctx.put(name, request), name, status.timeout)


async def call(ctx: Context, name: str, args: dict[str, str], status: Status) -> None:
    """Call an RPC PV with named arguments; print its reply."""
    kwargs = {key: rpc_argument(text) for key, text in args.items()}
    reply = await answer(ctx.rpc(name, **kwargs), name, status.timeout)
    status.printer.value(name, reply)


async def monitor(ctx: Context, names: Sequence[str], count: int | None, status: Status) -> None:
    """Follow several PVs, one task each, until each has shown `count`
    updates (for ever if None) or has ended.  The timeout bounds the wait
    for each PV's first update."""

    async def follow(name: str) -> None:
        sub = ctx.monitor(name)
        try:
            seen = 0
            while count is None or seen < count:
                try:
                    item = await asyncio.wait_for(sub.pop(), status.timeout if seen == 0 else None)
                except TimeoutError:
                    status.fail(name, f"no answer within {status.timeout:g} s")
                    return
                if isinstance(item, Finished):
                    status.printer.event(name, "finished")
                    return
                if isinstance(item, Disconnected):
                    status.printer.event(name, "disconnected", str(item))
                elif isinstance(item, Connected):
                    continue
                elif isinstance(item, Exception):
                    status.fail(name, error_text(item))
                    return
                else:
                    status.printer.value(name, item)
                    seen += 1
        finally:
            sub.cancel()

    async with asyncio.TaskGroup() as tasks:
        for name in names:
            tasks.create_task(follow(name))


async def find_servers(ctx: Context, window: float) -> list[str]:
    """The servers (host:port) that discovery finds online within `window`
    seconds."""
    online: set[str] = set()
    found = ctx.discover()
    try:
        async with asyncio.timeout(window):
            async for record in found:
                if record.event == EventTypeEnum.Online:
                    online.add(record.server)
                else:
                    online.discard(record.server)
    except TimeoutError:
        pass
    finally:
        found.cancel()
    return sorted(online)


async def list_pvs(ctx: Context, server: str | None, status: Status, window: float) -> None:
    """The PVs of one server, or of every server found within `window`."""
    servers = [server] if server else await find_servers(ctx, window)
    if not servers:
        status.fail("list", f"no server answered within {window:g} s")
        return
    replies = await asyncio.gather(
        *(answer(ctx.list(name), name, status.timeout) for name in servers),
        return_exceptions=True)
    for name, reply in zip(servers, replies):
        if isinstance(reply, PVError):
            status.fail(reply.name, reply.message)
        elif isinstance(reply, BaseException):
            raise reply
        else:
            listed = reply.get("value")
            status.printer.names(name, sorted(listed.as_list()) if listed is not None else [])


async def discover(ctx: Context, ping: bool, count: int | None, status: Status) -> None:
    """Show servers as they come online or go quiet, until `count` records,
    the timeout (if one was given) or Ctrl-C."""
    found = ctx.discover(do_ping=ping)
    shown = 0
    try:
        async with asyncio.timeout(status.timeout):
            while count is None or shown < count:
                status.printer.discovered(await found.pop())
                shown += 1
    except TimeoutError:
        pass
    finally:
        found.cancel()
