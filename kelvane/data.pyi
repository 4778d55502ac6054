"""Data Type and Value classes (re-exported from _kelvane.data)"""

from _kelvane.data import *
