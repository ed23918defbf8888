"""The package's exceptions."""

from __future__ import annotations


class CorvaneError(Exception):
    """A failure of the library (its last-error text) or of loading it."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class LibraryNotFoundError(CorvaneError):
    """No usable library at any of the places it is looked for; ``places``
    holds one line per place: where, and why it was not used."""

    def __init__(self, message: str, places: list[str]) -> None:
        super().__init__(message)
        self.places = places
