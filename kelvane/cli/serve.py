"""`kelvane serve`: a ready-made soft IOC serving PVs described on the
command line or in a small JSON or TOML file.

Command line, one argument per PV:

    NAME=VALUE          type from the value: 3 is an int32, 2.5 a double,
                        [1, 2] an int32 array, [0.5, 1] a double array,
                        anything else a string
    NAME=TYPE           a TYPE (double, int32, string, double[], ...) at zero
    NAME=TYPE:VALUE     both
    NAME=enum:A,B,C     an NTEnum with the choices A, B, C, at the first

File (the same in JSON), one table per PV under `pvs`:

    [pvs."LAB:mode"]
    type = "enum"
    choices = ["off", "standby", "on"]
    value = "standby"         # a choice or an index
    writable = true           # the default; false refuses puts

A put updates the value (and its timeStamp) and is answered when it has
been posted; a put to a read-only PV is refused with an error.
"""
from __future__ import annotations

import json
import pathlib
import threading
import time
import tomllib
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, TextIO

from kelvane.data import TypeCodeEnum, Value
from kelvane.nt import NTEnum, NTScalar
from kelvane.server import ExecOp, Server, SharedPV

from .output import Printer
from .values import InputError, enum_index, field_input, scalar_type

__all__ = ["PVDescription", "parse_pv_argument", "load_pv_file", "ServedPV", "serve"]

_FILE_KEYS = {"type", "value", "choices", "writable"}


@dataclass
class PVDescription:
    """One PV to serve: an NTScalar of `code`, or an NTEnum of `choices`."""
    name: str
    code: TypeCodeEnum | None = None
    value: Any = None
    choices: list[str] = field(default_factory=list)
    writable: bool = True


def _inferred(text: str) -> tuple[TypeCodeEnum, Any]:
    """The type that a bare command-line value suggests, and the value."""
    stripped = text.strip()
    try:
        parsed = json.loads(stripped)
    except ValueError:
        return TypeCodeEnum.String, text
    if isinstance(parsed, bool) or parsed is None or isinstance(parsed, dict):
        return TypeCodeEnum.String, text
    if isinstance(parsed, int):
        return (TypeCodeEnum.Int32 if -(2**31) <= parsed < 2**31 else TypeCodeEnum.Int64), parsed
    if isinstance(parsed, float):
        return TypeCodeEnum.Float64, parsed
    if isinstance(parsed, list):
        if parsed and all(isinstance(i, (int, float)) and not isinstance(i, bool) for i in parsed):
            if any(isinstance(i, float) for i in parsed):
                return TypeCodeEnum.Float64A, parsed
            return TypeCodeEnum.Int32A, parsed
        if all(isinstance(i, str) for i in parsed):
            return TypeCodeEnum.StringA, parsed
    return TypeCodeEnum.String, text


def parse_pv_argument(text: str) -> PVDescription:
    """One command-line PV: NAME=VALUE, NAME=TYPE, NAME=TYPE:VALUE or
    NAME=enum:A,B,C."""
    name, sep, rest = text.partition("=")
    if not sep or not name.strip():
        raise InputError(f"{text!r}: give a PV as NAME=VALUE, NAME=TYPE:VALUE or NAME=enum:A,B,C")
    name = name.strip()
    kind, colon, value = rest.partition(":")
    if kind.strip().lower() == "enum":
        choices = [c.strip() for c in value.split(",") if c.strip()] if colon else []
        if not choices:
            raise InputError(f"{name}: an enum needs its choices: {name}=enum:A,B,C")
        return PVDescription(name, None, choices[0], choices)
    try:
        code = scalar_type(kind)
    except InputError:
        code = None
    if code is not None:
        return PVDescription(name, code, value if colon else None)
    code, parsed = _inferred(rest)
    return PVDescription(name, code, parsed)


def _description_from_table(name: str, table: Any, where: str) -> PVDescription:
    if not isinstance(table, Mapping):
        raise InputError(f"{where}: expected a table of type, value, choices, writable")
    unknown = set(table) - _FILE_KEYS
    if unknown:
        raise InputError(f"{where}: unknown key {sorted(unknown)[0]!r} "
                         f"(known: {', '.join(sorted(_FILE_KEYS))})")
    writable = table.get("writable", True)
    if not isinstance(writable, bool):
        raise InputError(f"{where}: writable must be true or false")
    kind = table.get("type")
    if kind is None:
        raise InputError(f"{where}: no type (double, int32, string, double[], enum, ...)")
    if not isinstance(kind, str):
        raise InputError(f"{where}: type must be text such as \"double\"")
    if kind.strip().lower() == "enum":
        choices = table.get("choices")
        if not isinstance(choices, list) or not choices \
                or not all(isinstance(c, str) for c in choices):
            raise InputError(f"{where}: an enum needs choices, a list of text")
        return PVDescription(name, None, table.get("value", 0), list(choices), writable)
    if "choices" in table:
        raise InputError(f"{where}: choices belong to an enum, not to type {kind!r}")
    try:
        code = scalar_type(kind)
    except InputError as err:
        raise InputError(f"{where}: {err}") from None
    return PVDescription(name, code, table.get("value"), [], writable)


def load_pv_file(path: str) -> list[PVDescription]:
    """The PVs of a JSON or TOML file (by its extension; other names are
    tried as JSON, then as TOML)."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    content: Any
    suffix = pathlib.Path(path).suffix.lower()
    try:
        if suffix == ".toml":
            content = tomllib.loads(text)
        elif suffix == ".json":
            content = json.loads(text)
        else:
            try:
                content = json.loads(text)
            except ValueError:
                content = tomllib.loads(text)
    except ValueError as err:  # JSONDecodeError and TOMLDecodeError alike
        raise InputError(f"{path}: {err}") from None
    if not isinstance(content, Mapping) or not isinstance(content.get("pvs"), Mapping):
        raise InputError(f"{path}: expected a table 'pvs' of PV name -> description")
    return [_description_from_table(name, table, f"{path}: pvs.{name}")
            for name, table in content["pvs"].items()]


def _stamp(value: Value) -> None:
    """Set a value's timeStamp to now."""
    now = time.time_ns()
    value["timeStamp.secondsPastEpoch"] = now // 1_000_000_000
    value["timeStamp.nanoseconds"] = now % 1_000_000_000


class ServedPV:
    """One served PV: its SharedPV, the value it was opened with (updates are
    made from it with cloneEmpty(), so that they have exactly its type), and
    the PUT handler."""

    def __init__(self, description: PVDescription, printer: Printer | None = None) -> None:
        self.name = description.name
        self.writable = description.writable
        self.printer = printer
        try:
            if description.code is None:
                self.current = NTEnum().create()
                choices = description.choices
                self.current.assign({"value": {
                    "index": enum_index(choices, description.value), "choices": choices}})
            else:
                self.current = NTScalar(description.code).create()
                if description.value is not None:
                    self.current.assign({"value": field_input(self.current["value"],
                                                              description.value)})
        except InputError as err:
            raise InputError(f"{self.name}: {err}") from None
        _stamp(self.current)
        # PUTs may arrive on several PVXS threads at once.
        self._lock = threading.Lock()
        self.pv = SharedPV()
        self.pv.open(self.current)
        self.pv.onPut(self._on_put)

    def _on_put(self, pv: SharedPV, op: ExecOp, request: Value) -> None:
        # On a PVXS thread.  Every request ends with reply() or error().
        if not self.writable:
            op.error("read-only PV: puts are refused")
            return
        with self._lock:
            update = self.current.cloneEmpty()
            update.assign(request)  # the fields the client sent, marked
            value = self.current["value"]
            if value.type().code == TypeCodeEnum.Struct:  # an enum: check the index
                choices = request["value.choices"].as_list() or value["choices"].as_list()
                index = request["value.index"].as_int()
                if not 0 <= index < len(choices):
                    op.error(f"index {index} is out of range 0..{len(choices) - 1}")
                    return
            _stamp(update)
            pv.post(update)
            self.current.assign(update)
            if self.printer is not None:
                try:
                    self.printer.value(self.name, self.current)
                except (OSError, ValueError):
                    pass  # nobody reads our output any more; the put stands
        op.reply()


def build(descriptions: Iterable[PVDescription], printer: Printer | None = None
          ) -> dict[str, ServedPV]:
    """The served PVs by name; InputError for a duplicate name or a value
    that does not fit its type."""
    served: dict[str, ServedPV] = {}
    for description in descriptions:
        if description.name in served:
            raise InputError(f"{description.name} is given twice")
        served[description.name] = ServedPV(description, printer)
    return served


def serve(descriptions: Sequence[PVDescription], printer: Printer | None, log: TextIO) -> None:
    """Serve until Ctrl-C (SIGINT).  Each put is shown on `printer`; the
    line saying what is served goes to `log` once the server listens."""
    served = build(descriptions, printer)
    server = Server({name: pv.pv for name, pv in served.items()})
    server.start()
    listing = ", ".join(f"{name} ({pv_kind(pv)})" for name, pv in served.items())
    log.write(f"kelvane serve: serving {listing}; Ctrl-C stops\n")
    log.flush()
    server.run()  # returns on SIGINT, handled by PVXS


def pv_kind(pv: ServedPV) -> str:
    """`Float64, writable`: what a served PV is, for the start-up line."""
    value = pv.current["value"]
    kind = "enum" if value.type().code == TypeCodeEnum.Struct else value.type().code.name
    return f"{kind}, {'writable' if pv.writable else 'read-only'}"
