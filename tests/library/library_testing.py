"""Paths shared by the library tests."""
import os

SOURCE_LIBRARY = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "library"))
FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")


def fixture_bytes(*parts):
    """A sample output of an outside program, byte for byte."""
    with open(os.path.join(FIXTURES, *parts), "rb") as handle:
        return handle.read()
