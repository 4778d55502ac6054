"""How the command-line tool shows values, events and errors.

Three shapes, one per option: the value alone (`NAME [TIME] VALUE`, the
default), the whole structure (-v, PVXS's tree text under the name), or
one JSON object per line (--json, for scripts and jq).  Times are the
value's timeStamp in ISO 8601, in local time with its UTC offset, to the
nanosecond; a value whose timeStamp is unset (zero) shows none.
"""
from __future__ import annotations

import json
import math
import sys
from datetime import datetime, timezone
from typing import Any, TextIO

from kelvane.client import Discovered
from kelvane.data import Value

from .values import is_enum, selected_member

__all__ = ["Printer", "iso_time", "plain_value", "jsonable", "structure"]


def iso_time(seconds: int, nanoseconds: int) -> str:
    """An EPICS time (seconds since 1970 UTC and nanoseconds) in ISO 8601,
    local time: 2024-05-01T14:03:07.250000000+02:00"""
    moment = datetime.fromtimestamp(seconds, timezone.utc).astimezone()
    offset = moment.isoformat()[len("2024-05-01T14:03:07"):]
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{nanoseconds:09d}{offset}"


def timestamp(top: Value) -> str | None:
    """The ISO 8601 time of a value's timeStamp field, if it has a set one."""
    stamp = top.get("timeStamp")
    if stamp is None or stamp.get("secondsPastEpoch") is None:
        return None
    seconds = stamp["secondsPastEpoch"].as_int()
    nanoseconds = stamp["nanoseconds"].as_int() if stamp.get("nanoseconds") is not None else 0
    if seconds == 0 and nanoseconds == 0:
        return None
    try:
        return iso_time(seconds, nanoseconds)
    except (OverflowError, OSError, ValueError):
        return None


def jsonable(obj: Any) -> Any:
    """A value's Python form made fit for strict JSON: NaN and infinities
    become the strings "nan", "inf", "-inf"; fields that have no Python form
    (unions, variants) become their text."""
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else str(obj)
    if isinstance(obj, dict):
        return {str(key): jsonable(item) for key, item in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [jsonable(item) for item in obj]
    if isinstance(obj, Value):
        return str(obj)
    return obj


def _struct_array(field: Value) -> list[Any]:
    """The elements of an array of structures, each as `structure` shows it."""
    elements = []
    index = 0
    while True:  # ends at the first index past the end (PVXS raises there)
        try:
            element = field.get(f"[{index}]")
        except RuntimeError:
            break
        if element is None:
            break
        elements.append(structure(element))
        index += 1
    return elements


def structure(field: Value) -> Any:
    """A whole value for JSON: as_py(), with the kinds it has no faithful
    form for made plain: a union as {member: value} (null if it holds
    none), an `any` as what it holds, an array of structures as a list."""
    kind = field.type().name()
    if kind == "union":
        held = selected_member(field)
        return None if held is None else {held[0]: structure(held[1])}
    if kind == "any":
        inner = field.get("->")
        return None if inner is None else structure(inner)
    if kind == "struct[]":
        return _struct_array(field)
    if kind != "struct":
        return jsonable(field.as_py())
    shown = field.as_dict()
    for name in shown:
        if field[name].type().name() in ("struct", "union", "any", "struct[]"):
            shown[name] = structure(field[name])
    return jsonable(shown)


def plain_value(top: Value) -> tuple[Any, int | None]:
    """What a person asks for when they ask for a PV's value: the `value`
    field of a normative type (the selected choice of an enumeration, with
    its index as the second item; the array an NTNDArray holds), or the
    whole structure when there is no `value` field."""
    field = top.get("value")
    if field is None:
        return structure(top), None
    if is_enum(field):
        index = field["index"].as_int()
        choices = field["choices"].as_list()
        return (choices[index] if 0 <= index < len(choices) else index), index
    if field.type().name() == "union":
        held = selected_member(field)
        return (None if held is None else structure(held[1])), None
    return structure(field), None


def text_of(obj: Any) -> str:
    """One value as text on a line: strings as they are, numbers as Python
    writes them, booleans, lists and structures as JSON."""
    if isinstance(obj, str):
        return obj
    if isinstance(obj, bool) or obj is None or isinstance(obj, (list, dict)):
        return json.dumps(obj, ensure_ascii=False)
    return str(obj)


class Printer:
    """Writes everything the tool shows: results and events on standard
    output (flushed per line, so pipes see each update at once), errors on
    standard error as `NAME: message`."""

    def __init__(self, verbose: bool = False, as_json: bool = False,
                 out: TextIO | None = None, err: TextIO | None = None) -> None:
        self.verbose = verbose
        self.as_json = as_json
        self.out = out or sys.stdout
        self.err = err or sys.stderr

    def _line(self, text: str) -> None:
        self.out.write(text + "\n")
        self.out.flush()

    def _json(self, record: dict[str, Any]) -> None:
        self._line(json.dumps(record, ensure_ascii=False, allow_nan=False))

    def value(self, name: str, top: Value) -> None:
        """A PV's value, as fetched, received or replied."""
        plain, index = plain_value(top)
        when = timestamp(top)
        if self.as_json:
            record: dict[str, Any] = {"name": name, "value": plain}
            if index is not None:
                record["index"] = index
            if when is not None:
                record["timestamp"] = when
            if self.verbose:
                record["structure"] = structure(top)
            self._json(record)
        elif self.verbose:
            tree = repr(top).rstrip("\n").replace("\n", "\n    ")
            self._line(f"{name}{' ' + when if when else ''}\n    {tree}")
        else:
            self._line(" ".join(part for part in (name, when, text_of(plain)) if part is not None))

    def event(self, name: str, kind: str, message: str = "") -> None:
        """A change of a subscription that is not a value: `disconnected`,
        `finished`."""
        if self.as_json:
            record = {"name": name, "event": kind}
            if message:
                record["message"] = message
            self._json(record)
        else:
            self._line(f"{name} *** {kind}{': ' + message if message else ''}")

    def names(self, server: str, names: list[str]) -> None:
        """The PV names one server serves, one a line (-v: after the server)."""
        if self.as_json:
            self._json({"server": server, "names": names})
            return
        for name in names:
            self._line(f"{server} {name}" if self.verbose else name)

    def discovered(self, found: Discovered) -> None:
        """A server that came online or went quiet."""
        event = found.event.name.lower()
        if self.as_json:
            self._json({"event": event, "server": found.server, "peer": found.peer,
                        "proto": found.proto, "version": found.peerVersion})
        elif self.verbose:
            self._line(f"{event} {found.server} peer={found.peer} proto={found.proto} "
                       f"version={found.peerVersion}")
        else:
            self._line(f"{event} {found.server}")

    def error(self, name: str, message: str) -> None:
        """A failure of one PV (or server): on standard error."""
        self.err.write(f"{name}: {message}\n")
        self.err.flush()
