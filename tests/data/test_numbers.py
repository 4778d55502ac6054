"""Numbers into fields: every int, float, numeric text and array element is
stored exactly as given (floats as their field's type holds them), or
refused with the field left unchanged, whatever carries it: a scalar, a
dictionary entry, a list, a tuple, a buffer of any element type."""
import array
import math
import struct
from decimal import Decimal
from fractions import Fraction

import pytest

from _kelvane.data import NoConvertError, TypeCodeEnum as T
from _kelvane.nt import NTScalar

try:
    import numpy
except ImportError:  # emulated below where it matters
    numpy = None


class Index:
    """An integer of another library: has __index__ (numpy.int64 has)."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Floating:
    """A floating number of another library: __float__ and __int__ but no
    __index__ (numpy.float32 is one, as are Decimal and Fraction)."""

    def __init__(self, x):
        self.x = x

    def __float__(self):
        return float(self.x)

    def __int__(self):
        return int(self.x)


class FloatingArray(Floating):
    """Like a numpy floating array of one element: its __index__ refuses."""

    def __index__(self):
        raise TypeError("only integer arrays have an index")


# scalar code, array code, array.array type code, lowest, highest
INTEGER_TYPES = [
    (T.Int8, T.Int8A, "b", -2**7, 2**7 - 1),
    (T.Int16, T.Int16A, "h", -2**15, 2**15 - 1),
    (T.Int32, T.Int32A, "i", -2**31, 2**31 - 1),
    (T.Int64, T.Int64A, "q", -2**63, 2**63 - 1),
    (T.UInt8, T.UInt8A, "B", 0, 2**8 - 1),
    (T.UInt16, T.UInt16A, "H", 0, 2**16 - 1),
    (T.UInt32, T.UInt32A, "I", 0, 2**32 - 1),
    (T.UInt64, T.UInt64A, "Q", 0, 2**64 - 1),
]
INTEGER_IDS = [t[0].name for t in INTEGER_TYPES]
FLOAT_TYPES = [(T.Float32, T.Float32A, "f"), (T.Float64, T.Float64A, "d")]
ALL_ARRAYS = [t[1] for t in INTEGER_TYPES] + [t[1] for t in FLOAT_TYPES]
BUFFER_CODES = "bBhHiIqQfd"


def nt(code):
    return NTScalar(code).create()


def wide_buffer(n):
    """n in a buffer of the widest integer type that holds it, or None."""
    for code in ("q", "Q"):
        try:
            return array.array(code, [0, n])
        except OverflowError:
            pass
    return None


def numpy_integer(n):
    if numpy is None:
        return None
    for kind in (numpy.int64, numpy.uint64):
        try:
            return kind(n)
        except OverflowError:
            pass
    return None


# How an integer reaches a field: (id, is array, make the assigned object from n)
INTEGER_CARRIERS = [
    ("int", False, lambda n: n),
    ("index", False, Index),
    ("numpy", False, numpy_integer),
    ("text", False, str),
    ("list", True, lambda n: [0, n]),
    ("tuple", True, lambda n: (0, n)),
    ("list-of-index", True, lambda n: [0, Index(n)]),
    ("float-led-list", True, lambda n: [0.0, n]),    # element 0 a float: ints stay exact
    ("text-list", True, lambda n: ["0", str(n)]),
    ("buffer", True, wide_buffer),
]


def assign_and_read(top, obj, how):
    if how == "attribute":
        top.value = obj
    elif how == "item":
        top["value"] = obj
    else:
        top.assign({"value": obj})
    return top.value.as_py()


@pytest.mark.parametrize("how", ["attribute", "item", "dict"])
@pytest.mark.parametrize("carrier, is_array, make", INTEGER_CARRIERS, ids=[c[0] for c in INTEGER_CARRIERS])
@pytest.mark.parametrize("code, array_code, typecode, lowest, highest", INTEGER_TYPES, ids=INTEGER_IDS)
def test_integer_range_both_directions(code, array_code, typecode, lowest, highest,
                                       carrier, is_array, make, how):
    """Every integer field takes each int of its range exactly, and refuses
    the first one beyond each end with OverflowError naming its type and the
    value; the field keeps what it held."""
    field_code = array_code if is_array else code
    for n in (lowest, highest):
        obj = make(n)
        if obj is None:
            continue
        got = assign_and_read(nt(field_code), obj, how)
        assert got == ([0, n] if is_array else n)
        assert all(type(x) is int for x in got) if is_array else type(got) is int
    for n in (lowest - 1, highest + 1):
        obj = make(n)
        if obj is None:
            continue
        top = nt(field_code)
        before = repr(top)
        with pytest.raises(OverflowError) as info:
            assign_and_read(top, obj, how)
        message = str(info.value)
        assert field_code.name in message and str(n) in message
        if is_array:
            assert "element 1" in message
        assert repr(top) == before


# an int, and how a String field and a StringA element hold it: the exact digits
EXACT_INTS = [0, -1, 2**53 + 1, 2**63 - 1, 2**63, -2**63 - 1, 2**64 - 1, 2**64, 2**70, -2**200, True]


@pytest.mark.parametrize("n", EXACT_INTS)
def test_ints_keep_every_digit_in_text_fields(n):
    expected = str(int(n))
    assert assign_and_read(nt(T.String), n, "attribute") == expected
    assert assign_and_read(nt(T.String), Index(int(n)), "attribute") == expected
    for seq in ([n, 1], [0.5, n], (n,)):
        assert assign_and_read(nt(T.StringA), seq, "attribute")[seq.index(n)] == expected


def as_float32(x):
    """x rounded to the nearest float32, as IEEE 754 rounds (infinity beyond)."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


FLOAT32_EDGE = 2.0**128 - 2.0**103   # the midpoint between the largest float32 and 2**128


# float into a floating field: Float32 rounds; NaN and the infinities stay
@pytest.mark.parametrize("x", [0.1, -1.25, 1e-50, 3.4028234663852886e38, math.nextafter(FLOAT32_EDGE, 0),
                               FLOAT32_EDGE, 1e39, -1e300, math.inf, -math.inf])
@pytest.mark.parametrize("code, array_code, typecode", FLOAT_TYPES, ids=["Float32", "Float64"])
def test_floats_into_floating_fields(code, array_code, typecode, x):
    expected = as_float32(x) if code == T.Float32 else x
    assert assign_and_read(nt(code), x, "attribute") == expected
    assert assign_and_read(nt(code), repr(x), "attribute") == expected          # text
    assert assign_and_read(nt(array_code), [x], "attribute") == [expected]
    assert assign_and_read(nt(array_code), array.array("d", [x]), "attribute") == [expected]


@pytest.mark.parametrize("code, array_code, typecode", FLOAT_TYPES, ids=["Float32", "Float64"])
def test_nan_into_floating_fields(code, array_code, typecode):
    for field_code, source in ((code, math.nan), (code, "nan"), (array_code, [math.nan]),
                               (array_code, array.array("d", [math.nan]))):
        got = assign_and_read(nt(field_code), source, "item")
        assert math.isnan(got if field_code == code else got[0])


# int into a floating field: as float() takes it (then Float32 rounds)
@pytest.mark.parametrize("n", [2**53 + 1, -(2**63), 2**64 - 1, 2**24 + 1, 2**200, 2**1023 * 3 // 2])
@pytest.mark.parametrize("code, array_code, typecode", FLOAT_TYPES, ids=["Float32", "Float64"])
def test_ints_into_floating_fields(code, array_code, typecode, n):
    expected = as_float32(float(n)) if code == T.Float32 else float(n)
    assert assign_and_read(nt(code), n, "attribute") == expected
    assert assign_and_read(nt(array_code), [n], "attribute") == [expected]
    assert assign_and_read(nt(array_code), [0.5, n], "attribute") == [0.5, expected]


@pytest.mark.parametrize("code, obj", [
    (T.Float32, 2**1024), (T.Float64, 2**1024), (T.Float64, Index(-2**1024)),
    (T.Float32A, [2**1024]), (T.Float64A, [0.5, 2**1024]), (T.Float64A, [1, -2**1024]),
])
def test_ints_beyond_double_range_refused(code, obj):
    """As float() refuses them (they matched no overload at all before)."""
    top = nt(code)
    before = repr(top)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        top.value = obj
    assert repr(top) == before


def float_cases(lowest, highest):
    """(float, what an integer field of that range holds or the error)."""
    upper = float(highest + 1)  # a power of two: exact
    lower = float(lowest)
    floats = [2.9, -0.5, -0.0, -2.9, lower, math.nextafter(lower, -math.inf), lower - 1.0,
              lower - 2.0**12, math.nextafter(upper, 0), upper, 1e300, -1e300,
              math.nan, math.inf, -math.inf]
    cases = []
    for x in floats:
        if not math.isfinite(x):
            cases.append((x, ValueError))
        else:
            t = math.trunc(x)
            cases.append((x, t if lowest <= t <= highest else OverflowError))
    return cases


@pytest.mark.parametrize("code, array_code, typecode, lowest, highest", INTEGER_TYPES, ids=INTEGER_IDS)
def test_floats_into_integer_fields(code, array_code, typecode, lowest, highest):
    """The integer part of a finite float within range; OverflowError beyond
    the range; ValueError for NaN and infinity."""
    for x, expected in float_cases(lowest, highest):
        carriers = [(code, x), (array_code, [0.5, x]), (array_code, array.array("d", [0.0, x]))]
        if math.isnan(x) or as_float32(x) == x:
            carriers.append((array_code, array.array("f", [0.0, x])))
        for field_code, obj in carriers:
            top = nt(field_code)
            before = repr(top)
            if isinstance(expected, type):
                with pytest.raises(expected) as info:
                    top.value = obj
                assert field_code.name in str(info.value)
                assert repr(top) == before
            else:
                got = assign_and_read(top, obj, "dict")
                assert (got[1] if field_code == array_code else got) == expected


def floating_numbers(x):
    """x as every floating number that is not a float."""
    made = [Decimal(repr(x)), Floating(x), FloatingArray(x)] + ([Fraction(x)] if math.isfinite(x) else [])
    if numpy is not None:
        made += [numpy.float32(x), numpy.float16(x), numpy.longdouble(x), numpy.array(x)]
    return made


@pytest.mark.parametrize("number", floating_numbers(2.5) + [Fraction(7, 2)], ids=repr)
def test_floating_numbers_keep_their_fraction(number):
    """Decimal, Fraction, numpy floating scalars: their float value in floating
    and string fields (they used to be truncated there), their integer part
    in integer fields, as before."""
    value = float(number)
    assert assign_and_read(nt(T.Float64), number, "attribute") == value
    assert assign_and_read(nt(T.Float32), number, "attribute") == as_float32(value)
    assert assign_and_read(nt(T.String), number, "attribute") == repr(value)
    assert assign_and_read(nt(T.Int32), number, "attribute") == int(value)
    assert assign_and_read(nt(T.Float64A), [1, number], "attribute") == [1.0, value]
    assert assign_and_read(nt(T.Float64A), [0.5, number], "attribute") == [0.5, value]
    assert assign_and_read(nt(T.StringA), [1, number], "attribute") == ["1", repr(value)]
    assert assign_and_read(nt(T.Int64A), [1, number], "attribute") == [1, int(value)]


def test_floating_number_truncates_exactly_into_integer_fields():
    """int() of a Decimal is exact where its float is not."""
    big = Decimal(2**64 - 1) + Decimal("0.5")
    assert assign_and_read(nt(T.UInt64), big, "attribute") == 2**64 - 1
    assert assign_and_read(nt(T.UInt64A), [0, big], "attribute") == [0, 2**64 - 1]
    with pytest.raises(OverflowError, match="UInt8"):
        nt(T.UInt8).value = Decimal("256.5")


@pytest.mark.parametrize("number", floating_numbers(math.nan) + floating_numbers(math.inf)
                         + [Decimal("NaN"), Decimal("-Infinity")], ids=repr)
def test_floating_numbers_not_finite(number):
    for code, obj in ((T.Int32, number), (T.Int32A, [1, number]), (T.UInt64A, [0.5, number])):
        top = nt(code)
        with pytest.raises(ValueError, match="not a finite number"):
            top.value = obj
    got = assign_and_read(nt(T.Float64), number, "attribute")
    assert math.isnan(got) or math.isinf(got)


@pytest.mark.parametrize("number", [Index(2**64 - 1), Index(-5)]
                         + ([numpy.uint64(2**64 - 1), numpy.int8(-5), numpy.bool_(True)] if numpy else []),
                         ids=repr)
def test_integer_numbers_stay_integers(number):
    """Integer scalars of array libraries have __index__: exact everywhere."""
    n = int(number)
    assert assign_and_read(nt(T.String), number, "attribute") == str(n)
    assert assign_and_read(nt(T.Float64), number, "attribute") == float(n)
    assert assign_and_read(nt(T.StringA), [0, number], "attribute") == ["0", str(n)]
    code = T.UInt64 if n >= 0 else T.Int8
    assert assign_and_read(nt(code), number, "attribute") == n


# text into a numeric field: PVXS's syntax (base 0, blanks after), our ranges
TEXTS = [
    (T.UInt8, "255", 255), (T.UInt8, "256", OverflowError), (T.UInt8, "-1", OverflowError),
    (T.UInt8, "-0", 0), (T.UInt8, "0x10", 16), (T.UInt8, "010", 8), (T.UInt8, " 7 ", 7),
    (T.Int8, "-128", -128), (T.Int8, "-129", OverflowError), (T.Int8, "+127", 127),
    (T.UInt32, "-4294967295", OverflowError), (T.UInt64, "18446744073709551615", 2**64 - 1),
    (T.UInt64, "18446744073709551616", OverflowError), (T.Int64, "-9223372036854775808", -2**63),
    (T.Int64, "9223372036854775808", OverflowError), (T.Int64, "-99999999999999999999", OverflowError),
    (T.Int32, "abc", NoConvertError), (T.Int32, "1.5", NoConvertError), (T.UInt16, "", NoConvertError),
    (T.Int16, "nan", NoConvertError), (T.UInt8, "25 6", NoConvertError),
    (T.Float32, "1e300", math.inf), (T.Float32, "-1e39", -math.inf), (T.Float32, "0.1", as_float32(0.1)),
    (T.Float64, "1e400", NoConvertError), (T.Float64, "0x10", 16.0),
]


@pytest.mark.parametrize("code, text, expected", TEXTS)
def test_text_into_numeric_fields(code, text, expected):
    array_code = T(code.value | 0x08)
    for field_code, obj in ((code, text), (code, text.encode()), (array_code, ["0", text])):
        top = nt(field_code)
        before = repr(top)
        if isinstance(expected, type):
            with pytest.raises(expected) as info:
                top.value = obj
            if expected is OverflowError:
                assert f"'{text}'" in str(info.value) and field_code.name in str(info.value)
            assert repr(top) == before
        else:
            got = assign_and_read(top, obj, "attribute")
            assert (got[1] if field_code == array_code else got) == expected


def buffer_values(typecode):
    """The extreme values of a buffer element type, and some within."""
    if typecode == "f":
        return [0.0, -1.5, 2.5, 3.4028234663852886e38, -3.4028234663852886e38, 1e-45, math.inf, math.nan]
    if typecode == "d":
        return [0.0, -1.5, 2.5, 255.9, 1e300, -1e300, 2.0**63, -2.0**63, 2.0**64, math.inf, math.nan]
    bits = array.array(typecode).itemsize * 8
    if typecode.isupper():
        return [0, 1, 2**(bits - 1), 2**bits - 1]
    return [0, -1, -2**(bits - 1), 2**(bits - 1) - 1]


def expected_element(x, array_code):
    """What an element of that array type holds for x, or the error type."""
    for _, code, typecode, lowest, highest in INTEGER_TYPES:
        if code == array_code:
            if isinstance(x, float):
                if not math.isfinite(x):
                    return ValueError
                x = math.trunc(x)
            return x if lowest <= x <= highest else OverflowError
    return as_float32(float(x)) if array_code == T.Float32A else float(x)


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("array_code", ALL_ARRAYS, ids=[c.name for c in ALL_ARRAYS])
@pytest.mark.parametrize("typecode", BUFFER_CODES)
def test_buffers_of_every_type_into_arrays_of_every_type(typecode, array_code):
    """Each element of a buffer (contiguous or strided) arrives exactly, or the
    assignment is refused naming the first element that does not fit."""
    values = buffer_values(typecode)
    source = array.array(typecode, values)
    values = source.tolist()  # as the buffer holds them ("f" rounds)
    expected = [expected_element(x, array_code) for x in values]
    fits = [x for x, e in zip(values, expected) if not isinstance(e, type)]
    stored = [e for e in expected if not isinstance(e, type)]

    top = nt(array_code)
    top.value = array.array(typecode, fits)
    assert all(same(a, b) for a, b in zip(top.value.as_list(), stored)) and len(fits) == len(stored)
    top.value = memoryview(array.array(typecode, fits))[::-1]
    assert all(same(a, b) for a, b in zip(top.value.as_list(), stored[::-1]))

    for x, error in zip(values, expected):
        if isinstance(error, type):
            before = repr(top)
            with pytest.raises(error, match=f"element 1 of {array_code.name}"):
                top.value = array.array(typecode, [0, x])
            assert repr(top) == before


@pytest.mark.parametrize("typecode", BUFFER_CODES)
def test_buffers_into_string_arrays(typecode):
    """Each element as its own value: UInt8 elements unsigned (PVXS's own
    conversion extended their sign: 200 came out as '4294967240')."""
    values = array.array(typecode, buffer_values(typecode))
    top = nt(T.StringA)
    top.value = values
    got = top.value.as_list()
    if typecode in "fd":
        assert got == ["%g" % x for x in values]  # as PVXS writes a double or float
    else:
        assert got == [str(x) for x in values]


def test_unsigned_bytes_into_string_array():
    top = nt(T.StringA)
    top.value = memoryview(bytes([0, 127, 128, 200, 255]))
    assert top.value.as_list() == ["0", "127", "128", "200", "255"]


@pytest.mark.parametrize("code, bad", [
    (T.UInt8A, [1, 2, 256]), (T.Int32A, array.array("d", [1.0, math.nan])),
    (T.Float32A, [1.0, 2**1024]), (T.UInt64A, ["1", "-1"]),
])
def test_refused_array_keeps_previous_content(code, bad):
    top = nt(code)
    top.value = [1, 2]
    before = top.value.as_list()
    with pytest.raises((OverflowError, ValueError)):
        top.value = bad
    assert top.value.as_list() == before


def test_bool_fields_take_the_truth_of_any_int():
    for n, expected in ((0, False), (1, True), (-1, True), (2**70, True), (Index(0), False)):
        assert assign_and_read(nt(T.Bool), n, "attribute") is expected
