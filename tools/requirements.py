"""Print every requirement of the project, one a line: build, run and test.

`make setup` installs these into the project's virtual environment before it
builds the package without build isolation (so rebuilds stay incremental).
"""
import pathlib
import tomllib

meta = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())
reqs = list(meta["build-system"]["requires"])
reqs += meta["project"]["dependencies"]
for extra in meta["project"].get("optional-dependencies", {}).values():
    reqs += extra
print("\n".join(dict.fromkeys(reqs)))
