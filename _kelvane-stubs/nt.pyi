"""Normative Type definitions"""

from .data import TypeCodeEnum, TypeDef, Value

class NTScalar:
    """EPICS V4 Normative Type that describes a single scalar value"""

    def __init__(self, code: TypeCodeEnum, /) -> None:
        """Initialise with TypeCodeEnum"""

    def build(self) -> TypeDef:
        """Turn TypeCode into TypeDef"""

    def create(self) -> Value:
        """Turn TypeCode into empty Value"""

class NTEnum:
    """EPICS V4 Normative Type that describes an enumeration"""

    def __init__(self) -> None:
        """Default contructor"""

    def build(self) -> TypeDef:
        """Turn TypeCode into TypeDef"""

    def create(self) -> Value:
        """Turn TypeCode into empty Value"""
