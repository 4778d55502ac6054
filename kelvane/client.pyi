"""PVAccess Client API (re-exported from _kelvane.client)"""

from _kelvane.client import *
