"""Python objects into fields: the five field assignment overloads, buffers
and sequences as arrays, and dictionary assignment with its errors."""
import array
import ctypes

import pytest

from _kelvane.data import (FieldLookupError, Member, NoConvertError, NoFieldError,
                           TypeCodeEnum as T, TypeDef, Value)
from _kelvane.nt import NTScalar

EXACT = 2**53 + 1  # survives as an integer, not as a double


class Index:
    def __index__(self):
        return EXACT


class IntOnly:
    """Accepted by int() but neither a float nor an index (like a numeric
    scalar of an array library)."""
    def __int__(self):
        return EXACT


class FloatOnly:
    def __float__(self):
        return 0.1


class NoLength:
    def __getitem__(self, i):
        return 1


class BadItem:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise ValueError("no element here")


class BadLength:
    def __len__(self):
        raise ArithmeticError("no length here")

    def __getitem__(self, i):
        return 1


def nt_value(code):
    return NTScalar(code).create()


def by_attribute(top, x):
    top.value = x


def by_item(top, x):
    top["value"] = x


def by_dict(top, x):
    top.assign({"value": x})


INCOMPATIBLE = "incompatible function arguments"

# field code, assigned object, as_py() of the field afterwards
STORED = [
    (T.Int64, True, 1),
    (T.String, True, "1"),
    (T.String, EXACT, str(EXACT)),                 # integer overload
    (T.Int64, -2**63, -2**63),
    (T.String, 2**70, str(2**70)),                 # beyond int64: still exact digits
    (T.Float64, 2**70, float(2**70)),
    (T.String, 2.5, "2.5"),
    (T.Float64, 2.5, 2.5),
    (T.Int32, 2.5, 2),                             # PVXS converts Real to int32
    (T.String, Index(), str(EXACT)),
    (T.String, IntOnly(), str(EXACT)),             # conversion pass, integer overload
    (T.String, FloatOnly(), "0.1"),                # conversion pass, float overload
    (T.String, "text", "text"),
    (T.String, "\u00fcn\u00ef", "\u00fcn\u00ef"),
    (T.Float64, "12", 12.0),                       # PVXS parses the text
    (T.String, b"abc", "abc"),                     # string overload, not an array
    (T.String, bytearray(b"xy"), "xy"),
    (T.Int32A, memoryview(b"abc"), [97, 98, 99]),  # buffer of unsigned bytes
    (T.Float64A, array.array("f", [1.5]), [1.5]),
    (T.Float64A, [], []),
    (T.Float64A, [2.5, 1], [2.5, 1.0]),
    (T.StringA, [EXACT], [str(EXACT)]),             # element 0 an int: int64 elements
    (T.StringA, [True, 2], ["1", "2"]),
    (T.StringA, [2.5, EXACT], ["2.5", str(EXACT)]),  # element 0 a float; ints stay exact
    (T.StringA, ["a", b"b"], ["a", "b"]),
    (T.Int32A, (1, 2), [1, 2]),
    (T.Int32A, range(3), [0, 1, 2]),
]

# field code, assigned object, exception, message pattern
REFUSED = [
    (T.Float64, 2**2000, OverflowError, "int too large to convert to float"),
    (T.Float64, None, TypeError, INCOMPATIBLE),
    (T.Float64, {1, 2}, TypeError, INCOMPATIBLE),
    (T.Float64, object(), TypeError, INCOMPATIBLE),
    (T.Float64A, [1, 2.5], TypeError, INCOMPATIBLE),
    (T.Float64A, [1, "a"], TypeError, INCOMPATIBLE),
    (T.Float64A, ["a", 1], TypeError, INCOMPATIBLE),
    (T.Float64A, [[1]], TypeError, INCOMPATIBLE),
    (T.Float64A, [None], TypeError, INCOMPATIBLE),
    (T.Float64A, memoryview(bytes(48)).cast("d", (2, 3)), TypeError, INCOMPATIBLE),
    (T.Float64A, memoryview(b"\x05").cast("B", ()), TypeError, INCOMPATIBLE),
    (T.Float64A, NoLength(), TypeError, "has no len"),
    (T.Float64A, BadLength(), ArithmeticError, "no length here"),
    (T.Float64A, BadItem(), ValueError, "no element here"),
    (T.Float64A, memoryview(bytes(4)).cast("?"), RuntimeError, r"^Conversion not yet implemented\.$"),
    (T.Float64A, memoryview(bytes(4)).cast("c"), RuntimeError, r"^Conversion not yet implemented\.$"),
    (T.Float64A, memoryview(bytes(4)).cast("e"), RuntimeError, r"^Conversion not yet implemented\.$"),
    (T.Float64A, (ctypes.c_int * 2)(), RuntimeError, r"^Conversion not yet implemented\.$"),
    (T.Float64, memoryview(bytes(4)).cast("?"), RuntimeError, r"^Conversion not yet implemented\.$"),
    (T.Float64, [1.0], NoConvertError, "Unable to assign double with Array"),
    (T.Int32A, b"abc", NoConvertError, r"Unable to assign int32_t\[\] with String"),
    (T.Float64, "abc", NoConvertError, 'Invalid input : "abc"'),
]


@pytest.mark.parametrize("assign", [by_attribute, by_item, by_dict])
@pytest.mark.parametrize("code, obj, expected", STORED)
def test_stored(assign, code, obj, expected):
    top = nt_value(code)
    assign(top, obj)
    result = top.value.as_py()
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("assign", [by_attribute, by_item])
@pytest.mark.parametrize("code, obj, exc, message", REFUSED)
def test_refused(assign, code, obj, exc, message):
    top = nt_value(code)
    before = repr(top)
    with pytest.raises(exc, match=message) as info:
        assign(top, obj)
    assert type(info.value) is exc
    assert repr(top) == before


def test_unicode_array_refused():
    with pytest.warns(DeprecationWarning):
        chars = array.array("u", "x")
    with pytest.raises(RuntimeError, match=r"^Conversion not yet implemented\.$"):
        nt_value(T.Float64A).value = chars


def test_results_of_overloads():
    """Overloads 1 to 4 return the Value itself; the dictionary one None."""
    top = TypeDef(T.Struct, [Member(T.Int32, "a"), Member(T.Int32A, "arr"),
                             Member(T.Struct, "s", [Member(T.Int8, "x")])]).create()
    for method in (top.__setattr__, top.__setitem__):
        for name, obj in (("a", 1), ("a", 1.0), ("a", "1"), ("arr", [1]), ("arr", memoryview(b"1"))):
            result = method(name, obj)
            assert type(result) is Value and result.equalInst(top)
        assert method("s", {"x": 2}) is None
    assert top.s.x.as_int() == 2


def test_field_paths_and_names():
    top = TypeDef(T.Struct, [Member(T.Struct, "s", [Member(T.Int8, "x")])]).create()
    top["s.x"] = 3
    assert top.s.x.as_int() == 3
    top.__setattr__(b"s.x", 4)  # a bytes name converts like a str
    assert top.s.x.as_int() == 4
    with pytest.raises(NoFieldError):
        top.nosuch = 1
    with pytest.raises(FieldLookupError):
        top.nosuch = {"x": 1}


# buffer type code (or memoryview format), elements, as seen in a Float64A field
BUFFER_FORMATS = [
    ("b", [-1, 5]), ("B", [255, 0]), ("h", [-2]), ("H", [65535]), ("i", [-3]),
    ("I", [2**32 - 1]), ("l", [-4]), ("L", [2**64 - 1]), ("q", [-5]), ("Q", [2**64 - 1]),
    ("f", [1.5]), ("d", [2.25]),
]


@pytest.mark.parametrize("typecode, elements", BUFFER_FORMATS)
def test_buffer_element_types(typecode, elements):
    """Signedness and size follow the buffer's format."""
    top = nt_value(T.Float64A)
    top.value = array.array(typecode, elements)
    assert top.value.as_list() == [float(e) for e in elements]


@pytest.mark.parametrize("fmt", ["n", "N"])
def test_size_t_formats(fmt):
    top = nt_value(T.Float64A)
    top.value = memoryview(array.array("q", [-7 if fmt == "n" else 7, 8])).cast("B").cast(fmt)
    assert top.value.as_list() == [-7.0 if fmt == "n" else 7.0, 8.0]


D10 = array.array("d", range(10))
H10 = array.array("h", range(10))
BYTES10 = bytes(range(10))

# field code, buffer, expected elements
STRIDED = [
    (T.Float64A, memoryview(D10), list(range(10))),
    (T.Float64A, memoryview(D10)[2:5], [2, 3, 4]),
    (T.Float64A, memoryview(D10)[::2], [0, 2, 4, 6, 8]),
    (T.Float64A, memoryview(D10)[::-1], list(range(9, -1, -1))),
    (T.Float64A, memoryview(D10)[::-3], [9, 6, 3, 0]),
    (T.Float64A, memoryview(D10)[7:2:-2], [7, 5, 3]),
    (T.Float64A, memoryview(D10)[9:0:-100], [9]),
    (T.Int32A, memoryview(H10)[1::4], [1, 5, 9]),
    (T.Int32A, memoryview(H10)[::-1][::3], [9, 6, 3, 0]),
    (T.UInt8A, memoryview(BYTES10)[::-1], list(range(9, -1, -1))),
    (T.UInt8A, memoryview(BYTES10)[-1::-2], [9, 7, 5, 3, 1]),
]


@pytest.mark.parametrize("code, buffer, expected", STRIDED)
def test_strided_buffers(code, buffer, expected):
    top = nt_value(code)
    top.value = buffer
    assert top.value.as_list() == expected


def test_empty_strided_buffer():
    top = nt_value(T.Float64A)
    top.value = memoryview(D10)[5:5:-1]
    assert top.value.as_list() == []


@pytest.mark.parametrize("source", [
    lambda: [1.0, 2.0], lambda: array.array("d", [1.0, 2.0]), lambda: bytearray(b"\x01\x02"),
])
def test_source_changed_afterwards(source):
    src = source()
    top = nt_value(T.Float64A)
    top.value = src if not isinstance(src, bytearray) else memoryview(src)
    src[0] = 9
    assert top.value.as_list() == [1.0, 2.0]


# -- dictionary assignment ----------------------------------------------------

@pytest.fixture
def top():
    return TypeDef(T.Struct, [
        Member(T.Int32, "a"),
        Member(T.Struct, "b", [Member(T.Float64, "c"),
                               Member(T.Struct, "e", [Member(T.Int8, "f")])]),
        Member(T.String, "d"),
        Member(T.Float64A, "arr"),
    ]).create()


def test_dict_assignment(top):
    assert top.assign({"a": 1, "b": {"c": 0.5, "e": {"f": -1}}, "d": "x", "arr": [1, 2]}) is None
    assert top.as_dict() == {"a": 1, "b": {"c": 0.5, "e": {"f": -1}}, "d": "x", "arr": [1.0, 2.0]}
    before = repr(top)
    top.assign({})
    top.b = {}
    assert repr(top) == before


def test_dict_assignment_stops_at_missing_field(top):
    with pytest.raises(NoFieldError) as info:
        top.assign({"a": 1, "nosuch": 2, "d": "x"})
    assert info.value.args == ("No such field 'nosuch'",)
    cause = info.value.__cause__
    assert type(cause) is NoFieldError and cause.args == ("No such field",)
    assert top.a.as_int() == 1  # entries before the failure stay assigned
    assert top.d.as_string() == ""  # entries after it are not attempted


def test_dict_assignment_conversion_message(top):
    with pytest.raises(NoConvertError) as info:
        top.assign({"a": "abc"})
    assert info.value.args == ("Unable to assign int32_t field 'a' with str 'abc'",)
    cause = info.value.__cause__
    assert type(cause) is NoConvertError and "abc" in str(cause)


def test_dict_assignment_message_keeps_text_that_is_not_utf8(top):
    """Lone surrogates (bytes that were not UTF-8) survive into the message."""
    with pytest.raises(NoConvertError) as info:
        top.assign({"a": "x\udcff"})
    assert info.value.args == ("Unable to assign int32_t field 'a' with str 'x\udcff'",)
    assert type(info.value.__cause__) is NoConvertError


def test_dict_assignment_conversion_message_uses_str_of_value(top):
    with pytest.raises(NoConvertError) as info:
        top.assign({"d": [1, 2]})
    assert info.value.args == ("Unable to assign string field 'd' with list '[1, 2]'",)


def test_nested_errors_name_outer_key(top):
    with pytest.raises(NoFieldError) as info:
        top.assign({"b": {"e": {"nosuch": 1}}})
    chain = []
    exc = info.value
    while exc is not None:
        chain.append((type(exc), exc.args))
        exc = exc.__cause__
    assert chain == [
        (NoFieldError, ("No such field 'b'",)),
        (NoFieldError, ("No such field 'e'",)),
        (NoFieldError, ("No such field 'nosuch'",)),
        (NoFieldError, ("No such field",)),
    ]

    with pytest.raises(NoConvertError) as info:
        top.assign({"b": {"c": "text"}})
    assert info.value.args == ("Unable to assign struct field 'b' with dict '{'c': 'text'}'",)
    assert info.value.__cause__.args == ("Unable to assign double field 'c' with str 'text'",)


@pytest.mark.parametrize("entry", [None, {1, 2}, [1, "a"]])
def test_dict_entry_refused_like_direct_assignment(top, entry):
    with pytest.raises(TypeError) as direct:
        top.a = entry
    with pytest.raises(TypeError) as via_dict:
        top.assign({"a": entry})
    assert str(via_dict.value) == str(direct.value)
    assert via_dict.value.__cause__ is None


@pytest.mark.parametrize("entries, exc", [
    ({"a": Value(TypeDef(T.Int32).create())}, TypeError),   # no length
    ({"arr": memoryview(bytes(2)).cast("?")}, RuntimeError),  # buffer format
    ({"nosuch": {"x": 1}}, FieldLookupError),               # nested lookup
])
def test_other_dict_errors_unchanged(top, entries, exc):
    with pytest.raises(exc) as info:
        top.assign(entries)
    assert type(info.value) is exc
    assert info.value.__cause__ is None


@pytest.mark.parametrize("key", [1, None, 2.5])
def test_dict_key_must_be_text(top, key):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        top.assign({key: 2})


def test_dict_bytes_key(top):
    top.assign({b"a": 3})
    assert top.a.as_int() == 3


def test_assign_overloads_refuse_other_objects(top):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        top.assign([("a", 1)])
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        top.assign(None)
