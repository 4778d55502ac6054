"""Timestamps and alarms of normative-type values: the enumerations with the
EPICS names, TimeStamp and Alarm, and reading and filling the standard
timeStamp and alarm structures."""
import datetime
import math
import time

import pytest

from kelvane.data import Member, NoFieldError, TypeCodeEnum as T, TypeDef
from kelvane.nt import (Alarm, AlarmSeverityEnum, AlarmStatusEnum, NTEnum, NTScalar, TimeStamp, get_alarm,
                        get_timestamp, set_alarm, set_timestamp)

UTC = datetime.timezone.utc


def test_the_enumerations_carry_the_epics_names_and_codes():
    assert [(m.name, int(m)) for m in AlarmSeverityEnum] == [
        ("NO_ALARM", 0), ("MINOR", 1), ("MAJOR", 2), ("INVALID", 3)]
    assert [(m.name, int(m)) for m in AlarmStatusEnum] == [
        ("NONE", 0), ("DEVICE", 1), ("DRIVER", 2), ("RECORD", 3), ("DB", 4), ("CONF", 5),
        ("UNDEFINED", 6), ("CLIENT", 7)]


# ---------------------------------------------------------------------------
# TimeStamp


@pytest.mark.parametrize("args, seconds, nanoseconds", [
    ((5,), 5, 0),
    ((5, 999_999_999), 5, 999_999_999),
    ((5, 1_500_000_000), 6, 500_000_000),
    ((5, -1), 4, 999_999_999),
    ((-1, 0), -1, 0),
])
def test_a_timestamp_keeps_its_nanoseconds_within_the_second(args, seconds, nanoseconds):
    ts = TimeStamp(*args)
    assert (ts.seconds, ts.nanoseconds, ts.user_tag) == (seconds, nanoseconds, 0)


@pytest.mark.parametrize("when, seconds, nanoseconds", [
    (datetime.datetime(2024, 3, 1, 12, 0, 0, 250000, tzinfo=UTC), 1709294400, 250_000_000),
    (datetime.datetime(2024, 3, 1, 13, 0, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
     1709294400, 0),
    (datetime.datetime(1970, 1, 1, tzinfo=UTC), 0, 0),
    (datetime.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC), -1, 500_000_000),
])
def test_from_datetime_is_exact(when, seconds, nanoseconds):
    ts = TimeStamp.from_datetime(when)
    assert (ts.seconds, ts.nanoseconds) == (seconds, nanoseconds)
    assert ts.as_datetime() == when


def test_a_naive_datetime_is_local_time_as_datetime_timestamp_takes_it():
    naive = datetime.datetime(2024, 3, 1, 12, 0, 0, 125000)
    ts = TimeStamp.from_datetime(naive)
    assert ts.seconds + ts.nanoseconds / 1e9 == naive.timestamp()


def test_as_datetime_is_utc_to_the_microsecond_and_the_nanoseconds_stay():
    ts = TimeStamp(1709294400, 123_456_789)
    when = ts.as_datetime()
    assert when == datetime.datetime(2024, 3, 1, 12, 0, 0, 123456, tzinfo=UTC)
    assert when.tzinfo is not None and when.utcoffset() == datetime.timedelta(0)
    assert ts.nanoseconds == 123_456_789


@pytest.mark.parametrize("seconds, expected", [
    (0.0, (0, 0)),
    (1.5, (1, 500_000_000)),
    (-0.25, (-1, 750_000_000)),
    (1709294400.125, (1709294400, 125_000_000)),
])
def test_from_float(seconds, expected):
    ts = TimeStamp.from_float(seconds)
    assert (ts.seconds, ts.nanoseconds) == expected
    assert float(ts) == ts.as_float() == seconds


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_from_float_refuses_what_is_no_time(bad):
    with pytest.raises(ValueError):
        TimeStamp.from_float(bad)


def test_now_is_now():
    before = time.time()
    now = TimeStamp.now()
    after = time.time()
    assert before - 0.001 <= now.as_float() <= after + 0.001


def test_timestamps_compare_by_time_and_hash_with_their_tag():
    early, late = TimeStamp(10, 5), TimeStamp(10, 6)
    assert early < late <= late and late > early >= early
    assert TimeStamp(10, 5) == early != TimeStamp(10, 5, 1)
    assert len({early, TimeStamp(10, 5), late}) == 2
    assert repr(TimeStamp(10, 5, 7)) == "TimeStamp(10, 5, user_tag=7)"


# ---------------------------------------------------------------------------
# Filling and reading a value


def scalar():
    return NTScalar(T.Float64).create()


TS_FIELDS = ["timeStamp.secondsPastEpoch", "timeStamp.nanoseconds"]


@pytest.mark.parametrize("when, expected, changed", [
    (1709294400, TimeStamp(1709294400), TS_FIELDS),
    (1709294400.5, TimeStamp(1709294400, 500_000_000), TS_FIELDS),
    (datetime.datetime(2024, 3, 1, 12, 0, 0, 1, tzinfo=UTC), TimeStamp(1709294400, 1000), TS_FIELDS),
    (TimeStamp(1709294400, 123_456_789, 42), TimeStamp(1709294400, 123_456_789, 42),
     TS_FIELDS + ["timeStamp.userTag"]),
])
def test_set_timestamp_then_get_timestamp(when, expected, changed):
    v = scalar()
    set_timestamp(v, when)
    assert get_timestamp(v) == expected
    assert v.changed_fields() == changed


def test_set_timestamp_without_a_time_is_now():
    v = scalar()
    before = time.time()
    set_timestamp(v)
    assert before - 0.001 <= get_timestamp(v).as_float() <= time.time() + 0.001


def test_the_structure_itself_works_as_well():
    v = scalar()
    set_timestamp(v.timeStamp, TimeStamp(7, 8))
    set_alarm(v.alarm, AlarmSeverityEnum.MAJOR)
    assert get_timestamp(v.timeStamp) == get_timestamp(v) == TimeStamp(7, 8)
    assert get_alarm(v.alarm) == get_alarm(v) == Alarm(AlarmSeverityEnum.MAJOR)


@pytest.mark.parametrize("args, expected", [
    ((AlarmSeverityEnum.MINOR,), Alarm(AlarmSeverityEnum.MINOR, AlarmStatusEnum.NONE, "")),
    ((AlarmSeverityEnum.MAJOR, AlarmStatusEnum.DEVICE, "over range"),
     Alarm(AlarmSeverityEnum.MAJOR, AlarmStatusEnum.DEVICE, "over range")),
    ((Alarm(AlarmSeverityEnum.INVALID, AlarmStatusEnum.UNDEFINED, "no data"),),
     Alarm(AlarmSeverityEnum.INVALID, AlarmStatusEnum.UNDEFINED, "no data")),
    ((2, 3, "plain ints"), Alarm(AlarmSeverityEnum.MAJOR, AlarmStatusEnum.RECORD, "plain ints")),
])
def test_set_alarm_then_get_alarm(args, expected):
    v = scalar()
    set_alarm(v, *args)
    got = get_alarm(v)
    assert got == expected
    assert type(got.severity) is AlarmSeverityEnum and type(got.status) is AlarmStatusEnum
    assert v.changed_fields() == ["alarm.severity", "alarm.status", "alarm.message"]


def test_codes_without_a_name_read_as_plain_ints():
    v = scalar()
    set_alarm(v, 9, 42, "from elsewhere")
    got = get_alarm(v)
    assert (got.severity, got.status) == (9, 42)
    assert type(got.severity) is int and type(got.status) is int
    assert repr(got) == "Alarm(9, 42, 'from elsewhere')"


def test_a_new_value_reads_as_no_alarm_at_the_epoch():
    v = NTEnum().create()
    assert get_alarm(v) == Alarm() == Alarm(AlarmSeverityEnum.NO_ALARM, AlarmStatusEnum.NONE, "")
    assert get_timestamp(v) == TimeStamp(0)
    assert get_timestamp(v).as_datetime() == datetime.datetime(1970, 1, 1, tzinfo=UTC)


@pytest.mark.parametrize("call", [get_timestamp, get_alarm, set_timestamp,
                                  lambda v: set_alarm(v, AlarmSeverityEnum.MINOR)])
def test_a_value_without_the_structure_raises(call):
    plain = TypeDef(T.Struct, [Member(T.Int32, "x")]).create()
    with pytest.raises(NoFieldError):
        call(plain)
    with pytest.raises(NoFieldError):
        call(scalar().value)


@pytest.mark.parametrize("when", ["2024-03-01", [1, 2], object()])
def test_set_timestamp_refuses_what_is_no_time(when):
    with pytest.raises(TypeError, match="A timestamp is None"):
        set_timestamp(scalar(), when)
