"""`kelvane serve`: a ready-made soft IOC serving the PVs described on the
command line or in files (descriptions.py says how they are written).

Each PV is a SharedPV opened with a value made from its description:
an NTScalar (with the display, control and valueAlarm parts asked for),
an NTEnum, an NTTable or an NTNDArray.  Every post is stamped with the
time (auto_timestamp), unless a put sets the timeStamp itself.  A read-only
PV is SharedPV.readonly(), which refuses puts itself ("Read-only PV"); a PV
with writers takes puts only from the accounts its clients name.
"""
from __future__ import annotations

import array
import math
import shlex
import threading
from collections.abc import Iterable, Sequence
from typing import Any, TextIO

from kelvane.data import TypeCodeEnum, Value
from kelvane.nt import (AlarmSeverityEnum, NTEnum, NTNDArray, NTScalar, NTTable, get_timestamp,
                        set_dimension, set_timestamp)
from kelvane.server import ExecOp, Server, SharedPV

from .descriptions import NDARRAY_MEMBERS, PVDescription, load_pv_file, parse_pv_argument
from .output import Printer
from .values import InputError, array_code, array_input, enum_index, field_input, selected_member

__all__ = ["PVDescription", "parse_pv_argument", "load_pv_file", "ServedPV", "build", "serve",
           "initial_value"]

# The choices of display.form, as the normative types name them.
FORM_CHOICES = ["Default", "String", "Binary", "Decimal", "Hex", "Exponential", "Engineering"]

# array.array type codes of NTNDArray elements (for an image of zeros).
_ARRAY_TYPECODES = {
    TypeCodeEnum.Int8: "b", TypeCodeEnum.UInt8: "B", TypeCodeEnum.Int16: "h",
    TypeCodeEnum.UInt16: "H", TypeCodeEnum.Int32: "i", TypeCodeEnum.UInt32: "I",
    TypeCodeEnum.Int64: "q", TypeCodeEnum.UInt64: "Q", TypeCodeEnum.Float32: "f",
    TypeCodeEnum.Float64: "d",
}


# ------------------------------------------------------------ initial values

def _metadata_input(field: Value, key: str, given: object) -> object:
    """What to assign to one field of a metadata part: severities may be
    named (MINOR, MAJOR, INVALID), display.form by its choice."""
    if key.endswith("Severity") and isinstance(given, str):
        try:
            return int(AlarmSeverityEnum[given.strip().upper()])
        except KeyError:
            raise InputError(f"{given!r} is not a severity "
                             f"({', '.join(s.name for s in AlarmSeverityEnum)})") from None
    return field_input(field, given)


def _fill_metadata(value: Value, parts: dict[str, dict[str, Any]]) -> None:
    """Assign the given fields of display, control and valueAlarm, each
    checked to exist in this type and converted to its field's type."""
    if value.get("display.form") is not None:
        value["display.form.choices"] = FORM_CHOICES
    for part, fields in parts.items():
        structure = value.get(part)
        if structure is None:
            raise InputError(f"{part} applies to numbers only")
        known = list(structure.as_dict())
        for key, given in fields.items():
            if key not in known:
                raise InputError(f"{part} has no field {key!r} here (known: {', '.join(known)})")
            try:
                value.assign({part: {key: _metadata_input(structure[key], key, given)}})
            except InputError as err:
                raise InputError(f"{part}.{key}: {err}") from None


def _scalar(description: PVDescription) -> Value:
    assert description.code is not None
    parts = description.metadata
    display = parts.get("display", {})
    value = NTScalar.with_metadata(
        description.code, display="display" in parts, control="control" in parts,
        valueAlarm="valueAlarm" in parts,
        form="display" in parts and ("precision" in display or "form" in display)).create()
    if description.value is not None:
        value.assign({"value": field_input(value["value"], description.value)})
    _fill_metadata(value, parts)
    return value


def _enum(description: PVDescription) -> Value:
    value = NTEnum().create()
    choices = description.choices
    value.assign({"value": {"index": enum_index(choices, description.value), "choices": choices}})
    _fill_metadata(value, description.metadata)
    return value


def _table(description: PVDescription) -> Value:
    table = NTTable()
    for column in description.columns:
        table.add_column(column.code, column.name, column.label)
    value = table.create()
    for column, cells in zip(description.columns, description.cells):
        try:
            value.assign({"value": {column.name: array_input(array_code(column.code), cells)}})
        except InputError as err:
            raise InputError(f"column {column.name!r}: {err}") from None
    return value


def _ndarray(description: PVDescription) -> Value:
    code = description.code
    assert code is not None
    count = math.prod(description.dimensions)
    data: object
    if description.value is None:
        data = array.array(_ARRAY_TYPECODES[code], bytes(count * _item_size(code)))
    else:
        data = array_input(array_code(code), description.value)
    value = NTNDArray().create()
    value.assign({"value": {NDARRAY_MEMBERS[code]: data}})
    set_dimension(value, description.dimensions)
    size = count * _item_size(code)
    value.assign({"codec": {"name": ""}, "compressedSize": size, "uncompressedSize": size})
    return value


def _item_size(code: TypeCodeEnum) -> int:
    return array.array(_ARRAY_TYPECODES[code]).itemsize


def initial_value(description: PVDescription) -> Value:
    """The value a PV is opened with, stamped now; InputError naming the
    PV if something given does not fit its field."""
    try:
        if description.kind == "enum":
            value = _enum(description)
        elif description.kind == "table":
            value = _table(description)
        elif description.kind == "ndarray":
            value = _ndarray(description)
        else:
            value = _scalar(description)
    except (ValueError, OverflowError, TypeError) as err:  # InputError, and the field's own
        raise InputError(f"{description.name}: {err}") from None
    set_timestamp(value)
    if value.get("dataTimeStamp") is not None:
        set_timestamp(value["dataTimeStamp"], get_timestamp(value))
    return value


# ------------------------------------------------------------- served PVs

class ServedPV:
    """One served PV: its SharedPV, the value it was opened with (updates
    are made from it with cloneEmpty(), so that they have exactly its
    type), and the PUT handler of a writable PV."""

    def __init__(self, description: PVDescription, printer: Printer | None = None) -> None:
        self.description = description
        self.name = description.name
        self.writable = description.writable
        self.writers = None if description.writers is None else set(description.writers)
        self.printer = printer
        self.opened = initial_value(description)
        # PUTs may arrive on several PVXS threads at once.
        self._lock = threading.Lock()
        self.pv = SharedPV() if self.writable else SharedPV.readonly()
        self.pv.auto_timestamp = True
        self.pv.open(self.opened)
        if self.writable:
            self.pv.onPut(self._on_put)

    def _refusal(self, op: ExecOp) -> str | None:
        """Why the sender of a put may not write this PV, if it may not."""
        if self.writers is None:
            return None
        who = op.credentials()
        if who.method == "ca" and who.account in self.writers:
            return None
        return f"puts from account {who.account!r} are refused: it is not one of this PV's writers"

    def _problem(self, update: Value, pv: SharedPV) -> str | None:
        """What is wrong with an update for this PV's kind, if anything."""
        kind = self.description.kind
        if kind == "enum":
            current = pv.fetch()
            choices = (update["value.choices"].as_list() if update.is_changed("value.choices")
                       else current["value.choices"].as_list())
            index = update["value.index"].as_int() if update.is_changed("value.index") \
                else current["value.index"].as_int()
            if not 0 <= index < len(choices):
                return f"index {index} is out of range 0..{len(choices) - 1}"
        elif kind == "ndarray":
            if update.is_changed("dimension"):
                return "the dimensions of this image are fixed"
            held = selected_member(update["value"])
            if held is not None:
                assert self.description.code is not None
                wanted = NDARRAY_MEMBERS[self.description.code]
                if held[0] != wanted:
                    return f"this image holds {wanted}, not {held[0]}"
                count = len(held[1].as_view())
                expected = math.prod(self.description.dimensions)
                if count != expected:
                    return (f"{count} elements given, the dimensions "
                            f"{'x'.join(map(str, self.description.dimensions))} hold {expected}")
        return None

    def _on_put(self, pv: SharedPV, op: ExecOp, request: Value) -> None:
        # On a PVXS thread.  Every request ends with reply() or error().
        refusal = self._refusal(op)
        if refusal is not None:
            op.error(refusal)
            return
        with self._lock:
            update = self.opened.cloneEmpty()
            update.assign(request)  # the fields the client sent, marked
            problem = self._problem(update, pv)
            if problem is not None:
                op.error(problem)
                return
            pv.post(update)  # stamped now, unless the put set the timeStamp
            if self.printer is not None:
                try:
                    self.printer.value(self.name, pv.fetch())
                except (OSError, ValueError):
                    pass  # nobody reads our output any more; the put stands
        op.reply()

    def kind(self) -> str:
        """`Float64, writable`: what the PV is, for the start-up line."""
        description = self.description
        if description.kind == "scalar":
            assert description.code is not None
            shape = description.code.name
        elif description.kind == "ndarray":
            assert description.code is not None
            shape = f"ndarray of {description.code.name} " \
                    f"{'x'.join(map(str, description.dimensions))}"
        elif description.kind == "table":
            shape = f"table of {len(description.columns)} columns"
        else:
            shape = "enum"
        if not self.writable:
            access = "read-only"
        elif self.writers is not None:
            access = f"writers {', '.join(description.writers or [])}"
        else:
            access = "writable"
        return f"{shape}, {access}"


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


def serve(descriptions: Sequence[PVDescription], printer: Printer | None, log: TextIO,
          isolated: bool = False) -> None:
    """Serve until Ctrl-C (SIGINT).  Each put is shown on `printer`; what is
    served goes to `log` once the server listens, after the client
    settings (shell `export` lines) of an isolated server."""
    served = build(descriptions, printer)
    provider = {name: pv.pv for name, pv in served.items()}
    server = Server.isolated(provider) if isolated else Server(provider)
    server.start()
    if isolated:
        log.write("# kelvane serve: an isolated server (loopback, ports of its own); "
                  "its clients need:\n")
        for key, value in sorted(server.clientConfig().as_env().items()):
            log.write(f"export {key}={shlex.quote(value)}\n")
    listing = ", ".join(f"{name} ({pv.kind()})" for name, pv in served.items())
    log.write(f"kelvane serve: serving {listing}; Ctrl-C stops\n")
    log.flush()
    server.run()  # returns on SIGINT, handled by PVXS
