"""Normative Type definitions (re-exported from _kelvane.nt)"""

from _kelvane.nt import *
