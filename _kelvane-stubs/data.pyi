"""Data Type and Value classes"""

import array
import enum
from collections.abc import Iterator, Sequence
from typing import Any, ClassVar, TypeVar, overload

from typing_extensions import Buffer

_T = TypeVar("_T")

# What a field of a Value can be given: the overloads of Value.__setattr__
# and Value.__setitem__ pick the conversion by the Python type.
_ArrayLike = Buffer | Sequence[int] | Sequence[float] | Sequence[str]

class NoFieldError(KeyError): ...
class NoConvertError(TypeError): ...
class FieldLookupError(LookupError): ...

class TypeCodeEnum(enum.IntEnum):
    Bool = 0
    UInt8 = 36
    UInt8A = 44
    UInt16 = 37
    UInt16A = 45
    UInt32 = 38
    UInt32A = 46
    UInt64 = 39
    UInt64A = 47
    Int8 = 32
    Int8A = 40
    Int16 = 33
    Int16A = 41
    Int32 = 34
    Int32A = 42
    Int64 = 35
    Int64A = 43
    Float32 = 66
    Float32A = 74
    Float64 = 67
    Float64A = 75
    String = 96
    StringA = 104
    Struct = 128
    Null = 255

class StoreTypeEnum(enum.IntEnum):
    Null = 0
    Bool = 1
    UInteger = 2
    Integer = 3
    Real = 4
    String = 5
    Compound = 6
    Array = 7

class Member:
    @overload
    def __init__(self, code: TypeCodeEnum, name: str, /) -> None: ...
    @overload
    def __init__(self, code: TypeCodeEnum, name: str, children: Sequence[Member], /) -> None: ...

class TypeCode:
    def __init__(self, code: TypeCodeEnum, /) -> None: ...
    @property
    def code(self) -> TypeCodeEnum: ...
    def name(self) -> str: ...
    def is_unsigned(self) -> bool: ...
    def is_array(self) -> bool: ...

class TypeDef:
    @overload
    def __init__(self, code: TypeCodeEnum, /) -> None: ...
    @overload
    def __init__(self, code: TypeCodeEnum, members: Sequence[Member], /) -> None: ...
    def create(self) -> Value: ...
    def __repr__(self) -> str: ...

class Value:
    """Generic data container"""

    # Comparison is defined, hashing is not: values cannot be dict keys.
    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __init__(self, other: Value, /) -> None: ...
    def type(self) -> TypeCode: ...
    def storageType(self) -> StoreTypeEnum: ...
    def id(self) -> str: ...
    def cloneEmpty(self) -> Value:
        """Return empty-initialised Value with same TypeDef"""

    def equalInst(self, other: Value, /) -> bool:
        """Test for instance equality (ie: this==this)"""

    def equalType(self, other: Value, /) -> bool:
        """Test for type and field name equality"""

    # Only another Value is accepted (anything else raises TypeError); the
    # parameter is `object` because a checker requires that of __eq__.
    def __eq__(self, other: object, /) -> bool:
        """Test for value equality (dictionary representation is equal)"""

    def __ne__(self, other: object, /) -> bool:
        """Test for value inequality (dictionary representation is not equal)"""

    def __iter__(self) -> Iterator[Value]:
        """Iterate through outer-most fields in Value"""

    def __getattr__(self, name: str, /) -> Value:
        """Lookup and return field in Value (no casting)"""

    def __getitem__(self, name: str, /) -> Value:
        """Lookup and return field in Value (no casting)"""

    @overload
    def assign(self, other: Value, /) -> Value:
        """Assign new Value to Value (no casting)"""

    @overload
    def assign(self, fields: dict[str, Any], /) -> None:
        """Iterate through python dictionary and cast values to Value fields"""

    # Attribute assignment converts by the Python type of the value: an int,
    # a float, a str, a buffer or sequence (an array field), or a dict (a
    # sub-structure).  One signature rather than the five overloads, so that
    # checkers apply it to `value.field = x`; it returns None for them (the
    # field it assigned, at run time).
    def __setattr__(self, name: str, value: int | float | str | bytes | _ArrayLike | dict[str, Any], /) -> None:
        """Lookup field in Value and cast python int to Value
        Lookup field in Value and cast python float to Value
        Lookup field in Value and cast python string to Value
        Lookup field in Value and cast python list or array to Value
        Lookup field in Value and cast python dictionary to Value"""

    @overload
    def __setitem__(self, name: str, value: int, /) -> Value:
        """Lookup field in Value and cast python int to Value"""

    @overload
    def __setitem__(self, name: str, value: float, /) -> Value:
        """Lookup field in Value and cast python float to Value"""

    @overload
    def __setitem__(self, name: str, value: str | bytes, /) -> Value:
        """Lookup field in Value and cast python string to Value"""

    @overload
    def __setitem__(self, name: str, value: _ArrayLike, /) -> Value:
        """Lookup field in Value and cast python list or array to Value"""

    @overload
    def __setitem__(self, name: str, value: dict[str, Any], /) -> None:
        """Lookup field in Value and cast python dictionary to Value"""

    @overload
    def get(self, name: str) -> Value | None:
        """Lookup field from Value and cast to python value if found, otherwise return python None"""

    @overload
    def get(self, name: str, def_value: _T) -> Value | _T:
        """Lookup field from Value and cast to python value if found, otherwise return python None"""

    def as_bool(self) -> bool:
        """Returns a python bool representation of Value"""

    def __bool__(self) -> bool:
        """Cast Value to python bool"""

    def as_int(self) -> int:
        """Returns a python int representation of Value"""

    def __int__(self) -> int:
        """Cast Value to python int"""

    def as_list(self) -> list[Any]:
        """Returns a python list representation of Value"""

    def as_py(self) -> Any:
        """Returns the equivalent python type representation of Value"""

    def as_dict(self) -> dict[str, Any]:
        """Returns a python dictionary representation of Value"""

    def as_array(self) -> array.array[Any] | list[str]:
        """Returns a python array.array() representation of Value"""

    def as_view(self) -> memoryview:
        """Returns a python memoryview into the Value data"""

    def as_int_list(self) -> list[int]:
        """Returns a python list[int] representation of Value"""

    def as_float_list(self) -> list[float]:
        """Returns a python list[float] representation of Value"""

    def as_string_list(self) -> list[str]:
        """Returns a python list[str] representation of Value"""

    def as_float(self) -> float:
        """Returns a python float representation of Value"""

    def __float__(self) -> float:
        """Cast Value to python float"""

    def as_string(self) -> str:
        """Returns a python string representation of Value"""

    def __str__(self) -> str:
        """Cast Value to python string"""

    def __repr__(self) -> str:
        """Returns a string representation of Value"""

    # Additions to the core API: the change marks of a Value.

    def changed_fields(self) -> list[str]:
        """Names of the fields marked as changed (e.g. by the update this Value came with), in field order, as value[name] takes them. A structure marked as a whole is named once, without its fields; for a Value marked as a whole, every field is named."""

    def is_changed(self, field: str = "") -> bool:
        """Whether the field (a name such as "alarm.severity", or this Value when omitted) changed: it is marked, lies in a marked structure, or has a marked field inside it"""

    def mark_changed(self, field: str = "", changed: bool = True) -> None:
        """Marks the field (this Value when omitted) as changed, so that a put sends it; with changed=False removes the marks of the field and of every field inside it"""

    def clear_changed(self) -> None:
        """Removes every change mark of this Value (a put of it then sends nothing until fields are assigned)"""
