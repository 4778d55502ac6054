"""The typed stubs of `_kelvane` (`_kelvane-stubs/`, re-exported by
`kelvane/*.pyi`) stay true to the module, the examples and the command-line
tool type-check against them, and both are installed with the package.

A name added to the module without a stub fails here: add it to the stubs.
"""
import ast
import importlib
import importlib.metadata
import os
import re
import subprocess
import sys
import types
from dataclasses import dataclass

import pytest

import _kelvane

pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBS = os.path.join(REPO, "_kelvane-stubs")
SUBMODULES = sorted(name for name, value in vars(_kelvane).items()
                    if isinstance(value, types.ModuleType))
# Types the stubs state differently from the module on purpose (arity and
# names are checked all the same).
TYPES_AS_STATED = {
    "data.Value.__setattr__": "returns the field it assigned; checkers require None",
    "data.Value.__eq__": "takes a Value only; checkers require `object`",
    "data.Value.__ne__": "takes a Value only; checkers require `object`",
    "client.ClientConfig.__eq__": "takes a ClientConfig only; checkers require `object`",
    "nt.TimeStamp.__eq__": "takes a TimeStamp only; checkers require `object`",
    "nt.Alarm.__eq__": "takes an Alarm only; checkers require `object`",
    "server.ServerConfig.__eq__": "takes a ServerConfig only; checkers require `object`",
}


def run_mypy(module, *args, cwd, env=None, timeout=600):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def stub_path(tmp_path_factory):
    """MYPYPATH on which `_kelvane` is this worktree's `_kelvane-stubs`."""
    path = tmp_path_factory.mktemp("stubpath")
    os.symlink(STUBS, path / "_kelvane")
    return str(path)


def checker_env(stub_path):
    env = dict(os.environ)
    env["MYPYPATH"] = stub_path
    return env


# ------------------------------------------------------- names and types

def pybind11_artefact(line):
    """stubtest findings that are pybind11's machinery, not our API: its
    metaclass, its enum capsule, and the __init__ of classes that have no
    constructor (which takes *args and raises)."""
    name, _, message = line.partition(" ")
    if message == "is inconsistent, metaclass differs":
        return True
    if name.endswith(".__pybind11_native_enum__") and message == "is not present in stub":
        return True
    if name.endswith(".__init__") and message.startswith("is inconsistent, stub does not have"):
        module, cls = name[:-len(".__init__")].rsplit(".", 1)
        init = vars(getattr(importlib.import_module(module), cls)).get("__init__")
        return isinstance(init, types.WrapperDescriptorType)
    return False


def test_stubtest_finds_no_difference(stub_path, tmp_path):
    proc = run_mypy("mypy.stubtest", "--concise", "_kelvane", cwd=tmp_path,
                    env=checker_env(stub_path))
    problems = [line for line in proc.stdout.splitlines()
                if line.strip() and not pybind11_artefact(line)]
    assert problems == [] and "error" not in proc.stderr, proc.stdout + proc.stderr


def test_every_submodule_has_stubs_and_a_reexport():
    stubbed = sorted(f[:-4] for f in os.listdir(STUBS) if f.endswith(".pyi") and f != "__init__.pyi")
    reexported = sorted(f[:-4] for f in os.listdir(os.path.join(REPO, "kelvane"))
                        if f.endswith(".pyi"))
    assert stubbed == SUBMODULES
    assert reexported == SUBMODULES
    for name in SUBMODULES:
        with open(os.path.join(REPO, "kelvane", f"{name}.pyi")) as f:
            assert f"from _kelvane.{name} import *" in f.read()


# ------------------------------------------- arity, keywords, docstrings
#
# stubtest cannot read the signatures of pybind11 functions; pybind11 writes
# them into the docstrings, with the core text after them.  The check:
# each stub overload must be a signature the runtime accepts (names where
# the module gives names, positional-only where it gives none, defaults only
# where it has them, the same classes), every runtime overload must be
# covered in full by a stub overload, and that one carries its docstring.

@dataclass
class Param:
    name: str
    default: bool
    annotation: str
    # "positional" (before a `/`), "keyword" (after a `*`), or "either"
    kind: str = "either"


@dataclass
class Overload:
    params: list
    kwargs: bool
    returns: str
    doc: str


_HEAD = re.compile(r"(?:\d+\. )?\w+\((.*)\) -> (.+)")
_CLASS_NAME = re.compile(r"\b_kelvane\.\w+\.(\w+)")


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_overloads(obj):
    doc = obj.__doc__ or ""
    if "\nOverloaded function.\n\n" in doc:
        chunks = re.split(r"\n\n(?=\d+\. \w+\()", doc.split("\nOverloaded function.\n\n", 1)[1])
    else:
        chunks = [doc]
    result = []
    for chunk in chunks:
        head, _, text = chunk.partition("\n")
        match = _HEAD.fullmatch(head)
        assert match, f"no signature in {obj!r}: {head!r}"
        params, kwargs, keyword_only = [], False, False
        for part in _split_top_level(match.group(1)):
            if part.startswith("**"):
                kwargs = True
                continue
            if part == "*":
                keyword_only = True
                continue
            if part == "/":
                for param in params:
                    param.kind = "positional"
                continue
            name, _, rest = part.partition(":")
            annotation, eq, _ = rest.partition("=")
            params.append(Param(name.strip(), bool(eq), annotation.strip(),
                                "keyword" if keyword_only else "either"))
        if params and params[0].name == "self":
            params = params[1:]
        result.append(Overload(params, kwargs, match.group(2), text.strip()))
    return result


def stub_functions():
    """`module.Class.method` or `module.function` -> its stub overloads."""
    found = {}
    for module in ["__init__", *SUBMODULES]:
        with open(os.path.join(STUBS, f"{module}.pyi")) as f:
            tree = ast.parse(f.read())
        prefix = "" if module == "__init__" else f"{module}."
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                found.setdefault(prefix + node.name, []).append(node)
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        found.setdefault(f"{prefix}{node.name}.{item.name}", []).append(item)
    return found


def runtime_functions():
    """The same keys -> runtime pybind11 functions and methods."""
    found = {name: getattr(_kelvane, name) for name in dir(_kelvane)
             if isinstance(getattr(_kelvane, name), types.BuiltinFunctionType)}
    for module in SUBMODULES:
        for cls_name, cls in vars(getattr(_kelvane, module)).items():
            if not isinstance(cls, type) or issubclass(cls, BaseException):
                continue
            for attr, value in vars(cls).items():
                if attr == "_pybind11_conduit_v1_" or isinstance(value, property):
                    continue
                if type(value).__name__ == "instancemethod":
                    found[f"{module}.{cls_name}.{attr}"] = value
    return found


def _names(annotation):
    return set(_CLASS_NAME.findall(annotation))


def _annotation_differs(key, arg, param):
    text = ast.unparse(arg.annotation) if arg.annotation else ""
    if key not in TYPES_AS_STATED and not _names(param.annotation) <= set(re.findall(r"\w+", text)):
        return f"{arg.arg}: {text} is not {param.annotation}"
    return None


def _keyword_only_differs(key, stub, runtime):
    """Why the keyword-only parameters of the stub overload differ from the
    module's (a `*` in its signature), or None."""
    args = stub.args
    wanted = {p.name: p for p in runtime.params if p.kind == "keyword"}
    given = {a.arg: (a, default is not None) for a, default in zip(args.kwonlyargs, args.kw_defaults)}
    for name in set(given) - set(wanted):
        return f"keyword-only {name!r} is not one in the module"
    for name, param in wanted.items():
        if name not in given:
            if not param.default:
                return f"keyword-only {name!r} is missing"
            continue
        arg, has_default = given[name]
        if has_default and not param.default:
            return f"{name} has a default, the module has none"
        if reason := _annotation_differs(key, arg, param):
            return reason
    return None


def _accepts(key, stub, runtime):
    """Why the stub overload is not a signature of the runtime overload, or
    None if it is."""
    args = stub.args
    positional = [*args.posonlyargs, *args.args][1 if "." in key else 0:]
    posonly = {a.arg for a in args.posonlyargs}
    with_default = {a.arg for a in positional[len(positional) - len(args.defaults):]} \
        if args.defaults else set()
    runtime_positional = [p for p in runtime.params if p.kind != "keyword"]
    if args.vararg:
        return "has *args"
    if bool(args.kwarg) != runtime.kwargs:
        return "**kwargs differs"
    if len(positional) > len(runtime_positional):
        return f"{len(positional)} parameters, the module takes {len(runtime_positional)}"
    if not all(p.default for p in runtime_positional[len(positional):]):
        return f"{len(positional)} parameters, the module needs {len(runtime_positional)}"
    for arg, param in zip(positional, runtime_positional):
        nameless = re.fullmatch(r"arg\d+", param.name) is not None or param.kind == "positional"
        if nameless != (arg.arg in posonly):
            return f"{arg.arg}: positional-only must be {nameless}"
        if not nameless and arg.arg != param.name:
            return f"parameter {arg.arg!r} is {param.name!r} in the module"
        if arg.arg in with_default and not param.default:
            return f"{arg.arg} has a default, the module has none"
        if reason := _annotation_differs(key, arg, param):
            return reason
    if reason := _keyword_only_differs(key, stub, runtime):
        return reason
    if key not in TYPES_AS_STATED:
        text = ast.unparse(stub.returns) if stub.returns else ""
        if not _names(runtime.returns) <= set(re.findall(r"\w+", text)):
            return f"returns {text}, the module {runtime.returns}"
    return None


def test_signatures_and_docstrings_match_the_module():
    stubs, runtime = stub_functions(), runtime_functions()
    problems = [f"{key}: no stub" for key in sorted(set(runtime) - set(stubs))]
    for key in sorted(set(runtime) & set(stubs)):
        overloads = runtime_overloads(runtime[key])
        for stub in stubs[key]:
            reasons = [_accepts(key, stub, r) for r in overloads]
            if all(reasons):
                problems.append(f"{key} (stub line {stub.lineno}): {'; '.join(reasons)}")
        for number, overload in enumerate(overloads, 1):
            full = [s for s in stubs[key] if _accepts(key, s, overload) is None
                    and len(s.args.posonlyargs) + len(s.args.args) + len(s.args.kwonlyargs)
                    - ("." in key) == len(overload.params)]
            if not full:
                problems.append(f"{key}: overload {number} of the module has no stub")
            elif overload.doc and not any(overload.doc in (ast.get_docstring(s) or "")
                                          for s in full):
                problems.append(f"{key}: docstring {overload.doc!r} not carried over")
    assert problems == []


def test_class_and_module_docstrings_carried_over():
    problems = []
    for module in ["__init__", *SUBMODULES]:
        with open(os.path.join(STUBS, f"{module}.pyi")) as f:
            tree = ast.parse(f.read())
        live = _kelvane if module == "__init__" else getattr(_kelvane, module)
        if ast.get_docstring(tree) != live.__doc__:
            problems.append(f"{module}: module docstring")
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and hasattr(live, node.name):
                doc = getattr(live, node.name).__doc__
                if doc and not issubclass(getattr(live, node.name), int) \
                        and ast.get_docstring(node) != doc:
                    problems.append(f"{module}.{node.name}: {doc!r}")
    assert problems == []


# ------------------------------------------------------- using the stubs

def test_examples_and_the_tool_pass_mypy_strict(stub_path, tmp_path):
    proc = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                    "examples", "kelvane", cwd=REPO, env=checker_env(stub_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr


USER_CODE = '''\
import asyncio
from kelvane.client import Context, Finished
from kelvane.data import TypeCodeEnum
from kelvane.nt import NTScalar
from kelvane.server import Server, SharedPV

async def main() -> None:
    ctx = Context()
    reveal_type(ctx.get("LAB:x"))
    reveal_type(ctx.monitor("LAB:x", mask_connected=False))
    async for update in ctx.monitor(pv_name="LAB:x"):
        reveal_type(update)
        if isinstance(update, Finished):
            break
    reveal_type(NTScalar(TypeCodeEnum.Float64).create().value.as_view())
    reveal_type(SharedPV(nt=NTScalar(TypeCodeEnum.Int32).build(), initial={"value": 1}))
    ctx.get(name="LAB:x")  # the name is positional only
'''


def test_installed_with_the_package(tmp_path):
    """`pip install .` (as `make setup` does) puts the stubs and py.typed in
    site-packages, where a checker in any project finds them."""
    files = {str(f) for f in importlib.metadata.files("kelvane")}
    wanted = {f"_kelvane-stubs/{m}.pyi" for m in ["__init__", *SUBMODULES]} \
        | {f"kelvane/{m}.pyi" for m in SUBMODULES} | {"kelvane/py.typed"}
    assert wanted <= files

    (tmp_path / "user.py").write_text(USER_CODE)
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    proc = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "user.py",
                    cwd=tmp_path, env=env)
    revealed = re.findall(r'Revealed type is "(.*)"', proc.stdout)
    assert len(revealed) == 5, proc.stdout
    assert re.fullmatch(r".*Future\[_kelvane\.data\.Value\]", revealed[0])
    assert revealed[1:3] == ["_kelvane.client.Subscription", "_kelvane.data.Value | Exception"]
    assert re.fullmatch(r"(builtins\.)?memoryview(\[int\])?", revealed[3])
    assert revealed[4] == "_kelvane.server.SharedPV"
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and 'Unexpected keyword argument "name"' in errors[0], proc.stdout
