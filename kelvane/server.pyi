"""PVAccess Server API (re-exported from _kelvane.server)"""

from _kelvane.server import *
