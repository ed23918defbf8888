"""The records of libcorvane-ext (corvane_ext.h), each described once in a
field table from which its ctypes mirror and its frozen dataclass are made.

A record starts with `present`, the mask of the fields measured; a field
whose bit is clear reads None. The library copies a record at the size the
caller gives: the fields both sides know, zero for those only the caller
knows (whose bits it never sets), so a package newer or older than the
library reads what both know and None for the rest. Binding a family is one
`Family` entry in FAMILIES: its number, its bits, its fields and whether it
is a table.
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import os
from ctypes import c_char_p, c_double, c_int, c_uint32, c_uint64, c_size_t
from typing import Any, Optional

# The Python type of each C field type the records use.
_PYTHON_TYPES: dict[Any, type] = {
    c_double: float, c_uint64: int, c_uint32: int, c_int: int, c_char_p: str,
}


@dataclasses.dataclass(frozen=True)
class Field:
    """One field of a record after `present`: its C name and type, the name
    of its bit in `present` (None: always measured) and what it holds."""

    name: str
    ctype: Any
    bit: Optional[str]
    doc: str


@dataclasses.dataclass(frozen=True)
class Family:
    """A family of corvane_ext.h: `name` (corvane_ext_<name> is its record),
    its number (CORVANE_EXT_FAMILY_<NAME>), the bits of its `present` mask
    (CORVANE_EXT_<NAME>_<BIT>), its fields in the record's order, and
    whether it is a table: one record, copied by corvane_ext_get_<name>, or
    corvane_ext_<name>_count rows copied by corvane_ext_get_<name>_row."""

    name: str
    number: int
    bits: dict[str, int]
    fields: tuple[Field, ...]
    doc: str
    table: bool = False

    @property
    def c_record(self) -> str:
        return f"corvane_ext_{self.name}"

    @property
    def getter(self) -> str:
        return f"corvane_ext_get_{self.name}_row" if self.table else f"corvane_ext_get_{self.name}"

    @property
    def counter(self) -> str:
        """A table's row count function."""
        return f"corvane_ext_{self.name}_count"

    @property
    def mask(self) -> int:
        """This family's bit in a set of families."""
        return 1 << self.number

    @functools.cached_property
    def struct(self) -> type[ctypes.Structure]:
        """The ctypes mirror of the record: `present`, then the fields."""
        fields = [("present", c_uint64)] + [(field.name, field.ctype) for field in self.fields]
        return type(_camel(self.name) + "Record", (ctypes.Structure,), {"_fields_": fields})

    @functools.cached_property
    def record(self) -> type:
        """The frozen dataclass of a record (of a row, for a table)."""
        lines = [f"{field.name}: {field.doc}" for field in self.fields]
        doc = f"{self.doc} A field the kernel did not give is None.\n\n" + "\n".join(lines)
        record = dataclasses.make_dataclass(
            _camel(self.name),
            [(field.name, Optional[_PYTHON_TYPES[field.ctype]]) for field in self.fields],
            frozen=True, namespace={"__doc__": doc})
        record.__module__ = "corvane"
        return record


FAMILIES: tuple[Family, ...] = (
    Family(
        name="load", number=0,
        bits={"AVERAGES": 1 << 0, "TASKS": 1 << 1, "NEWEST_PID": 1 << 2},
        fields=(
            Field("load1", c_double, "AVERAGES",
                  "runnable and uninterruptible tasks, averaged over 1 minute"),
            Field("load5", c_double, "AVERAGES", "the same over 5 minutes"),
            Field("load15", c_double, "AVERAGES", "the same over 15 minutes"),
            Field("runnable", c_uint64, "TASKS", "tasks running or ready to run now"),
            Field("tasks", c_uint64, "TASKS", "tasks (threads included) in the system"),
            Field("newest_pid", c_uint64, "NEWEST_PID", "the process ID given out last"),
        ),
        doc="The load of /proc/loadavg."),
)

BY_NAME: dict[str, Family] = {family.name: family for family in FAMILIES}


class Options(ctypes.Structure):
    """corvane_ext_options."""

    _fields_ = [("size", c_size_t), ("root", c_char_p), ("families", c_uint64)]


def _camel(name: str) -> str:
    return "".join(part.capitalize() for part in name.split("_"))


RECORDS: dict[str, type] = {f.name: f.record for f in FAMILIES}


def values_from_struct(family: Family, struct: ctypes.Structure) -> dict[str, Any]:
    """The fields of a filled mirror by name: None for each whose bit is
    clear; strings decoded as file names are (os.fsdecode)."""
    present = int(struct.present)  # type: ignore[attr-defined]
    values: dict[str, Any] = {}
    for field in family.fields:
        measured = field.bit is None or present & family.bits[field.bit]
        value = getattr(struct, field.name) if measured else None
        if isinstance(value, bytes):
            value = os.fsdecode(value)
        values[field.name] = value
    return values


def bind(library: ctypes.CDLL, family: Family) -> bool:
    """Declares the C signatures of the family's accessors; False when the
    library has not got them."""
    getter = getattr(library, family.getter, None)
    counter = getattr(library, family.counter, None) if family.table else None
    if getter is None or (family.table and counter is None):
        return False
    handle, row = ctypes.c_void_p, ctypes.POINTER(family.struct)
    getter.argtypes = [handle, c_size_t, row, c_size_t] if family.table else [handle, row, c_size_t]
    getter.restype = c_int
    if counter is not None:
        counter.argtypes, counter.restype = [handle], c_size_t
    return True


def read(library: ctypes.CDLL, handle: int, family: Family) -> Optional[Any]:
    """The family's record (a list of rows for a table) of the handle's
    last sample, copied at this package's size; None when an accessor fails
    (the handle's error text says why)."""
    getter = getattr(library, family.getter)
    struct = family.struct()
    if not family.table:
        if getter(handle, ctypes.byref(struct), ctypes.sizeof(struct)) != 0:
            return None
        return family.record(**values_from_struct(family, struct))
    rows = []
    for index in range(getattr(library, family.counter)(handle)):
        if getter(handle, index, ctypes.byref(struct), ctypes.sizeof(struct)) != 0:
            return None
        rows.append(family.record(**values_from_struct(family, struct)))
    return rows
