"""The normative type builders NTScalar and NTEnum."""
import pytest

from _kelvane import nt
from _kelvane.data import TypeCodeEnum as T, TypeDef, Value
from _kelvane.nt import NTEnum, NTScalar


def test_submodule():
    assert nt.__doc__ == "Normative Type definitions"
    names = [n for n in vars(nt) if not n.startswith("_")]
    # The core builders come first, in registration order; the
    # timestamp and alarm helpers are registered after them.
    assert names[:2] == ["NTScalar", "NTEnum"]


@pytest.mark.parametrize("cls, doc, init_doc", [
    (NTScalar, "EPICS V4 Normative Type that describes a single scalar value",
     "Initialise with TypeCodeEnum"),
    (NTEnum, "EPICS V4 Normative Type that describes an enumeration", "Default contructor"),
])
def test_docstrings(cls, doc, init_doc):
    assert cls.__doc__ == doc
    assert init_doc in cls.__init__.__doc__
    assert "Turn TypeCode into TypeDef" in cls.build.__doc__
    assert "Turn TypeCode into empty Value" in cls.create.__doc__


@pytest.mark.parametrize("code, type_id, value_type", [
    (T.Float64, "epics:nt/NTScalar:1.0", T.Float64),
    (T.Int32, "epics:nt/NTScalar:1.0", T.Int32),
    (T.String, "epics:nt/NTScalar:1.0", T.String),
    (T.Float64A, "epics:nt/NTScalarArray:1.0", T.Float64A),
    (T.UInt8A, "epics:nt/NTScalarArray:1.0", T.UInt8A),
])
def test_scalar(code, type_id, value_type):
    builder = NTScalar(code)
    definition = builder.build()
    assert type(definition) is TypeDef
    assert repr(definition) == repr(builder.build())  # the same definition each time

    value = builder.create()
    assert type(value) is Value
    assert value.id() == type_id
    assert value.value.type().code == value_type
    assert list(value.as_dict())[:3] == ["value", "alarm", "timeStamp"]
    # no optional metadata
    for name in ("display", "control", "valueAlarm"):
        assert not hasattr(value, name)


def test_scalar_create_gives_independent_values():
    builder = NTScalar(T.Float64)
    first, second = builder.create(), builder.create()
    first.value = 1.5
    assert second.value.as_float() == 0.0
    assert not first.equalInst(second) and first.equalType(second)
    assert first.equalType(builder.build().create())


@pytest.mark.parametrize("code", [T.Struct, T.Null])
def test_scalar_refuses_non_primitive(code):
    builder = NTScalar(code)
    for call in (builder.build, builder.create):
        with pytest.raises(RuntimeError, match="NTScalar only permits"):
            call()


def test_enum():
    value = NTEnum().create()
    assert value.id() == "epics:nt/NTEnum:1.0"
    assert value.value.id() == "enum_t"
    assert value.value.as_dict() == {"index": 0, "choices": []}
    value.value = {"index": 1, "choices": ["zero", "one"]}
    assert value.value.as_py() == {"index": 1, "choices": ["zero", "one"]}
    assert NTEnum().create().value.index.as_int() == 0
    assert repr(NTEnum().build()) == repr(NTEnum().build())


@pytest.mark.parametrize("make", [lambda: NTEnum(1), lambda: NTScalar(T.Float64, 1)])
def test_constructor_arguments(make):
    with pytest.raises(TypeError):
        make()
