"""Normative Type definitions"""

from collections.abc import Sequence
from typing import Any

from .data import Member, TypeCodeEnum, TypeDef, Value

class NTScalar:
    """EPICS V4 Normative Type that describes a single scalar value"""

    def __init__(self, code: TypeCodeEnum, /) -> None:
        """Initialise with TypeCodeEnum"""

    def build(self) -> TypeDef:
        """Turn TypeCode into TypeDef"""

    def create(self) -> Value:
        """Turn TypeCode into empty Value"""

    @staticmethod
    def with_metadata(
        code: TypeCodeEnum,
        *,
        display: bool = False,
        control: bool = False,
        valueAlarm: bool = False,
        form: bool = False,
    ) -> NTScalar:
        """An NTScalar (or, for an array code, NTScalarArray) with the optional parts asked for: `display` (limitLow, limitHigh, description, units; for a string value only description and units), `control` (limitLow, limitHigh, minStep), `valueAlarm` (alarm and warning limits, their severities, hysteresis) and `form` (display.precision and display.form; needs `display`). Numeric limits have the value's type"""

    @property
    def code(self) -> TypeCodeEnum:
        """The value's type code"""

    @property
    def display(self) -> bool:
        """Whether the type has a display part"""

    @property
    def control(self) -> bool:
        """Whether the type has a control part"""

    @property
    def valueAlarm(self) -> bool:
        """Whether the type has a valueAlarm part"""

    @property
    def form(self) -> bool:
        """Whether the display part has precision and form"""

class NTEnum:
    """EPICS V4 Normative Type that describes an enumeration"""

    def __init__(self) -> None:
        """Default contructor"""

    def build(self) -> TypeDef:
        """Turn TypeCode into TypeDef"""

    def create(self) -> Value:
        """Turn TypeCode into empty Value"""

class NTTable:
    """EPICS V4 Normative Type that describes a table: named columns of scalar types, each held as an array in `value`, with display labels"""

    def __init__(self) -> None:
        """A table with no columns yet"""

    def add_column(self, code: TypeCodeEnum, name: str, label: str | None = None) -> NTTable:
        """Add a column of the scalar type `code` (held as an array of it) as value.<name>, labelled `label` (default: the name); returns this NTTable"""

    def build(self) -> TypeDef:
        """Turn the columns into TypeDef"""

    def create(self) -> Value:
        """An empty Value of this type, with `labels` filled"""

class NTNDArray:
    """EPICS V4 Normative Type that describes an N-dimensional array (an image): `value` is a union of arrays of each element type, with `codec`, `dimension`, sizes, timestamps and attributes"""

    def __init__(self) -> None:
        """The NTNDArray type"""

    def build(self) -> TypeDef:
        """Turn NTNDArray into TypeDef"""

    def create(self) -> Value:
        """An empty Value of this type"""

def set_dimension(value: Value, sizes: Sequence[int]) -> None:
    """Fill the `dimension` of an NTNDArray value from a list of sizes, fastest varying first (an image of width w and height h is [w, h]): each whole and unbinned"""

def get_dimension(value: Value) -> list[int]:
    """The sizes of the `dimension` of an NTNDArray value, fastest varying first"""

class NTURI:
    """EPICS V4 Normative Type of an RPC request: scheme, authority, path and `query`, a structure of the arguments"""

    def __init__(self, query: Sequence[Member]) -> None:
        """An NTURI whose query has the members `query` (a list of Member)"""

    def build(self) -> TypeDef:
        """Turn NTURI into TypeDef"""

    def create(self) -> Value:
        """An empty Value of this type"""

    def call(self, **kwargs: Any) -> Value:
        """A Value of this type with the query members named by the keyword arguments set to their values (converted as Value.assign converts a dictionary); the others keep their defaults"""
