"""Type codes, storage classes, member and type definitions, and the data
exceptions into which PVXS errors are translated."""
import enum

import pytest

from _kelvane import data, nt
from _kelvane.data import (FieldLookupError, Member, NoConvertError, NoFieldError,
                           StoreTypeEnum, TypeCode, TypeCodeEnum, TypeDef, Value)

TYPE_CODES = [
    ("Bool", 0x00), ("UInt8", 0x24), ("UInt8A", 0x2C), ("UInt16", 0x25), ("UInt16A", 0x2D),
    ("UInt32", 0x26), ("UInt32A", 0x2E), ("UInt64", 0x27), ("UInt64A", 0x2F),
    ("Int8", 0x20), ("Int8A", 0x28), ("Int16", 0x21), ("Int16A", 0x29),
    ("Int32", 0x22), ("Int32A", 0x2A), ("Int64", 0x23), ("Int64A", 0x2B),
    ("Float32", 0x42), ("Float32A", 0x4A), ("Float64", 0x43), ("Float64A", 0x4B),
    ("String", 0x60), ("StringA", 0x68), ("Struct", 0x80), ("Null", 0xFF),
]
STORE_TYPES = ["Null", "Bool", "UInteger", "Integer", "Real", "String", "Compound", "Array"]


def test_submodule_names_in_registration_order():
    names = [n for n in vars(data) if not n.startswith("_")]
    assert names == ["NoFieldError", "NoConvertError", "FieldLookupError", "TypeCodeEnum",
                     "StoreTypeEnum", "Member", "TypeCode", "TypeDef", "Value"]


@pytest.mark.parametrize("cls, members", [
    (TypeCodeEnum, TYPE_CODES),
    (StoreTypeEnum, [(name, i) for i, name in enumerate(STORE_TYPES)]),
])
def test_enumerations(cls, members):
    assert issubclass(cls, enum.IntEnum)
    assert [(m.name, m.value) for m in cls] == members


@pytest.mark.parametrize("value", [129, 0x08, 0x88, 256, -1])
def test_type_code_enum_refuses_codes_it_does_not_list(value):
    with pytest.raises(ValueError):
        TypeCodeEnum(value)


@pytest.mark.parametrize("code, name, is_array, is_unsigned", [
    (TypeCodeEnum.UInt32A, "uint32_t[]", True, True),
    (TypeCodeEnum.StringA, "string[]", True, False),
    (TypeCodeEnum.Int8, "int8_t", False, False),
    (TypeCodeEnum.UInt16, "uint16_t", False, True),
    (TypeCodeEnum.Float64, "double", False, False),
    (TypeCodeEnum.Struct, "struct", False, False),
    # 0xFF has both bit 2 and bit 3 set
    (TypeCodeEnum.Null, "null", True, True),
])
def test_type_code(code, name, is_array, is_unsigned):
    tc = TypeCode(code)
    assert tc.code is code
    assert tc.name() == name
    assert tc.is_array() is is_array
    assert tc.is_unsigned() is is_unsigned


def test_type_code_code_is_read_only():
    tc = TypeCode(TypeCodeEnum.Int32)
    with pytest.raises(AttributeError):
        tc.code = TypeCodeEnum.Int64


@pytest.mark.parametrize("make", [
    lambda: TypeCode(36),
    lambda: TypeDef(128),
    lambda: TypeDef(128, []),
    lambda: Member(36, "x"),
    lambda: Member(TypeCodeEnum.Struct, "s", [36]),
    lambda: Member(TypeCodeEnum.Struct, "s", "abc"),
    lambda: nt.NTScalar(96),
    lambda: nt.NTScalar(),
], ids=["TypeCode", "TypeDef", "TypeDef-members", "Member", "Member-children",
        "Member-str-children", "NTScalar", "NTScalar-no-argument"])
def test_plain_int_or_wrong_argument_matches_no_overload(make):
    with pytest.raises(TypeError, match="incompatible"):
        make()


def test_empty_struct_definitions_agree():
    assert repr(TypeDef(TypeCodeEnum.Struct)) == repr(TypeDef(TypeCodeEnum.Struct, []))


@pytest.fixture
def nested_def():
    return TypeDef(TypeCodeEnum.Struct, [
        Member(TypeCodeEnum.Int32, "a"),
        Member(TypeCodeEnum.Struct, "b", [Member(TypeCodeEnum.Float64, "c")]),
        Member(TypeCodeEnum.StringA, "d"),
    ])


def test_type_def_repr_is_pvxs_text(nested_def):
    assert repr(nested_def) == (
        "struct {\n"
        "    int32_t a\n"
        "    struct {\n"
        "        double c\n"
        "    } b\n"
        "    string[] d\n"
        "}\n")


def test_type_def_create_gives_new_empty_values(nested_def):
    first, second = nested_def.create(), nested_def.create()
    assert type(first) is Value
    assert list(first.as_dict()) == ["a", "b", "d"]
    assert first.as_dict() == {"a": 0, "b": {"c": 0.0}, "d": []}
    assert not first.equalInst(second) and first.equalType(second)


def test_members_are_copied_in_sequence_order():
    children = (Member(TypeCodeEnum.Int8, "z"), Member(TypeCodeEnum.Int16, "y"))
    v = TypeDef(TypeCodeEnum.Struct, children).create()
    assert list(v.as_dict()) == ["z", "y"]
    assert [f.type().code for f in v] == [TypeCodeEnum.Int8, TypeCodeEnum.Int16]


def test_scalar_type_def():
    v = TypeDef(TypeCodeEnum.Float64).create()
    assert v.type().code == TypeCodeEnum.Float64
    assert v.as_dict() == {}


@pytest.mark.parametrize("make, message", [
    (lambda: Member(TypeCodeEnum.Float64, "bad name"), 'invalid field name "bad name"'),
    (lambda: Member(TypeCodeEnum.Float64, "x", [Member(TypeCodeEnum.Int32, "y")]),
     "Only (array of) Struct or Union may have members"),
    (lambda: TypeDef(TypeCodeEnum.Float64, [Member(TypeCodeEnum.Int32, "y")]),
     "Only (array of) Struct or Union may have members"),
])
def test_pvxs_validation_errors(make, message):
    with pytest.raises(RuntimeError) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize("cls, base", [
    (NoFieldError, KeyError), (NoConvertError, TypeError), (FieldLookupError, LookupError),
])
def test_exception_classes(cls, base):
    assert issubclass(cls, base)
    assert cls.__module__ == "_kelvane.data"
    assert cls.__name__ in vars(data)


@pytest.fixture
def scalar():
    return nt.NTScalar(TypeCodeEnum.Float64).create()


@pytest.mark.parametrize("action, cls, base, message", [
    (lambda v: v["nosuch"], FieldLookupError, LookupError, "no such member field 'nosuch'"),
    (lambda v: v.__setattr__("nosuch", 1), NoFieldError, KeyError, "'No such field'"),
    (lambda v: v.__setattr__("value", "abc"), NoConvertError, TypeError,
     'Invalid input : "abc" : stod'),
    (lambda v: v.as_string(), NoConvertError, TypeError, "Can't extract struct as String"),
])
def test_pvxs_errors_translated(scalar, action, cls, base, message):
    with pytest.raises(base) as info:
        action(scalar)
    assert type(info.value) is cls
    assert str(info.value) == message


@pytest.mark.parametrize("make, name", [
    (lambda: TypeDef(TypeCodeEnum.Struct, [Member(TypeCodeEnum.Int32, "a"),
                                           Member(TypeCodeEnum.Int32, "a")]), "a"),
    (lambda: TypeDef(TypeCodeEnum.Struct, [Member(TypeCodeEnum.Int32, "a"),
                                           Member(TypeCodeEnum.Float64, "b"),
                                           Member(TypeCodeEnum.StringA, "b")]), "b"),
    (lambda: TypeDef(TypeCodeEnum.Struct, [Member(TypeCodeEnum.Struct, "s", []),
                                           Member(TypeCodeEnum.Int8, "s")]), "s"),
    (lambda: Member(TypeCodeEnum.Struct, "outer", [Member(TypeCodeEnum.Int32, "x"),
                                                   Member(TypeCodeEnum.Int32, "x")]), "x"),
], ids=["same-type", "different-types", "struct-and-scalar", "nested-member"])
def test_duplicate_member_names_refused(make, name):
    """PVXS builds a broken definition from them (an IndexError from inside
    the library once a value is made)."""
    with pytest.raises(ValueError, match=f"^duplicate member name '{name}'$"):
        make()


def test_same_name_at_different_levels_is_fine():
    td = TypeDef(TypeCodeEnum.Struct, [
        Member(TypeCodeEnum.Struct, "a", [Member(TypeCodeEnum.Int32, "a")]),
        Member(TypeCodeEnum.Int32, "b"),
    ])
    assert td.create().as_dict() == {"a": {"a": 0}, "b": 0}


# what Python lets anyone build: instances whose __init__ never ran
@pytest.mark.parametrize("use", [
    lambda: TypeDef.__new__(TypeDef).create(),
    lambda: repr(TypeDef.__new__(TypeDef)),
    lambda: TypeCode.__new__(TypeCode).name(),
    lambda: TypeCode.__new__(TypeCode).is_array(),
    lambda: TypeCode.__new__(TypeCode).is_unsigned(),
    lambda: TypeCode.__new__(TypeCode).code,
    lambda: TypeDef(TypeCodeEnum.Struct, [Member.__new__(Member)]),
    lambda: Member(TypeCodeEnum.Struct, "s", [Member(TypeCodeEnum.Int8, "x"), Member.__new__(Member)]),
], ids=["create", "repr", "name", "is_array", "is_unsigned", "code", "typedef-member", "member-child"])
def test_bare_instances_refused(use):
    with pytest.raises(TypeError, match="__new__ without __init__"):
        use()
