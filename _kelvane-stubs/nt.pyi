"""Normative Type definitions"""

import datetime
import enum
from collections.abc import Sequence
from typing import Any, final, overload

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

# Additions to the core API: timestamps and alarms.

class AlarmSeverityEnum(enum.IntEnum):
    """EPICS alarm severities"""

    NO_ALARM = 0
    MINOR = 1
    MAJOR = 2
    INVALID = 3

class AlarmStatusEnum(enum.IntEnum):
    """EPICS alarm status: where an alarm comes from"""

    NONE = 0
    DEVICE = 1
    DRIVER = 2
    RECORD = 3
    DB = 4
    CONF = 5
    UNDEFINED = 6
    CLIENT = 7

@final
class TimeStamp:
    """A pvAccess timestamp: seconds since 1970-01-01 UTC (the POSIX epoch), nanoseconds and a user tag. Read one with get_timestamp(), fill one with set_timestamp()."""

    def __init__(self, seconds: int, nanoseconds: int = 0, user_tag: int = 0) -> None:
        """From POSIX seconds and nanoseconds (carried into the seconds when outside 0 to 10**9 - 1)"""

    @staticmethod
    def now() -> TimeStamp:
        """The current time"""

    @staticmethod
    def from_datetime(when: datetime.datetime) -> TimeStamp:
        """From a datetime; a naive one is local time, as datetime.timestamp() takes it"""

    @staticmethod
    def from_float(seconds: float) -> TimeStamp:
        """From POSIX seconds as a float (to the nearest nanosecond the float holds)"""

    @property
    def seconds(self) -> int:
        """Seconds since 1970-01-01 UTC (secondsPastEpoch)"""

    @property
    def nanoseconds(self) -> int:
        """Nanoseconds within the second"""

    @property
    def user_tag(self) -> int:
        """The user tag (userTag)"""

    def as_datetime(self) -> datetime.datetime:
        """An aware datetime in UTC (microseconds: the nanoseconds below them are dropped)"""

    def as_float(self) -> float:
        """POSIX seconds as a float (about a microsecond's precision today)"""

    def __float__(self) -> float: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __lt__(self, other: TimeStamp, /) -> bool: ...
    def __le__(self, other: TimeStamp, /) -> bool: ...
    def __gt__(self, other: TimeStamp, /) -> bool: ...
    def __ge__(self, other: TimeStamp, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __repr__(self) -> str: ...

@final
class Alarm:
    """A pvAccess alarm: severity, status and message. Read one with get_alarm(), fill one with set_alarm()."""

    def __init__(self, severity: int = AlarmSeverityEnum.NO_ALARM, status: int = AlarmStatusEnum.NONE,
                 message: str = "") -> None:
        """From a severity, a status and a message"""

    @property
    def severity(self) -> AlarmSeverityEnum | int:
        """An AlarmSeverityEnum member (a plain int for a code it does not define)"""

    @property
    def status(self) -> AlarmStatusEnum | int:
        """An AlarmStatusEnum member (a plain int for a code it does not define)"""

    @property
    def message(self) -> str:
        """The alarm message"""

    def __eq__(self, other: object, /) -> bool: ...
    def __repr__(self) -> str: ...

def get_timestamp(value: Value) -> TimeStamp:
    """The TimeStamp of a value with a standard timeStamp structure (or of that structure itself)"""

def set_timestamp(value: Value, when: TimeStamp | datetime.datetime | float | None = None) -> None:
    """Sets the timeStamp of a value (or that structure itself), marking it changed: `when` is None for now, a TimeStamp (user tag included), a datetime (a naive one is local time) or POSIX seconds (int or float)"""

def get_alarm(value: Value) -> Alarm:
    """The Alarm of a value with a standard alarm structure (or of that structure itself)"""

@overload
def set_alarm(value: Value, alarm: Alarm) -> None:
    """Sets the alarm of a value (or that structure itself) from an Alarm, marking it changed"""

@overload
def set_alarm(value: Value, severity: int, status: int = AlarmStatusEnum.NONE, message: str = "") -> None:
    """Sets the alarm of a value (or that structure itself) from a severity, a status and a message, marking it changed"""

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
