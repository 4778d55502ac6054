"""The Value container: handles and identity, value equality, lookup,
iteration, text forms and the registration of its methods."""
import copy
import pickle
import sys

import pytest

from _kelvane.data import (FieldLookupError, Member, StoreTypeEnum,
                           TypeCodeEnum as T, TypeDef, Value)
from _kelvane.nt import NTScalar

# name, docstring (None: no docstring), in registration order
METHODS = [
    ("__init__", None),
    ("type", None),
    ("storageType", None),
    ("id", None),
    ("cloneEmpty", "Return empty-initialised Value with same TypeDef"),
    ("equalInst", "Test for instance equality (ie: this==this)"),
    ("equalType", "Test for type and field name equality"),
    ("__eq__", "Test for value equality (dictionary representation is equal)"),
    ("__ne__", "Test for value inequality (dictionary representation is not equal)"),
    ("__iter__", "Iterate through outer-most fields in Value"),
    ("__getattr__", "Lookup and return field in Value (no casting)"),
    ("__getitem__", "Lookup and return field in Value (no casting)"),
    ("assign", "Assign new Value to Value (no casting)"),
    ("__setattr__", "Lookup field in Value and cast python int to Value"),
    ("__setitem__", "Lookup field in Value and cast python int to Value"),
    ("get", "Lookup field from Value and cast to python value if found, otherwise return python None"),
    ("as_bool", "Returns a python bool representation of Value"),
    ("__bool__", "Cast Value to python bool"),
    ("as_int", "Returns a python int representation of Value"),
    ("__int__", "Cast Value to python int"),
    ("as_list", "Returns a python list representation of Value"),
    ("as_py", "Returns the equivalent python type representation of Value"),
    ("as_dict", "Returns a python dictionary representation of Value"),
    ("as_array", "Returns a python array.array() representation of Value"),
    ("as_view", "Returns a python memoryview into the Value data"),
    ("as_int_list", "Returns a python list[int] representation of Value"),
    ("as_float_list", "Returns a python list[float] representation of Value"),
    ("as_string_list", "Returns a python list[str] representation of Value"),
    ("as_float", "Returns a python float representation of Value"),
    ("__float__", "Cast Value to python float"),
    ("as_string", "Returns a python string representation of Value"),
    ("__str__", "Cast Value to python string"),
    ("__repr__", "Returns a string representation of Value"),
]


def test_class_doc_and_registration_order():
    assert Value.__doc__ == "Generic data container"
    own = [n for n in vars(Value) if n in dict(METHODS)]
    assert own == [n for n, _ in METHODS]


@pytest.mark.parametrize("name, doc", METHODS)
def test_docstrings(name, doc):
    text = getattr(Value, name).__doc__
    if doc is None:
        # pybind11's signature line and nothing else
        assert text.strip().count("\n") == 0
    else:
        assert doc in text


def test_signatures():
    assert "-> kelvane.data.Value" in Value.as_array.__doc__.splitlines()[0]
    assert Value.get.__doc__.splitlines()[0].endswith(
        "get(self: _kelvane.data.Value, name: str, def_value: object = None) -> object")
    overloads = [line for line in Value.__setattr__.__doc__.splitlines() if line[:2] in
                 ("1.", "2.", "3.", "4.", "5.")]
    assert [line.split("arg1: ")[1] for line in overloads] == [
        "typing.SupportsInt | typing.SupportsIndex) -> _kelvane.data.Value",
        "typing.SupportsFloat | typing.SupportsIndex) -> _kelvane.data.Value",
        "str) -> _kelvane.data.Value",
        "collections.abc.Buffer | collections.abc.Sequence) -> _kelvane.data.Value",
        "dict) -> None",
    ]
    assert Value.__setitem__.__doc__.replace("__setitem__", "__setattr__") == Value.__setattr__.__doc__


@pytest.fixture
def top():
    """A structure with a scalar, a nested structure, an array, a field named
    like a method, and an empty structure."""
    return TypeDef(T.Struct, [
        Member(T.Int32, "a"),
        Member(T.Struct, "b", [Member(T.Float64, "c")]),
        Member(T.String, "id"),
        Member(T.Float64A, "arr"),
        Member(T.Struct, "empty", []),
    ]).create()


def test_copy_shares_storage(top):
    alias = Value(top)
    assert alias is not top and alias.equalInst(top)
    alias.a = 42
    assert top.a.as_int() == 42
    alias["b"].c = 1.5
    assert top["b.c"].as_float() == 1.5


def test_clone_empty_is_new_storage_of_same_type(top):
    top.a = 1
    clone = top.cloneEmpty()
    assert not clone.equalInst(top)
    assert clone.equalType(top)
    assert clone.a.as_int() == 0


def test_lookups_return_new_objects_on_same_storage(top):
    first, second = top.a, top["a"]
    assert first is not second
    assert first.equalInst(second)
    top.a = 7
    assert second.as_int() == 7


@pytest.mark.parametrize("action", [
    lambda v, o: v.equalType(o),
    lambda v, o: v.equalInst(o),
    lambda v, o: v == o,
    lambda v, o: v != o,
], ids=["equalType", "equalInst", "eq", "ne"])
@pytest.mark.parametrize("other", [None, 1, {}], ids=["None", "int", "dict"])
def test_comparisons_need_a_value(top, action, other):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        action(top, other)


def test_equality_is_equality_of_dictionaries(top):
    clone = top.cloneEmpty()
    assert top == clone and not (top != clone)
    top.b.c = 2.0
    assert top != clone and not (top == clone)
    clone.assign(top)
    assert top == clone


def test_equality_across_types():
    """Different type descriptions with equal dictionary forms compare equal."""
    wide = TypeDef(T.Struct, [Member(T.Float64, "x")]).create()
    narrow = TypeDef(T.Struct, [Member(T.Int8, "x")]).create()
    wide.x, narrow.x = 3, 3
    assert not wide.equalType(narrow)
    assert wide == narrow
    narrow.x = 4
    assert wide != narrow


def test_identity_says_nothing():
    v = NTScalar(T.Int32).create()
    assert v.value is not v.value
    assert v.value.equalInst(v.value)


def test_unhashable_uncopyable_no_length(top):
    assert Value.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(top)
    with pytest.raises(TypeError):
        {top}
    with pytest.raises(TypeError):
        len(top)
    with pytest.raises(TypeError):
        copy.deepcopy(top)
    with pytest.raises(TypeError):
        pickle.dumps(top)
    with pytest.raises(AttributeError):
        top.__dict__


def test_containment_compares_children_by_value(top):
    top.a = 5
    assert top.a in top
    found, missing = NTScalar(T.Int32).create(), NTScalar(T.Int32).create()
    found.value, missing.value = 5, 6
    assert found.value in top
    assert missing.value not in top
    with pytest.raises(TypeError):
        1 in top


def leaf(code, content):
    top = NTScalar(code).create()
    top.value = content
    return top.value


# two leaf fields (code, content) and whether they are equal
LEAF_COMPARISONS = [
    ((T.Int32, 1), (T.Int32, 2), False),
    ((T.Int32, 1), (T.Int32, 1), True),
    ((T.Int32, 1), (T.Float64, 1.0), True),
    ((T.Int32, 1), (T.Float64, 1.5), False),
    ((T.UInt64, 2**64 - 1), (T.UInt64, 2**64 - 2), False),
    ((T.UInt64, 2**63), (T.Float64, 2.0**63), True),
    ((T.Bool, True), (T.Int8, 1), True),
    ((T.String, "a"), (T.String, "b"), False),
    ((T.String, "1"), (T.Int32, 1), False),      # as their Python values: '1' != 1
    ((T.Int32A, [1, 2]), (T.Int32A, [1, 3]), False),
    ((T.Int32A, [1, 2]), (T.Float64A, [1.0, 2.0]), True),
    ((T.Int32A, [1, 2]), (T.Int32A, [1, 2, 3]), False),
    ((T.StringA, ["x"]), (T.StringA, ["y"]), False),
    ((T.Float64, float("nan")), (T.Float64, float("nan")), False),
]


@pytest.mark.parametrize("left, right, equal", LEAF_COMPARISONS)
def test_leaf_fields_compare_by_content(left, right, equal):
    """Scalar and array fields compare as their plain Python values would (their
    dictionary forms are both {}, which made every pair equal)."""
    a, b = leaf(*left), leaf(*right)
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)


def test_leaf_and_structure_differ(top):
    assert (top.a == top.b) is False and (top.a != top.b) is True
    assert (top.b == top.a) is False


def test_missing_field_lookups(top):
    default = object()
    with pytest.raises(AttributeError, match="nosuch"):
        top.nosuch
    assert not hasattr(top, "nosuch")
    assert getattr(top, "nosuch", default) is default
    assert top.get("nosuch") is None
    assert top.get("nosuch", default) is default
    assert top.get(name="nosuch", def_value=default) is default
    with pytest.raises(FieldLookupError, match="no such member field 'nosuch'"):
        top["nosuch"]
    with pytest.raises(FieldLookupError):
        top["b.nosuch"]
    assert top["b.c"].type().code == T.Float64


def test_get_returns_field_not_python_value(top):
    top.a = 3
    got = top.get("a")
    assert type(got) is Value and got.as_int() == 3
    assert top.get("b.c").type().code == T.Float64


def bare():
    """What Python lets anyone build: an instance whose __init__ never ran."""
    return Value.__new__(Value)


# every method of Value, called on a bare instance with plausible arguments
BARE_CALLS = {
    "type": (), "storageType": (), "id": (), "cloneEmpty": (), "equalInst": None,
    "equalType": None, "__eq__": None, "__ne__": None, "__iter__": (), "__getattr__": ("x",),
    "__getitem__": ("x",), "assign": None, "__setattr__": ("x", 1), "__setitem__": ("x", 1.0),
    "get": ("x",), "as_bool": (), "__bool__": (), "as_int": (), "__int__": (), "as_list": (),
    "as_py": (), "as_dict": (), "as_array": (), "as_view": (), "as_int_list": (),
    "as_float_list": (), "as_string_list": (), "as_float": (), "__float__": (),
    "as_string": (), "__str__": (), "__repr__": (),
}


@pytest.mark.parametrize("name", [n for n, _ in METHODS if n != "__init__"])
def test_bare_instance_refused_by_every_method(name, top):
    args = BARE_CALLS[name]
    if args is None:  # methods taking a Value: a good one
        args = (top,)
    with pytest.raises(TypeError, match="__new__ without __init__"):
        getattr(bare(), name)(*args)


@pytest.mark.parametrize("use", [
    lambda v, b: Value(b),
    lambda v, b: v.equalInst(b),
    lambda v, b: v.equalType(b),
    lambda v, b: v == b,
    lambda v, b: v != b,
    lambda v, b: v.assign(b),
    lambda v, b: b in v,
], ids=["init", "equalInst", "equalType", "eq", "ne", "assign", "contains"])
def test_bare_instance_refused_as_argument(use, top):
    with pytest.raises(TypeError, match="__new__ without __init__"):
        use(top, bare())


def test_field_named_like_a_method(top):
    assert callable(top.id)
    assert top.id() == ""
    top["id"] = "text"
    assert top["id"].as_string() == "text"


def test_iteration(top):
    children = list(top)
    assert all(type(c) is Value for c in children)
    assert [c.type().code for c in children] == [T.Int32, T.Struct, T.String, T.Float64A, T.Struct]
    # children are handles on the parent's storage
    children[1].c = 9.0
    assert top.b.c.as_float() == 9.0


def test_iterator_keeps_value_alive_and_stays_exhausted():
    value = TypeDef(T.Struct, [Member(T.Int8, "x")]).create()
    before = sys.getrefcount(value)
    it = iter(value)
    assert sys.getrefcount(value) == before + 1
    assert next(it).type().code == T.Int8
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    del it
    assert sys.getrefcount(value) == before


@pytest.mark.parametrize("code", [T.Float64, T.Int32A, T.String])
def test_iterating_a_leaf_yields_nothing(code):
    assert list(TypeDef(code).create()) == []


def test_assign_value_copies_content_and_returns_self(top):
    source = top.cloneEmpty()
    source.a, source.b.c = 5, 0.5
    result = top.assign(source)
    assert result.equalInst(top) and not result.equalInst(source)
    assert top.a.as_int() == 5 and top.b.c.as_float() == 0.5
    source.a = 6
    assert top.a.as_int() == 5


def test_type_queries(top):
    assert top.type().code == T.Struct
    assert top.a.storageType() is StoreTypeEnum.Integer
    assert top.arr.storageType() is StoreTypeEnum.Array
    assert top.b.c.storageType() is StoreTypeEnum.Real
    assert NTScalar(T.Float64).create().id() == "epics:nt/NTScalar:1.0"


def test_repr_is_tree_text(top):
    top.a, top.arr = -3, [1.5, 2]
    assert repr(top) == (
        "struct {\n"
        "    int32_t a = -3\n"
        "    struct {\n"
        "        double c = 0\n"
        "    } b\n"
        '    string id = ""\n'
        "    double[] arr = {2}[1.5, 2]\n"
        "    struct {} empty\n"
        "}\n")
    assert repr(top.a) == "int32_t = -3\n"


def test_str_falls_back_to_tree_text(top):
    assert str(top) == repr(top)
    assert str(top.arr) == repr(top.arr)
    top.a = 5
    assert str(top.a) == "5"
