"""StaticSource: a table of names to SharedPV handles."""
from collections import OrderedDict

import pytest

from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import SharedPV, StaticSource


def is_open(pv):
    """Whether `pv` stands for an opened PV (open() refuses a second time)."""
    try:
        pv.open(NTScalar(T.Int32).create())
    except RuntimeError:
        return True
    pv.close()
    return False


@pytest.mark.parametrize(
    "mapping",
    [
        {"b": "pv_b", "a": "pv_a"},
        OrderedDict([("b", "pv_b"), ("a", "pv_a")]),
    ],
    ids=["dict", "OrderedDict"],
)
def test_built_from_mapping(mapping):
    pvs = {"pv_a": SharedPV(), "pv_b": SharedPV()}
    source = StaticSource({name: pvs[key] for name, key in mapping.items()})
    listed = source.list()
    assert type(listed) is dict and sorted(listed) == ["a", "b"]
    # the entries are the very PVs given: opening one is seen through the other
    pvs["pv_a"].open(NTScalar(T.Float64).create())
    assert is_open(listed["a"]) and not is_open(listed["b"])


def test_add_chains_and_list_gives_new_objects_for_the_same_pvs():
    first, second = SharedPV(), SharedPV()
    source = StaticSource()
    assert source.list() == {}
    assert source.add("one", first).add("two", second) is source
    listed = source.list()
    assert sorted(listed) == ["one", "two"]
    assert listed["one"] is not first and type(listed["one"]) is SharedPV
    assert source.list() is not listed
    second.open(NTScalar(T.Float64).create())
    assert is_open(listed["two"]) and not is_open(listed["one"])


def test_remove():
    pv = SharedPV()
    source = StaticSource({"a": pv, "b": pv})  # one PV under two names
    assert source.remove("a") is source
    assert list(source.list()) == ["b"]
    source.remove("missing")  # nothing to remove is not an error
    assert list(source.list()) == ["b"]


def test_duplicate_name_refused():
    source = StaticSource().add("a", SharedPV())
    with pytest.raises(RuntimeError, match="duplicate"):
        source.add("a", SharedPV())


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (({"a": None},), {}),
        (({"a": 1},), {}),
        (({1: SharedPV()},), {}),
        (([("a", SharedPV())],), {}),
        ((), {"pvs": {"a": SharedPV()}}),
        ((), {"provider": {"a": SharedPV()}}),
        (({}, {}), {}),
    ],
    ids=["None-value", "int-value", "int-key", "list", "keyword-pvs", "keyword-provider", "two-args"],
)
def test_constructor_refuses(args, kwargs):
    with pytest.raises(TypeError):
        StaticSource(*args, **kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.add("a", None),
        lambda s: s.add(1, SharedPV()),
        lambda s: s.add(name="a", pv=SharedPV()),
        lambda s: s.remove(None),
    ],
    ids=["add-None", "add-int-name", "add-keywords", "remove-None"],
)
def test_method_arguments_refused(call):
    with pytest.raises(TypeError):
        call(StaticSource())
