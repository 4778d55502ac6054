"""Python asyncio API to the PVXS libraries.

The compiled core is the top-level extension module ``_kelvane``; this
package re-exports its submodules so that user code reads
``from kelvane.client import Context``.
"""
import sys as _sys

import _kelvane
from _kelvane import client, data, nt, server
from _kelvane import pvxs_version, pvxs_version_abi, pvxs_version_int

# Make `import kelvane.client` and friends work as well as attribute access.
for _name in ("client", "data", "nt", "server"):
    _sys.modules.setdefault(f"{__name__}.{_name}", getattr(_kelvane, _name))
del _name

__all__ = [
    "client",
    "data",
    "nt",
    "server",
    "pvxs_version",
    "pvxs_version_int",
    "pvxs_version_abi",
]
