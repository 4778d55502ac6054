"""The extension module itself: entry, version gate, submodules, version
functions, and the package that re-exports them."""
import ast
import glob
import os
import subprocess
import sys

import pytest

import _kelvane
import kelvane
from support import run_python

SUBMODULES = [
    ("client", "PVAccess Client API"),
    ("data", "Data Type and Value classes"),
    ("nt", "Normative Type definitions"),
    ("server", "PVAccess Server API"),
]


def test_module_docstring():
    assert _kelvane.__doc__ == "Python asyncio API to the PVXS libraries"


@pytest.mark.parametrize("name, doc", SUBMODULES)
def test_submodules(name, doc):
    sub = getattr(_kelvane, name)
    assert sub.__doc__ == doc
    assert sub.__name__ == f"_kelvane.{name}"
    assert sys.modules[f"_kelvane.{name}"] is sub
    assert sub.__file__ == _kelvane.__file__
    # the package re-exports the very same objects
    assert getattr(kelvane, name) is sub
    assert sys.modules[f"kelvane.{name}"] is sub


def test_submodules_in_creation_order():
    names = [n for n in vars(_kelvane) if n in {s for s, _ in SUBMODULES}]
    assert names == [s for s, _ in SUBMODULES]


@pytest.mark.parametrize(
    "name, result_type, signature, doc",
    [
        ("pvxs_version", str, "pvxs_version() -> str", "PVXS library version as a string"),
        ("pvxs_version_int", int, "pvxs_version_int() -> int", "PVXS_VERSION version"),
        ("pvxs_version_abi", int, "pvxs_version_abi() -> int", "PVXS_ABI_VERSION version"),
    ],
)
def test_version_functions(name, result_type, signature, doc):
    fn = getattr(_kelvane, name)
    assert fn is getattr(kelvane, name)
    result = fn()
    assert type(result) is result_type
    if result_type is int:
        assert result >= 0
    assert fn.__doc__.splitlines()[0] == signature
    assert doc in fn.__doc__
    with pytest.raises(TypeError):
        fn(1)
    with pytest.raises(TypeError):
        fn(x=1)


def test_pvxs_version_is_1_5():
    assert _kelvane.pvxs_version().startswith("PVXS 1.5.")
    assert _kelvane.pvxs_version_int() >> 16 == 0x0105


def test_reimport_returns_cached_module():
    """A second import after removal from sys.modules registers nothing
    again: same module, same function objects, same submodules."""
    code = """
        import sys, _kelvane
        first, fn, data = _kelvane, _kelvane.pvxs_version, _kelvane.data
        for key in [k for k in sys.modules if k == "_kelvane" or k.startswith("_kelvane.")]:
            del sys.modules[key]
        import _kelvane as again
        assert again is first
        assert again.pvxs_version is fn and again.data is data
        print("ok")
    """
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_import_from_any_directory(tmp_path):
    """The installed module finds libpvxs and libCom through its rpath."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    proc = subprocess.run(
        [sys.executable, "-c", "import _kelvane; print(_kelvane.pvxs_version())"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("PVXS 1.5.")


def _other_interpreters():
    """CPython interpreters of another minor version than this one."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = {}
    for exe in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
        try:
            out = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=30).stdout.split()
        except (OSError, subprocess.TimeoutExpired):
            continue
        if len(out) == 2 and (int(out[0]), int(out[1])) >= (3, 6) \
                and (int(out[0]), int(out[1])) != sys.version_info[:2]:
            found.setdefault(tuple(map(int, out)), exe)
    return list(found.values())


def test_version_gate_refuses_other_interpreter():
    others = _other_interpreters()
    if not others:
        pytest.skip("no CPython of another minor version on this machine")
    built_for = "%d.%d" % sys.version_info[:2]
    # Load the built file directly; lazy symbol binding so that the loader
    # reaches the module's own version check rather than a missing symbol.
    code = """
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        path = sys.argv[1]
        loader = importlib.machinery.ExtensionFileLoader("_kelvane", path)
        module_spec = importlib.util.spec_from_file_location("_kelvane", path, loader=loader)
        try:
            importlib.util.module_from_spec(module_spec)
        except ImportError as exc:
            print(repr((str(exc), sys.version)))
        else:
            print("imported")
    """
    for exe in others:
        proc = run_python(code, executable=exe, args=[_kelvane.__file__])
        assert proc.returncode == 0, proc.stderr
        message, version = ast.literal_eval(proc.stdout)
        assert message == (
            f"Python version mismatch: module was compiled for Python {built_for}, "
            f"but the interpreter version is incompatible: {version}."
        )


def test_subinterpreter_refused():
    try:
        import _interpreters
    except ImportError:
        pytest.skip("this interpreter offers no way to create a subinterpreter")
    code = """
        import _interpreters
        interp = _interpreters.create()
        try:
            err = _interpreters.run_string(interp, "import _kelvane")
        finally:
            _interpreters.destroy(interp)
        print(err.type.__name__ if err else "imported")
        print(err.msg if err else "")
    """
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    kind, msg = proc.stdout.splitlines()[:2]
    assert kind == "ImportError"
    assert "does not support loading in subinterpreters" in msg
