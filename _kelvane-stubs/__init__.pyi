"""Python asyncio API to the PVXS libraries"""

from . import client as client
from . import data as data
from . import nt as nt
from . import server as server

def pvxs_version() -> str:
    """PVXS library version as a string"""

def pvxs_version_int() -> int:
    """PVXS_VERSION version"""

def pvxs_version_abi() -> int:
    """PVXS_ABI_VERSION version"""
