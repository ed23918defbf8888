"""The records of libcorvane-ext (corvane_ext.h), each described once in a
field table from which its ctypes mirror and its frozen dataclass are made.

A record starts with `present`, the mask of the fields measured; a field
whose bit is clear reads None. The library copies a record at the size the
caller gives: the fields both sides know, zero for those only the caller
knows (whose bits it never sets), so a package newer or older than the
library reads what both know and None for the rest. Binding a family is one
`Family` entry in FAMILIES: its number, its bits and its fields.
"""

from __future__ import annotations

import ctypes
import dataclasses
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
    """A family of corvane_ext.h: `name` (corvane_ext_<name> is its record
    and corvane_ext_get_<name> its accessor), its number
    (CORVANE_EXT_FAMILY_<NAME>), the bits of its `present` mask
    (CORVANE_EXT_<NAME>_<BIT>) and its fields in the record's order."""

    name: str
    number: int
    bits: dict[str, int]
    fields: tuple[Field, ...]
    doc: str

    @property
    def c_record(self) -> str:
        return f"corvane_ext_{self.name}"

    @property
    def getter(self) -> str:
        return f"corvane_ext_get_{self.name}"

    @property
    def mask(self) -> int:
        """This family's bit in a set of families."""
        return 1 << self.number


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


def _make_struct(family: Family) -> type[ctypes.Structure]:
    fields = [("present", c_uint64)] + [(field.name, field.ctype) for field in family.fields]
    return type(_camel(family.name) + "Record", (ctypes.Structure,), {"_fields_": fields})


def _make_dataclass(family: Family) -> type:
    lines = [f"{field.name}: {field.doc}" for field in family.fields]
    doc = (f"{family.doc} A field the kernel did not give is None.\n\n"
           + "\n".join(lines))
    record = dataclasses.make_dataclass(
        _camel(family.name),
        [(field.name, Optional[_PYTHON_TYPES[field.ctype]]) for field in family.fields],
        frozen=True, namespace={"__doc__": doc})
    record.__module__ = "corvane"
    return record


STRUCTS: dict[str, type[ctypes.Structure]] = {f.name: _make_struct(f) for f in FAMILIES}
RECORDS: dict[str, type] = {f.name: _make_dataclass(f) for f in FAMILIES}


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


def record_from_struct(family: Family, struct: ctypes.Structure) -> Any:
    """The family's dataclass of a filled mirror."""
    return RECORDS[family.name](**values_from_struct(family, struct))
