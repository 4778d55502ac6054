"""What people type, turned into what a field, a put or a call takes.

The command line is text; a PV's fields have types.  Everything here looks
at the field a text is meant for (taken from the PV's current value) and
converts accordingly: a number for a numeric field, a choice name or an
index for an enumeration, a `[1, 2, 3]` list for an array, JSON for a
sub-structure.  Values read from a JSON or TOML file arrive already typed
and go through the same checks.
"""
from __future__ import annotations

import array
import json
import math
import re
from collections.abc import Sequence
from typing import Any

from kelvane.data import StoreTypeEnum, TypeCodeEnum, Value

__all__ = [
    "InputError",
    "field_input",
    "is_enum",
    "type_code",
    "selected_member",
    "enum_index",
    "put_request",
    "rpc_argument",
    "scalar_type",
    "array_code",
    "nest",
]


class InputError(ValueError):
    """Text or a value that does not fit the field it is meant for."""


# A field path as people write it: `value`, `alarm.severity`.
_FIELD_PATH = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*")
_INTEGER = re.compile(r"[+-]?(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+|[0-9]+)")
_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_TRUE = {"true", "1", "yes", "on"}
_FALSE = {"false", "0", "no", "off"}

# Type names for the command line and files: the C-ish names people know
# from EPICS and PVXS, plus the TypeCodeEnum names themselves.
_SCALAR_NAMES: dict[str, TypeCodeEnum] = {
    "bool": TypeCodeEnum.Bool,
    "int8": TypeCodeEnum.Int8,
    "uint8": TypeCodeEnum.UInt8,
    "int16": TypeCodeEnum.Int16,
    "uint16": TypeCodeEnum.UInt16,
    "int32": TypeCodeEnum.Int32,
    "int": TypeCodeEnum.Int32,
    "uint32": TypeCodeEnum.UInt32,
    "int64": TypeCodeEnum.Int64,
    "uint64": TypeCodeEnum.UInt64,
    "float32": TypeCodeEnum.Float32,
    "float": TypeCodeEnum.Float32,
    "float64": TypeCodeEnum.Float64,
    "double": TypeCodeEnum.Float64,
    "string": TypeCodeEnum.String,
    "str": TypeCodeEnum.String,
}
_ARRAY_OF: dict[TypeCodeEnum, TypeCodeEnum] = {
    TypeCodeEnum.Int8: TypeCodeEnum.Int8A,
    TypeCodeEnum.UInt8: TypeCodeEnum.UInt8A,
    TypeCodeEnum.Int16: TypeCodeEnum.Int16A,
    TypeCodeEnum.UInt16: TypeCodeEnum.UInt16A,
    TypeCodeEnum.Int32: TypeCodeEnum.Int32A,
    TypeCodeEnum.UInt32: TypeCodeEnum.UInt32A,
    TypeCodeEnum.Int64: TypeCodeEnum.Int64A,
    TypeCodeEnum.UInt64: TypeCodeEnum.UInt64A,
    TypeCodeEnum.Float32: TypeCodeEnum.Float32A,
    TypeCodeEnum.Float64: TypeCodeEnum.Float64A,
    TypeCodeEnum.String: TypeCodeEnum.StringA,
}
_ELEMENT_OF = {array_code: code for code, array_code in _ARRAY_OF.items()}
_FLOAT_CODES = {TypeCodeEnum.Float32, TypeCodeEnum.Float64}
_UNSIGNED_CODES = {TypeCodeEnum.UInt8, TypeCodeEnum.UInt16, TypeCodeEnum.UInt32, TypeCodeEnum.UInt64}


def type_names() -> list[str]:
    """The main type names `scalar_type` knows, for messages."""
    return [name for name in _SCALAR_NAMES if name not in ("int", "float", "str")]


def scalar_type(name: str) -> TypeCodeEnum:
    """The NTScalar value type of a name such as `double`, `int32[]` or
    `Float64A`."""
    by_enum = {code.name.lower(): code for code in TypeCodeEnum
               if code not in (TypeCodeEnum.Struct, TypeCodeEnum.Null)}
    key = name.strip().lower()
    if key.endswith("[]"):
        element = _SCALAR_NAMES.get(key[:-2]) or by_enum.get(key[:-2])
        if element in _ARRAY_OF:
            return _ARRAY_OF[element]
    elif key in _SCALAR_NAMES:
        return _SCALAR_NAMES[key]
    elif key in by_enum:
        return by_enum[key]
    raise InputError(f"unknown type {name!r} (known: {', '.join(type_names())}; "
                     "TYPE[] for an array of TYPE)")


def array_code(element: TypeCodeEnum) -> TypeCodeEnum:
    """The type code of an array of `element` (Float64 -> Float64A)."""
    if element not in _ARRAY_OF:
        raise InputError(f"no array of {element.name}")
    return _ARRAY_OF[element]


# ---------------------------------------------------------------- fields

def type_code(field: Value) -> TypeCodeEnum | None:
    """A field's type code, or None for the kinds TypeCodeEnum has no
    member for (union, any, arrays of structures, of unions or of bool)."""
    try:
        return field.type().code
    except ValueError:
        return None


def is_enum(field: Value) -> bool:
    """Whether a field is an enumeration (an `enum_t`: index and choices)."""
    return (type_code(field) == TypeCodeEnum.Struct
            and field.get("index") is not None and field.get("choices") is not None)


def selected_member(field: Value) -> tuple[str, Value] | None:
    """The member a union holds now, with its name (an NTNDArray's `value`
    is a union of arrays: `ushortValue`, `doubleValue`, ...); None when it
    holds none, or the field is no union."""
    if field.type().name() != "union":
        return None
    chosen = field.get("->")
    if chosen is None:
        return None
    # as_dict() names a union's members in the order iteration gives them.
    for name, member in zip(field.as_dict(), field):
        if member.equalInst(chosen):
            return name, chosen
    return None


def enum_index(choices: Sequence[str], given: object) -> int:
    """The index meant by a choice name or an index (as int or text)."""
    if isinstance(given, str):
        if given in choices:
            return list(choices).index(given)
        if _INTEGER.fullmatch(given.strip()):
            given = int(given.strip(), 0)
    if isinstance(given, int) and not isinstance(given, bool):
        if 0 <= given < len(choices):
            return given
        raise InputError(f"index {given} is out of range 0..{len(choices) - 1} "
                         f"(choices: {', '.join(choices)})")
    raise InputError(f"{given!r} is not one of the choices {', '.join(choices)}")


def _as_bool(given: object) -> bool:
    if isinstance(given, bool):
        return given
    if isinstance(given, int):
        return given != 0
    if isinstance(given, str) and given.strip().lower() in _TRUE | _FALSE:
        return given.strip().lower() in _TRUE
    raise InputError(f"{given!r} is not a boolean (true/false, 1/0, yes/no, on/off)")


def _as_int(given: object, unsigned: bool = False) -> int:
    if isinstance(given, bool):
        number = int(given)
    elif isinstance(given, int):
        number = given
    elif isinstance(given, float) and given.is_integer():
        number = int(given)
    elif isinstance(given, str) and _INTEGER.fullmatch(given.strip()):
        number = int(given.strip(), 0)
    elif isinstance(given, str) and _NUMBER.fullmatch(given.strip()) \
            and float(given).is_integer():
        number = int(float(given))
    else:
        raise InputError(f"{given!r} is not an integer")
    if unsigned and number < 0:
        raise InputError(f"{number} is negative, the field is unsigned")
    return number


def _as_float(given: object) -> float:
    if isinstance(given, (int, float)) and not isinstance(given, bool):
        return float(given)
    if isinstance(given, str):
        try:
            return float(given)
        except ValueError:
            pass
    raise InputError(f"{given!r} is not a number")


def _parse_list(text: str) -> list[Any]:
    """`[1, 2, 3]` as JSON, or `[a, b]` with bare words."""
    text = text.strip()
    try:
        parsed = json.loads(text)
    except ValueError:
        if not (text.startswith("[") and text.endswith("]")):
            raise InputError(f"{text!r} is not a list such as [1, 2, 3]") from None
        inner = text[1:-1].strip()
        return [item.strip() for item in inner.split(",")] if inner else []
    if not isinstance(parsed, list):
        raise InputError(f"{text!r} is not a list such as [1, 2, 3]")
    return parsed


def array_input(code: TypeCodeEnum, given: object) -> object:
    """What to assign to an array field of type `code`: elements converted
    to the field's element type, as a buffer or list the field accepts."""
    items = _parse_list(given) if isinstance(given, str) else given
    if not isinstance(items, (list, tuple)):
        raise InputError(f"{given!r} is not a list such as [1, 2, 3]")
    element = _ELEMENT_OF.get(code)
    if element is None:
        raise InputError(f"cannot assign a list to a field of type {code.name}")
    if element == TypeCodeEnum.String:
        return [item if isinstance(item, str) else json.dumps(item) for item in items]
    if element in _FLOAT_CODES:
        return array.array("d", [_as_float(item) for item in items])
    unsigned = element in _UNSIGNED_CODES
    return [_as_int(item, unsigned) for item in items]


def field_input(field: Value, given: object) -> object:
    """What to assign to `field` for `given`: text typed by a person, or a
    value from a JSON or TOML file.  Raises InputError if it does not fit."""
    if is_enum(field):
        return {"index": enum_index(field["choices"].as_list(), given)}
    store = field.storageType()
    if store == StoreTypeEnum.Bool:
        return _as_bool(given)
    if store in (StoreTypeEnum.Integer, StoreTypeEnum.UInteger):
        return _as_int(given, store == StoreTypeEnum.UInteger)
    if store == StoreTypeEnum.Real:
        return _as_float(given)
    if store == StoreTypeEnum.String:
        return given if isinstance(given, str) else json.dumps(given)
    if store == StoreTypeEnum.Array:
        code = type_code(field)
        if code is None:
            raise InputError(f"cannot assign to a field of type {field.type().name()}")
        return array_input(code, given)
    if field.type().name() == "union":
        held = selected_member(field)
        if held is None:
            raise InputError("the union holds no member, so its type is unknown")
        return {held[0]: field_input(held[1], given)}
    if type_code(field) == TypeCodeEnum.Struct:
        if isinstance(given, str):
            try:
                given = json.loads(given)
            except ValueError:
                raise InputError(f"{given!r} is not a JSON object such as "
                                 '{"severity": 1}') from None
        if isinstance(given, dict):
            return given
        raise InputError(f"{given!r} is not a JSON object such as " '{"severity": 1}')
    raise InputError(f"cannot assign to a field of type {field.type().name()}")


def _guess(text: str) -> object:
    """The value meant by text when no field says what is expected."""
    stripped = text.strip()
    if _INTEGER.fullmatch(stripped):
        return int(stripped, 0)
    if _NUMBER.fullmatch(stripped):
        return float(stripped)
    if stripped.startswith("["):
        items = _parse_list(stripped)
        if all(isinstance(item, (int, float)) and not isinstance(item, bool) for item in items) \
                and any(isinstance(item, float) for item in items):
            return [float(item) for item in items]
        return items
    return text


def nest(path: str, value: object) -> dict[str, Any]:
    """`alarm.severity`, 2  ->  {"alarm": {"severity": 2}}"""
    result: dict[str, Any] = {}
    inner = result
    *parents, last = path.split(".")
    for part in parents:
        inner = inner.setdefault(part, {})
    inner[last] = value
    return result


def _merge(into: dict[str, Any], more: dict[str, Any]) -> None:
    for key, value in more.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            _merge(into[key], value)
        else:
            into[key] = value


def _split_pair(text: str) -> tuple[str, str] | None:
    key, sep, rest = text.partition("=")
    if sep and _FIELD_PATH.fullmatch(key):
        return key, rest
    return None


def _has_field(top: Value, path: str) -> bool:
    return top.get(path) is not None


def put_request(current: Value | None, args: Sequence[str]) -> dict[str, Any]:
    """The dictionary of fields to put for the arguments typed.

    `current` is the PV's present value (None when the server would not
    tell), which says what each field holds.  The arguments are either
    values for the `value` field (one scalar, a choice, a list, or several
    array elements) or FIELD=VALUE pairs for any fields.  A single argument
    that looks like a pair but names no field is taken as a value, so text
    containing "=" can be put to a string PV.
    """
    if not args:
        raise InputError("nothing to put: give a VALUE or FIELD=VALUE pairs")
    pairs = [_split_pair(arg) for arg in args]
    if all(pairs):
        missing = [pair[0] for pair in pairs
                   if pair and current is not None and not _has_field(current, pair[0])]
        if not missing:
            request: dict[str, Any] = {}
            for key, text in (pair for pair in pairs if pair):
                typed = _guess(text) if current is None else field_input(current[key], text)
                _merge(request, nest(key, typed))
            return request
        if len(args) > 1:
            raise InputError(f"no field {missing[0]!r}")
    elif any(pairs) and len(args) > 1:
        raise InputError("give either values or FIELD=VALUE pairs, not both")

    if current is None:
        given: object = _guess(args[0]) if len(args) == 1 else [_guess(a) for a in args]
        return {"value": given}
    field = current.get("value")
    if field is None:
        raise InputError("the PV has no field 'value': give FIELD=VALUE pairs")
    if len(args) > 1:
        if field.storageType() != StoreTypeEnum.Array and field.type().name() != "union":
            raise InputError(f"{len(args)} values given for a field that holds one")
        return {"value": field_input(field, list(args))}
    return {"value": field_input(field, args[0])}


def rpc_argument(text: str) -> int | float | str:
    """An RPC argument as typed: an integer, a number, or text.  Quote text
    that looks like a number to send it as text: '"12"'."""
    stripped = text.strip()
    if len(stripped) >= 2 and stripped[0] == stripped[-1] == '"':
        try:
            decoded = json.loads(stripped)
        except ValueError:
            return text
        return decoded if isinstance(decoded, str) else text
    if _INTEGER.fullmatch(stripped):
        number = int(stripped, 0)
        if -(2**63) <= number < 2**63:
            return number
        return float(number)
    if _NUMBER.fullmatch(stripped):
        value = float(stripped)
        if math.isfinite(value):
            return value
    return text
