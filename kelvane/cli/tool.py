"""The command-line tool: its options, and the dispatch to the subcommands."""
from __future__ import annotations

import argparse
import asyncio
import os
import sys
import textwrap
from collections.abc import Callable, Coroutine, Sequence
from typing import Any

from kelvane.client import Context

from . import commands
from .commands import PVError, Status
from .output import Printer
from .descriptions import load_pv_file, parse_pv_argument
from .serve import serve
from .values import InputError

__all__ = ["run", "build_parser"]

PROG = "kelvane"
DEFAULT_TIMEOUT = 5.0
# Ctrl-C is the normal end of these; for the others it is an interruption.
STREAMING = {"monitor", "discover", "serve"}


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r}: give a positive number of seconds")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: give a count of 1 or more")
    return value


def _output_options(timeout_help: str | None, default: float | None = DEFAULT_TIMEOUT
                    ) -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    if timeout_help is not None:
        common.add_argument("-w", "--timeout", metavar="SECONDS", type=_seconds, default=default,
                            help=timeout_help)
    common.add_argument("-v", "--verbose", action="store_true",
                        help="show the whole structure (PVXS's tree text), not only the value")
    common.add_argument("--json", action="store_true",
                        help="one JSON object per line, for scripts and jq "
                             "(with -v: the whole structure too)")
    return common


_PUT_HELP = """\
VALUE is what you would write by hand:
  a number or text            for an NTScalar        kelvane put LAB:temp 21.5
  [1, 2, 3] or 1 2 3          for an array           kelvane put LAB:wave '[1, 2, 3]'
  a choice or an index        for an NTEnum          kelvane put LAB:mode standby
  FIELD=VALUE pairs           for any fields         kelvane put LAB:temp alarm.severity=1
The PV is read first to learn its fields; what was typed is converted to
them, and the put fails (status 1) if it does not fit.  To put text that
contains "=", write it as value=TEXT.
"""

_CALL_HELP = """\
Each KEY=VALUE becomes a named argument of the request: an integer, a
number, or text.  Quote text that looks like a number to send it as text:
  kelvane call LAB:calc a=2 b=0.5 label='"12"'
"""

_SERVE_HELP = """\
PVs on the command line, one argument each:
  NAME=VALUE          type from the value: 3 an int32, 2.5 a double,
                      [1, 2] an int32 array, [0.5, 1] a double array,
                      anything else a string
  NAME=TYPE           a TYPE at zero (empty text, empty array)
  NAME=TYPE:VALUE     both, e.g. LAB:temp=double:21.5  LAB:wave=int16[]:[1,2]
  NAME=enum:A,B,C     an NTEnum with choices A, B, C, at the first

TYPE: bool, int8, uint8, int16, uint16, int32 (int), uint32, int64, uint64,
float32 (float), float64 (double), string; TYPE[] for an array of it.

A file (JSON or TOML) has one table per PV under "pvs", with its type:
  [pvs."LAB:temp"]
  type = "double"
  value = 21.5
  writers = ["operator"]    # take puts from these accounts only
  display = {limitLow = 0, limitHigh = 50, units = "degC", precision = 1}
  control = {limitLow = 5, limitHigh = 40, minStep = 0.5}

  [pvs."LAB:temp".valueAlarm]
  active = true
  highAlarmLimit = 45
  highAlarmSeverity = "MAJOR"

Keys by type:
  any type    writable = false (refuse puts), writers = ["account", ...]
  TYPE        value (default zero); display: limitLow, limitHigh,
              description, units, precision, form ("Default", "Hex", ...);
              control: limitLow, limitHigh, minStep; valueAlarm: active,
              lowAlarmLimit, lowWarningLimit, highWarningLimit,
              highAlarmLimit, their severities (a number, or NO_ALARM,
              MINOR, MAJOR, INVALID), hysteresis.  Fields not given are
              zero; a string has only display (description, units).
  "enum"      choices = ["off", "on"]; value (a choice or an index;
              default the first); display = {description = "..."}
  "table"     columns = [{name = "run", type = "int32", label = "Run"}, ...]
              (a number type or string; label defaults to the name);
              rows = [[1, 2.5], {run = 2, energy = 3.0}, ...] (default none)
  "ndarray"   element = "uint16" (a number type); dimensions = [640, 480]
              (fastest varying first); value = all the elements, flat or
              one list per row (default zeros)

Puts update the value and stamp it with the time (unless the put sets the
timeStamp), and each is shown on standard output; a read-only PV refuses
them with "Read-only PV".  An enum's index must name a choice; an image
keeps its element type and dimensions.  With --isolated the server listens
on loopback only, on ports of its own, and prints the settings a client
needs as shell export lines (on standard error, before "serving").
Serves until Ctrl-C.
"""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="pvAccess (EPICS) from the command line, on kelvane.",
        epilog=textwrap.dedent("""\
            exit status: 0 success, 1 a PV failed or did not answer in time,
            2 usage error; Ctrl-C ends monitor, discover and serve normally.
            Settings come from EPICS_PVA_* (addresses, ports) as usual."""))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    raw = argparse.RawDescriptionHelpFormatter
    one_shot = f"seconds to wait for an answer (default {DEFAULT_TIMEOUT:g})"

    get = commands.add_parser("get", help="print the values of PVs",
                              parents=[_output_options(one_shot)],
                              description="Fetch PVs (all at once) and print their values "
                                          "in the order given.")
    get.add_argument("names", nargs="+", metavar="NAME")

    put = commands.add_parser("put", help="write a PV", formatter_class=raw,
                              parents=[_output_options(one_shot)], epilog=_PUT_HELP,
                              description="Write a value, a choice or fields of one PV.")
    put.add_argument("name", metavar="NAME")
    put.add_argument("values", nargs="+", metavar="VALUE")

    monitor = commands.add_parser(
        "monitor", help="follow PVs until Ctrl-C",
        parents=[_output_options(f"seconds to wait for each PV's first update "
                                 f"(default {DEFAULT_TIMEOUT:g})")],
        description="Print every update of the PVs until Ctrl-C, or until each has "
                    "shown COUNT updates.")
    monitor.add_argument("names", nargs="+", metavar="NAME")
    monitor.add_argument("-n", "--count", type=_count, metavar="COUNT",
                         help="stop after COUNT updates of each PV")

    call = commands.add_parser("call", help="call an RPC PV", formatter_class=raw,
                               parents=[_output_options(one_shot)], epilog=_CALL_HELP,
                               description="Call an RPC PV and print its reply.")
    call.add_argument("name", metavar="NAME")
    call.add_argument("args", nargs="*", metavar="KEY=VALUE")

    listing = commands.add_parser(
        "list", help="PV names of a server (or of all servers found)",
        parents=[_output_options(f"seconds to wait for answers, and with no SERVER for servers "
                                 f"to be found (default {DEFAULT_TIMEOUT:g})")],
        description="Print the PV names one server serves; with no SERVER, those of every "
                    "server that discovery finds within the timeout.")
    listing.add_argument("server", nargs="?", metavar="SERVER", help="HOST:PORT of a server")

    discover = commands.add_parser(
        "discover", help="show servers as they come and go",
        parents=[_output_options("stop after SECONDS (default: run until Ctrl-C)", None)],
        description="Show pvAccess servers as they come online (online) or stop "
                    "answering (timeout).")
    discover.add_argument("-n", "--count", type=_count, metavar="COUNT",
                          help="stop after COUNT records")
    discover.add_argument("--no-ping", action="store_true",
                          help="do not ask running servers; wait for their beacons")

    serve = commands.add_parser("serve", help="serve PVs (a soft IOC for testing)",
                                formatter_class=raw, parents=[_output_options(None)],
                                epilog=_SERVE_HELP,
                                description="Serve PVs given on the command line or in files.")
    serve.add_argument("pvs", nargs="*", metavar="PV", help="NAME=[TYPE:]VALUE or NAME=enum:A,B,C")
    serve.add_argument("-f", "--file", action="append", default=[], metavar="FILE",
                       help="JSON or TOML file of PVs (may be repeated)")
    serve.add_argument("-r", "--read-only", action="append", default=[], metavar="NAME",
                       help="refuse puts to this command-line PV (may be repeated)")
    serve.add_argument("-q", "--quiet", action="store_true", help="do not show puts")
    serve.add_argument("--isolated", action="store_true",
                       help="serve on loopback only, on free ports, and print the client "
                            "settings that reach this server (export lines)")
    for sub in commands.choices.values():
        sub.set_defaults(usage=sub)  # usage errors found later name the subcommand
    return parser


def _run_client(status: Status, body: Callable[[Context], Coroutine[Any, Any, None]]) -> None:
    """Run one client coroutine with a Context of its own; a PVError that
    escapes it is reported like any other failed PV."""

    async def run() -> None:
        ctx = Context()
        try:
            await body(ctx)
        except PVError as err:
            status.fail(err.name, err.message)
        finally:
            ctx.close()

    asyncio.run(run())


def _call_arguments(parser: argparse.ArgumentParser, pairs: Sequence[str]) -> dict[str, str]:
    arguments: dict[str, str] = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            parser.error(f"{pair!r} is not KEY=VALUE")
        arguments[key] = value
    return arguments


def _serve(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    try:
        descriptions = [parse_pv_argument(text) for text in args.pvs]
        unknown = set(args.read_only) - {d.name for d in descriptions}
        if unknown:
            raise InputError(f"--read-only {sorted(unknown)[0]}: no such PV on the command line")
        for description in descriptions:
            description.writable = description.name not in args.read_only
        for path in args.file:
            descriptions.extend(load_pv_file(path))
        if not descriptions:
            raise InputError("nothing to serve: give PVs as NAME=[TYPE:]VALUE or --file FILE")
        serve(descriptions, None if args.quiet else Printer(args.verbose, args.json), sys.stderr,
              isolated=args.isolated)
    except (InputError, OSError) as err:
        parser.error(str(err))


def _dispatch(args: argparse.Namespace, status: Status) -> None:
    command, parser = args.command, args.usage
    if command == "serve":
        _serve(parser, args)
    elif command == "get":
        _run_client(status, lambda ctx: commands.get(ctx, args.names, status))
    elif command == "put":
        _run_client(status, lambda ctx: commands.put(ctx, args.name, args.values, status))
    elif command == "monitor":
        _run_client(status, lambda ctx: commands.monitor(ctx, args.names, args.count, status))
    elif command == "call":
        call_args = _call_arguments(parser, args.args)
        _run_client(status, lambda ctx: commands.call(ctx, args.name, call_args, status))
    elif command == "list":
        _run_client(status, lambda ctx: commands.list_pvs(ctx, args.server, status, args.timeout))
    elif command == "discover":
        _run_client(status, lambda ctx: commands.discover(ctx, not args.no_ping, args.count,
                                                          status))


def _broken_pipe(err: BaseException) -> bool:
    """Whether an error (or every error of a group) is a closed output."""
    if isinstance(err, BaseExceptionGroup):
        return all(_broken_pipe(inner) for inner in err.exceptions)
    return isinstance(err, BrokenPipeError)


def run(argv: Sequence[str] | None = None) -> int:
    """Run the tool; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    status = Status(Printer(args.verbose, args.json), getattr(args, "timeout", None))
    try:
        _dispatch(args, status)
    except KeyboardInterrupt:
        if args.command not in STREAMING:
            return 130
    except Exception as err:
        if not _broken_pipe(err):
            raise
        # The reader went away (`kelvane monitor X | head`): stop quietly,
        # and keep the interpreter's last flush from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 1 if status.failed else 0
