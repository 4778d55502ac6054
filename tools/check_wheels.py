"""Say which PVXS and EPICS Base wheels this venv got, and check their ABI.

`make setup` runs this after installing the dependencies.  pip picks among
the wheels of a pvxslibs or epicscorelibs release by this interpreter's tags:
a free-threaded CPython 3.14 (python3.14t) accepts only the cp314t wheels,
the GIL build only the cp314 ones.  The setup log shows the tags, and a wheel
built for another ABI (it would load, then crash) stops the setup.
"""
import sys
import sysconfig
from importlib.metadata import distribution

try:
    from packaging.tags import parse_tag, sys_tags
except ImportError:  # packaging comes with scikit-build-core; pip has a copy
    from pip._vendor.packaging.tags import parse_tag, sys_tags

supported = set(sys_tags())
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
build = "free-threaded" if free_threaded else "GIL"
failed = False
for name in ("pvxslibs", "epicscorelibs"):
    dist = distribution(name)
    lines = (dist.read_text("WHEEL") or "").splitlines()
    tags = [line.split(":", 1)[1].strip() for line in lines if line.startswith("Tag:")]
    matches = any(tag in supported for text in tags for tag in parse_tag(text))
    print(f"{name} {dist.version}: wheel {', '.join(tags) or '(no tag)'}"
          f" for this {build} CPython {sys.version_info[0]}.{sys.version_info[1]}"
          + ("" if matches else ": NOT built for this interpreter"))
    failed |= not matches
sys.exit(1 if failed else 0)
