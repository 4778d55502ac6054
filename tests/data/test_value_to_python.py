"""Field content as Python objects: scalar casts, dictionaries, lists,
array.array copies and memoryviews onto the field's own storage."""
import array
import gc
import math
import warnings

import pytest

from _kelvane.data import Member, NoConvertError, TypeCodeEnum as T, TypeDef, Value
from _kelvane.nt import NTScalar
from _kelvane.server import SharedPV

# field code, array.array type code / memoryview format, item size
NUMERIC_ARRAYS = [
    (T.Int8A, "b", 1), (T.Int16A, "h", 2), (T.Int32A, "i", 4), (T.Int64A, "q", 8),
    (T.UInt8A, "B", 1), (T.UInt16A, "H", 2), (T.UInt32A, "I", 4), (T.UInt64A, "Q", 8),
    (T.Float32A, "f", 4), (T.Float64A, "d", 8),
]


def field(code, content=None):
    """The `value` field of a new NTScalar, optionally assigned."""
    top = NTScalar(code).create()
    if content is not None:
        top.value = content
    return top.value


@pytest.mark.parametrize("code, typecode, itemsize", NUMERIC_ARRAYS)
def test_numeric_array_forms(code, typecode, itemsize):
    fld = field(code, [1, 2, 3])
    element = float if typecode in "fd" else int

    copied = fld.as_array()
    assert type(copied) is array.array
    assert copied.typecode == typecode and copied == array.array(typecode, [1, 2, 3])

    view = fld.as_view()
    assert type(view) is memoryview
    assert (view.format, view.itemsize, view.shape, view.strides) == (typecode, itemsize, (3,), (itemsize,))
    assert view.ndim == 1 and view.nbytes == 3 * itemsize and view.c_contiguous
    assert view.readonly is False
    assert view.tolist() == [1, 2, 3]

    assert fld.as_list() == [1, 2, 3] and all(type(x) is element for x in fld.as_list())
    assert fld.as_py() == [1, 2, 3]
    assert fld.as_float_list() == [1.0, 2.0, 3.0]
    if element is int:
        assert fld.as_int_list() == [1, 2, 3]
    else:
        with pytest.raises(TypeError):  # array('q', ...) refuses floats
            fld.as_int_list()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no deprecated type code on the way
        with pytest.raises(TypeError):  # array('w', ...) takes only characters
            fld.as_string_list()


def test_array_copy_is_independent():
    fld = field(T.Int32A, [1, 2, 3])
    copied = fld.as_array()
    copied[0] = 99
    assert fld.as_list() == [1, 2, 3]


@pytest.mark.parametrize("code, content, expected", [
    (T.UInt64A, array.array("Q", [2**64 - 1]), [2**64 - 1]),
    (T.Int64A, [-2**63], [-2**63]),
    (T.Int8A, [-128, 127], [-128, 127]),
    (T.Float32A, [0.5, -1.25], [0.5, -1.25]),
])
def test_extreme_elements_round_trip(code, content, expected):
    fld = field(code, content)
    assert fld.as_list() == expected
    assert fld.as_view().tolist() == expected


def test_unsigned_64_bit_beyond_signed_range():
    fld = field(T.UInt64A, array.array("Q", [2**63]))
    assert fld.as_array() == array.array("Q", [2**63])
    assert fld.as_float_list() == [float(2**63)]
    with pytest.raises(OverflowError):
        fld.as_int_list()


@pytest.mark.parametrize("assigned, expected", [
    (2**63, 2**63),
    (2**64 - 1, 2**64 - 1),
    ("18446744073709551615", 2**64 - 1),              # PVXS parses the text
])
def test_unsigned_64_bit_scalar_beyond_signed_range(assigned, expected):
    """Unsigned fields are read as unsigned: a signed read came out negative."""
    top = NTScalar(T.UInt64).create()
    top.value = assigned
    assert top.value.as_int() == int(top.value) == top.value.as_py() == expected
    assert top.as_dict()["value"] == top.as_py()["value"] == expected


def test_string_arrays():
    fld = field(T.StringA, ["a", "bc", ""])
    for form in (fld.as_array(), fld.as_list(), fld.as_string_list(), fld.as_py()):
        assert type(form) is list and form == ["a", "bc", ""]
    with pytest.raises(RuntimeError, match=r"^Cast not yet implemented\.$"):
        fld.as_view()
    with pytest.raises(TypeError):
        fld.as_int_list()
    with pytest.raises(TypeError):
        fld.as_float_list()


EMPTY_SOURCES = [
    None, [], (), "array", memoryview(b""), memoryview(array.array("d", [1.0]))[1:],
]


@pytest.mark.parametrize("source", EMPTY_SOURCES, ids=["never", "list", "tuple", "array",
                                                       "bytes-view", "sliced-view"])
@pytest.mark.parametrize("code, typecode, itemsize", NUMERIC_ARRAYS)
def test_empty_array_keeps_field_element_type(code, typecode, itemsize, source):
    """PVXS keeps a never-assigned or emptied array untyped; every array form
    gives the empty result of the field's own element type."""
    if source == "array":
        source = array.array(typecode)
    fld = field(code, source)
    copied = fld.as_array()
    assert type(copied) is array.array and copied.typecode == typecode and len(copied) == 0
    view = fld.as_view()
    assert (view.format, view.itemsize, view.shape, view.nbytes) == (typecode, itemsize, (0,), 0)
    for method in ("as_list", "as_py", "as_int_list", "as_float_list", "as_string_list"):
        assert getattr(fld, method)() == []


@pytest.mark.parametrize("source", [None, [], ()])
def test_empty_string_array(source):
    fld = field(T.StringA, source)
    for method in ("as_array", "as_list", "as_py", "as_string_list", "as_int_list", "as_float_list"):
        result = getattr(fld, method)()
        assert result == [] and type(result) is list
    with pytest.raises(RuntimeError, match=r"^Cast not yet implemented\.$"):
        fld.as_view()


@pytest.mark.parametrize("method", ["as_array", "as_list", "as_view", "as_int_list",
                                    "as_float_list", "as_string_list"])
@pytest.mark.parametrize("code", [T.Float64, T.String])
def test_array_forms_of_a_scalar(method, code):
    with pytest.raises(NoConvertError, match="Can't extract .* as Array"):
        getattr(field(code), method)()


def opened_by_sharedpv(top):
    pv = SharedPV()
    pv.open(top)
    return pv


def posted_by_sharedpv(top):
    pv = SharedPV()
    pv.open(top.cloneEmpty())
    pv.post(top)
    return pv


def copied_into_another(top):
    other = top.cloneEmpty()
    other.value = top.value.as_array()
    return other


class TestView:
    def test_write_through_view(self):
        top = NTScalar(T.Float64A).create()
        top.value = [1.0, 2.0, 3.0]
        other = Value(top)
        view = top.value.as_view()
        view[1] = 20.0
        assert top.value.as_list() == [1.0, 20.0, 3.0]
        assert other.value.as_list() == [1.0, 20.0, 3.0]
        view[:] = array.array("d", [7, 8, 9])
        assert top.value.as_array() == array.array("d", [7, 8, 9])

    def test_no_copy(self):
        fld = field(T.Int16A, [1, 2])
        first, second = fld.as_view(), fld.as_view()
        first[0] = -5
        assert second[0] == -5

    def test_survives_value(self):
        top = NTScalar(T.Int32A).create()
        top.value = list(range(100))
        view = top.value.as_view()
        del top
        gc.collect()
        filler = [NTScalar(T.Int32A).create() for _ in range(20)]
        for f in filler:
            f.value = [-1] * 100
        assert view.tolist() == list(range(100))
        view[0] = 5
        assert view[0] == 5

    def test_survives_new_array_in_field(self):
        top = NTScalar(T.Float64A).create()
        top.value = [1.0, 2.0]
        view = top.value.as_view()
        top.value = [3.0, 4.0, 5.0]
        gc.collect()
        assert view.tolist() == [1.0, 2.0]
        view[0] = 9.0  # the old storage, no longer the field's
        assert top.value.as_list() == [3.0, 4.0, 5.0]

    def test_derived_views_keep_storage(self):
        """A slice or cast of the view outlives the view it came from."""
        top = NTScalar(T.UInt8A).create()
        top.value = memoryview(b"abcdef")
        tail = top.value.as_view()[2:]
        raw = top.value.as_view().cast("c")
        del top
        gc.collect()
        assert bytes(tail) == b"cdef"
        assert raw.tobytes() == b"abcdef"

    def test_several_views_of_own_storage_are_writable(self):
        fld = field(T.Int32A, [1, 2, 3])
        views = [fld.as_view() for _ in range(3)]
        assert not any(v.readonly for v in views)
        views[2][0] = 7
        assert views[0][0] == 7 and fld.as_list() == [7, 2, 3]

    @pytest.mark.parametrize("hand_on, shared", [
        (lambda top: top.cloneEmpty().assign(top), True),
        (opened_by_sharedpv, True),
        (posted_by_sharedpv, True),
        (copied_into_another, False),
    ], ids=["assigned-to-another", "opened", "posted", "copied"])
    def test_view_of_shared_storage_is_read_only(self, hand_on, shared):
        """A write through a view must not change what others were given."""
        top = NTScalar(T.Float64A).create()
        top.value = [1.0, 2.0, 3.0]
        keeper = hand_on(top)  # holds the other side of the sharing
        view = top.value.as_view()
        assert view.readonly is shared
        if shared:
            with pytest.raises(TypeError):
                view[0] = -99.0
            assert keeper is not None
        assert top.value.as_list() == [1.0, 2.0, 3.0]

    def test_view_taken_before_sharing_stays_writable(self):
        """A writable view stays so; a value handed on afterwards shares what
        is written through it (the README says: hand on a value last)."""
        top = NTScalar(T.Float64A).create()
        top.value = [1.0, 2.0]
        early = top.value.as_view()
        other = top.cloneEmpty().assign(top)
        assert early.readonly is False and top.value.as_view().readonly is True
        early[0] = 5.0
        assert other.value.as_list() == [5.0, 2.0]

    def test_release(self):
        view = field(T.Int32A, [1]).as_view()
        view.release()
        with pytest.raises(ValueError):
            view[0]


@pytest.fixture
def top():
    return TypeDef(T.Struct, [
        Member(T.Int32, "a"),
        Member(T.Struct, "b", [Member(T.Float64, "c")]),
        Member(T.String, "d"),
        Member(T.UInt64, "u"),
        Member(T.Bool, "flag"),
        Member(T.Int16A, "arr"),
        Member(T.Struct, "empty", []),
    ]).create()


def test_as_dict(top):
    top.assign({"a": -4, "b": {"c": 0.25}, "d": "text", "u": 7, "flag": True, "arr": [5, 6]})
    result = top.as_dict()
    empty = result.pop("empty")
    assert result == {"a": -4, "b": {"c": 0.25}, "d": "text", "u": 7, "flag": True, "arr": [5, 6]}
    assert list(result) == ["a", "b", "d", "u", "flag", "arr"]
    assert [type(x) for x in result.values()] == [int, dict, str, int, bool, list]
    # a structure without members stays a Value on the same storage
    assert type(empty) is Value and empty.equalInst(top.empty)
    assert top.as_py().keys() == top.as_dict().keys()
    assert top.b.as_py() == {"c": 0.25}


@pytest.mark.parametrize("code", [T.Float64, T.Int32A, T.String])
def test_as_dict_of_a_leaf_is_empty(code):
    assert TypeDef(code).create().as_dict() == {}


def test_as_py_of_member_less_structure_is_a_value(top):
    result = top.empty.as_py()
    assert type(result) is Value and result.equalInst(top.empty)


# field code, assigned, as_py, as_bool, as_int, as_float, as_string
SCALARS = [
    (T.Int32, -5, -5, True, -5, -5.0, "-5"),
    (T.Int32, 0, 0, False, 0, 0.0, "0"),
    (T.UInt8, 200, 200, True, 200, 200.0, "200"),
    (T.Float64, 2.5, 2.5, True, 2, 2.5, "2.5"),
    (T.Bool, 1, True, True, 1, 1.0, "true"),
    (T.String, "42", "42", None, 42, 42.0, "42"),
]


@pytest.mark.parametrize("code, assigned, as_py, as_bool, as_int, as_float, as_string", SCALARS)
def test_scalar_casts(code, assigned, as_py, as_bool, as_int, as_float, as_string):
    fld = field(code, assigned)
    assert fld.as_py() == as_py and type(fld.as_py()) is type(as_py)
    assert fld.as_int() == int(fld) == as_int
    assert fld.as_float() == float(fld) == as_float
    assert fld.as_string() == str(fld) == as_string
    if as_bool is None:
        with pytest.raises(NoConvertError):
            fld.as_bool()
        with pytest.raises(NoConvertError):
            bool(fld)
    else:
        assert fld.as_bool() is bool(fld) is as_bool


def test_truth_of_structures():
    """A structure is true without asking PVXS; as_bool asks PVXS."""
    top = TypeDef(T.Struct, [Member(T.Int32, "a")]).create()
    assert bool(top) is True
    assert bool(TypeDef(T.Struct).create()) is True
    with pytest.raises(NoConvertError):
        top.as_bool()


@pytest.mark.parametrize("method", ["as_int", "__int__", "as_float", "__float__", "as_bool",
                                    "__bool__"])
def test_text_that_is_no_number(method):
    with pytest.raises(NoConvertError):
        getattr(field(T.String, "abc"), method)()


# bytes that are not UTF-8 (an encoded surrogate is not UTF-8 either)
ODD_TEXT = [b"\xff", b"caf\xe9", b"\xed\xa0\x80", b"a\x00b\x80", "\u00fcn".encode()]


@pytest.mark.parametrize("raw", ODD_TEXT)
def test_text_that_is_not_utf8_reads_and_goes_back_unchanged(raw):
    """Each byte that is not part of UTF-8 reads as a lone surrogate
    (surrogateescape), and such a str is written back as the same bytes."""
    text = raw.decode("utf-8", "surrogateescape")
    top = TypeDef(T.Struct, [Member(T.String, "s"), Member(T.StringA, "sa")]).create()
    top.s = raw
    top.sa = ["ok", raw]
    for form in (top.s.as_string(), top.s.as_py(), str(top.s), top.as_dict()["s"], top.as_py()["s"]):
        assert form == text
    for form in (top.sa.as_list(), top.sa.as_array(), top.sa.as_string_list(), top.as_dict()["sa"]):
        assert form == ["ok", text]

    again = top.cloneEmpty()
    again.assign(top.as_dict())
    assert repr(again) == repr(top)  # PVXS's escaped text of the very bytes
    again.s, again.sa = text, [text]
    assert repr(again.s) == repr(top.s) and again.sa.as_list() == [text]


def test_text_without_bytes_is_refused():
    """A lone surrogate outside U+DC80..U+DCFF stands for no byte."""
    top = NTScalar(T.String).create()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        top.value = "\ud800"


@pytest.mark.parametrize("stored, expected", [
    (-2.5, -2), (2.9, 2), (1e300, int(1e300)), (-0.0, 0),
    (math.nan, ValueError), (math.inf, OverflowError), (-math.inf, OverflowError),
])
@pytest.mark.parametrize("code", [T.Float64, T.Float32])
def test_int_of_floating_field_as_python_int(code, stored, expected):
    """as_int() and int() of a floating field: the integer part, as int() of
    the float gives it (a plain C++ conversion was undefined beyond 64 bits)."""
    fld = field(code, stored)
    if code == T.Float32 and stored == 1e300:
        expected = OverflowError  # stored as infinity
    if isinstance(expected, type):
        with pytest.raises(expected):
            fld.as_int()
        with pytest.raises(expected):
            int(fld)
    else:
        assert fld.as_int() == int(fld) == expected
