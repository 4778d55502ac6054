"""What `kelvane serve` is asked to serve: PVs described on the command
line or in a JSON or TOML file, checked for their shape (known keys, the
right kinds of values) before any PV is made.  Whether each value fits its
field is checked when the PV is made (see serve.py), by the same
conversions `kelvane put` uses.

Command line, one argument per PV:

    NAME=VALUE          type from the value: 3 is an int32, 2.5 a double,
                        [1, 2] an int32 array, [0.5, 1] a double array,
                        anything else a string
    NAME=TYPE           a TYPE (double, int32, string, double[], ...) at zero
    NAME=TYPE:VALUE     both
    NAME=enum:A,B,C     an NTEnum with the choices A, B, C, at the first

File (the same in JSON), one table per PV under `pvs`:

    [pvs."LAB:temp"]
    type = "double"
    value = 21.5
    display = {limitLow = 0, limitHigh = 50, units = "degC", precision = 1}
    control = {limitLow = 5, limitHigh = 40}
    valueAlarm = {active = true, highAlarmLimit = 45, highAlarmSeverity = "MAJOR"}
    writers = ["operator"]    # the accounts whose puts are taken

    [pvs."LAB:runs"]
    type = "table"
    columns = [{name = "run", type = "int32", label = "Run"},
               {name = "energy", type = "double"}]
    rows = [[1, 2.5], {run = 2, energy = 3.0}]

    [pvs."LAB:image"]
    type = "ndarray"
    element = "uint16"
    dimensions = [3, 2]       # fastest varying first: width, height
    value = [[0, 1, 2], [3, 4, 5]]
    writable = false
"""
from __future__ import annotations

import json
import math
import pathlib
import re
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal

from kelvane.data import TypeCodeEnum

from .values import InputError, scalar_type, type_names

__all__ = ["Column", "PVDescription", "parse_pv_argument", "load_pv_file", "NDARRAY_MEMBERS",
           "METADATA_PARTS"]

Kind = Literal["scalar", "enum", "table", "ndarray"]

# The optional parts of an NTScalar, as the file names them (the names of
# their structures in the PV).
METADATA_PARTS = ("display", "control", "valueAlarm")

# The member of an NTNDArray's `value` union that holds each element type.
NDARRAY_MEMBERS: dict[TypeCodeEnum, str] = {
    TypeCodeEnum.Int8: "byteValue",
    TypeCodeEnum.UInt8: "ubyteValue",
    TypeCodeEnum.Int16: "shortValue",
    TypeCodeEnum.UInt16: "ushortValue",
    TypeCodeEnum.Int32: "intValue",
    TypeCodeEnum.UInt32: "uintValue",
    TypeCodeEnum.Int64: "longValue",
    TypeCodeEnum.UInt64: "ulongValue",
    TypeCodeEnum.Float32: "floatValue",
    TypeCodeEnum.Float64: "doubleValue",
}

# Keys a PV's table may have, by kind.
_COMMON_KEYS = {"type", "writable", "writers"}
_KEYS: dict[Kind, set[str]] = {
    "scalar": _COMMON_KEYS | {"value", *METADATA_PARTS},
    "enum": _COMMON_KEYS | {"value", "choices", "display"},
    "table": _COMMON_KEYS | {"columns", "rows"},
    "ndarray": _COMMON_KEYS | {"element", "dimensions", "value"},
}
# A column name becomes a field name: value.<name>.
_FIELD_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# NTTable columns: scalars whose arrays TypeCodeEnum can name (no bool).
_COLUMN_CODES = set(NDARRAY_MEMBERS) | {TypeCodeEnum.String}


@dataclass
class Column:
    """One column of an NTTable: value.<name>, an array of `code`."""
    name: str
    code: TypeCodeEnum
    label: str


@dataclass
class PVDescription:
    """One PV to serve.  `kind` says which of the fields apply:

    scalar   an NTScalar (array) of `code` at `value`, with the optional
             parts in `metadata` ({"display": {...}, "control": ...})
    enum     an NTEnum of `choices` at `value` (a choice or an index), with
             `metadata` {"display": {"description": ...}} at most
    table    an NTTable of `columns`, holding `cells` (a list per column)
    ndarray  an NTNDArray of elements `code` and `dimensions` (fastest
             varying first), holding `value` (a flat list) or zeros

    `writers`: the accounts whose puts are taken (None: everyone's).
    """
    name: str
    code: TypeCodeEnum | None = None
    value: Any = None
    choices: list[str] = field(default_factory=list)
    writable: bool = True
    kind: Kind = "scalar"
    writers: list[str] | None = None
    metadata: dict[str, dict[str, Any]] = field(default_factory=dict)
    columns: list[Column] = field(default_factory=list)
    cells: list[list[Any]] = field(default_factory=list)
    dimensions: list[int] = field(default_factory=list)


# ------------------------------------------------------------ command line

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
        return PVDescription(name, None, choices[0], choices, kind="enum")
    if kind.strip().lower() in ("table", "ndarray"):
        raise InputError(f"{name}: a {kind.strip().lower()} is described in a file (--file)")
    try:
        code = scalar_type(kind)
    except InputError:
        code = None
    if code is not None:
        return PVDescription(name, code, value if colon else None)
    code, parsed = _inferred(rest)
    return PVDescription(name, code, parsed)


# ------------------------------------------------------------------ files

def _text_list(given: object, what: str) -> list[str]:
    if not isinstance(given, list) or not all(isinstance(item, str) for item in given):
        raise InputError(f"{what} must be a list of text")
    return list(given)


def _writers(table: Mapping[str, Any], writable: bool) -> list[str] | None:
    if "writers" not in table:
        return None
    writers = _text_list(table["writers"], "writers")
    if not writers:
        raise InputError("writers is empty: to refuse every put, say writable = false")
    if not writable:
        raise InputError("writers are given for a PV that is not writable")
    return writers


def _metadata(table: Mapping[str, Any]) -> dict[str, dict[str, Any]]:
    """The optional parts given: each a table of field name -> value."""
    parts: dict[str, dict[str, Any]] = {}
    for part in METADATA_PARTS:
        if part in table:
            given = table[part]
            if not isinstance(given, Mapping):
                raise InputError(f"{part} must be a table of field = value")
            parts[part] = dict(given)
    return parts


def _column(index: int, given: object) -> Column:
    where = f"columns[{index}]"
    if not isinstance(given, Mapping):
        raise InputError(f"{where}: expected a table of name, type and label")
    unknown = set(given) - {"name", "type", "label"}
    if unknown:
        raise InputError(f"{where}: unknown key {sorted(unknown)[0]!r} (known: label, name, type)")
    name, kind, label = given.get("name"), given.get("type"), given.get("label", given.get("name"))
    if not isinstance(name, str) or not _FIELD_NAME.fullmatch(name):
        raise InputError(f"{where}: name must be a field name such as \"energy\"")
    if not isinstance(kind, str):
        raise InputError(f"{where}: type must be text such as \"double\"")
    if not isinstance(label, str):
        raise InputError(f"{where}: label must be text")
    code = scalar_type(kind)
    if code not in _COLUMN_CODES:
        raise InputError(f"{where}: a column holds numbers or text, not {kind!r}")
    return Column(name, code, label)


def _table(table: Mapping[str, Any]) -> tuple[list[Column], list[list[Any]]]:
    """The columns of a table, and its rows as a list of cells per column.
    A row is a list in column order, or a table of column name -> cell."""
    given = table.get("columns")
    if not isinstance(given, list) or not given:
        raise InputError("a table needs columns: [{name = \"x\", type = \"double\"}, ...]")
    columns = [_column(index, column) for index, column in enumerate(given)]
    names = [column.name for column in columns]
    if len(set(names)) != len(names):
        raise InputError(f"column {next(n for n in names if names.count(n) > 1)!r} is given twice")
    rows = table.get("rows", [])
    if not isinstance(rows, list):
        raise InputError("rows must be a list of rows")
    cells: list[list[Any]] = [[] for _ in columns]
    for number, row in enumerate(rows):
        if isinstance(row, Mapping):
            if set(row) != set(names):
                missing = sorted(set(names) - set(row))
                extra = sorted(set(row) - set(names))
                raise InputError(f"rows[{number}]: "
                                 + (f"no cell for column {missing[0]!r}" if missing
                                    else f"no column {extra[0]!r}"))
            row = [row[name] for name in names]
        if not isinstance(row, list) or len(row) != len(columns):
            raise InputError(f"rows[{number}]: expected {len(columns)} cells "
                             f"({', '.join(names)}) or a table of them")
        for column_cells, cell in zip(cells, row):
            column_cells.append(cell)
    return columns, cells


def _flattened(given: object, dimensions: Sequence[int]) -> list[Any]:
    """An image's elements, fastest varying first: a flat list of them all,
    or lists nested as the dimensions (the slowest outermost)."""
    if not isinstance(given, list):
        raise InputError("value must be a list of the elements")
    total = math.prod(dimensions)
    if not any(isinstance(item, list) for item in given):
        if len(given) != total:
            raise InputError(f"value has {len(given)} elements, the dimensions "
                             f"{'x'.join(map(str, dimensions))} make {total}")
        return list(given)
    shape = list(reversed(dimensions))

    def flatten(items: object, depth: int) -> list[Any]:
        if not isinstance(items, list) or len(items) != shape[depth]:
            raise InputError(f"value: expected lists nested as the dimensions, the outermost "
                             f"of {shape[0]} (the last dimension), the innermost of {shape[-1]}")
        if depth == len(shape) - 1:
            if any(isinstance(item, list) for item in items):
                raise InputError("value: lists nested deeper than the dimensions")
            return list(items)
        return [element for item in items for element in flatten(item, depth + 1)]

    return flatten(given, 0)


def _ndarray(table: Mapping[str, Any]) -> tuple[TypeCodeEnum, list[int], Any]:
    element = table.get("element")
    if not isinstance(element, str):
        raise InputError("an ndarray needs its element type: element = \"uint16\" "
                         f"({', '.join(c.name.lower() for c in NDARRAY_MEMBERS)})")
    code = scalar_type(element)
    if code not in NDARRAY_MEMBERS:
        raise InputError(f"an ndarray holds numbers, not {element!r}")
    dimensions = table.get("dimensions")
    if not isinstance(dimensions, list) or not dimensions or not all(
            isinstance(size, int) and not isinstance(size, bool) and 0 < size < 2**31
            for size in dimensions):
        raise InputError("an ndarray needs its dimensions, sizes from the fastest varying: "
                         "dimensions = [640, 480]")
    value = _flattened(table["value"], dimensions) if "value" in table else None
    return code, list(dimensions), value


def _kind_of(text: str) -> tuple[Kind, TypeCodeEnum | None]:
    lowered = text.strip().lower()
    if lowered in ("enum", "table", "ndarray"):
        kind: Kind = "enum" if lowered == "enum" else "table" if lowered == "table" else "ndarray"
        return kind, None
    try:
        return "scalar", scalar_type(text)
    except InputError:
        raise InputError(f"unknown type {text!r} (known: {', '.join(type_names())}, enum, "
                         "table, ndarray; TYPE[] for an array of TYPE)") from None


def _description_from_table(name: str, table: Any) -> PVDescription:
    if not isinstance(table, Mapping):
        raise InputError("expected a table of type, value, ...")
    given_type = table.get("type")
    if given_type is None:
        raise InputError("no type (double, int32, string, double[], enum, table, ndarray, ...)")
    if not isinstance(given_type, str):
        raise InputError("type must be text such as \"double\"")
    kind, code = _kind_of(given_type)
    unknown = set(table) - _KEYS[kind]
    if unknown:
        key = sorted(unknown)[0]
        belongs = [other for other, keys in _KEYS.items() if key in keys]
        raise InputError(f"unknown key {key!r} for type {given_type!r}"
                         + (f" (it belongs to {' or '.join(belongs)})" if belongs else "")
                         + f"; known: {', '.join(sorted(_KEYS[kind]))}")
    writable = table.get("writable", True)
    if not isinstance(writable, bool):
        raise InputError("writable must be true or false")
    description = PVDescription(name, code, table.get("value"), writable=writable, kind=kind,
                                writers=_writers(table, writable), metadata=_metadata(table))
    if kind == "enum":
        choices = table.get("choices")
        if not isinstance(choices, list) or not choices \
                or not all(isinstance(c, str) for c in choices):
            raise InputError("an enum needs choices, a list of text")
        description.choices = list(choices)
        if description.value is None:
            description.value = 0
    elif kind == "table":
        description.columns, description.cells = _table(table)
    elif kind == "ndarray":
        description.code, description.dimensions, description.value = _ndarray(table)
    return description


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
    descriptions = []
    for name, table in content["pvs"].items():
        try:
            descriptions.append(_description_from_table(name, table))
        except InputError as err:
            raise InputError(f"{path}: pvs.{name}: {err}") from None
    return descriptions
