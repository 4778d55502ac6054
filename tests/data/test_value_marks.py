"""Which fields of a Value changed: PVXS's change marks as changed_fields()
and is_changed() read them and mark_changed() and clear_changed() set
them."""
import pytest

from kelvane.data import FieldLookupError, NoFieldError, TypeCodeEnum as T, Value
from kelvane.nt import NTScalar

ALL_TOP = ["value", "alarm", "timeStamp"]


def fresh():
    return NTScalar(T.Float64).create()


def assign(**fields):
    return lambda v: v.assign(fields)


def mark(field="", changed=True):
    return lambda v: v.mark_changed(field, changed)


@pytest.mark.parametrize("steps, changed", [
    ([], []),
    ([assign(value=1.0)], ["value"]),
    ([assign(alarm={"severity": 1})], ["alarm.severity"]),
    # field order, whatever the order of assignment
    ([assign(timeStamp={"nanoseconds": 5}), assign(value=2.0)], ["value", "timeStamp.nanoseconds"]),
    # a structure marked as a whole is named once
    ([assign(alarm={"severity": 1}), mark("alarm")], ["alarm"]),
    # the whole value marked: every top-level field
    ([mark()], ALL_TOP),
    ([assign(value=1.0, alarm={"status": 2}), lambda v: v.clear_changed()], []),
    ([assign(value=1.0, alarm={"status": 2}), mark("value", changed=False)], ["alarm.status"]),
    ([assign(alarm={"severity": 1, "message": "m"}), mark("alarm", changed=False)], []),
])
def test_changed_fields_follow_the_marks(steps, changed):
    v = fresh()
    for step in steps:
        step(v)
    assert v.changed_fields() == changed


@pytest.mark.parametrize("steps, field, expected", [
    ([], "", False),
    ([], "value", False),
    ([assign(value=1.0)], "value", True),
    ([assign(value=1.0)], "", True),  # a field inside changed
    ([assign(alarm={"severity": 1})], "alarm", True),  # a field inside
    ([assign(alarm={"severity": 1})], "alarm.status", False),
    ([mark("alarm")], "alarm.status", True),  # inside a marked structure
    ([mark()], "timeStamp.userTag", True),
])
def test_is_changed(steps, field, expected):
    v = fresh()
    for step in steps:
        step(v)
    assert v.is_changed(field) is expected


def test_a_field_value_sees_the_marks_of_its_top():
    v = fresh()
    v.alarm.severity = 2
    alarm = v.alarm
    assert alarm.changed_fields() == ["severity"]  # names as alarm[name] takes them
    assert alarm.is_changed() and alarm.is_changed("severity") and not alarm.is_changed("status")
    v.mark_changed()
    assert alarm.is_changed("status")  # inside the marked top
    assert alarm.changed_fields() == ["severity", "status", "message"]


def test_marks_are_shared_by_every_handle_on_the_storage():
    v = fresh()
    Value(v).value = 3.0
    assert v.changed_fields() == ["value"]
    assert v.cloneEmpty().changed_fields() == []


@pytest.mark.parametrize("method, args", [
    ("is_changed", ("nosuch",)),
    ("mark_changed", ("nosuch",)),
    ("is_changed", ("alarm.nosuch",)),
])
def test_a_name_that_is_no_field_raises(method, args):
    with pytest.raises((NoFieldError, FieldLookupError)):
        getattr(fresh(), method)(*args)


def test_a_scalar_field_has_no_fields_but_can_change():
    scalar = fresh().value
    assert scalar.changed_fields() == []
    scalar.mark_changed()
    assert scalar.is_changed()
