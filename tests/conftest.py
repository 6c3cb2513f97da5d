import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from helperclient import Helper  # noqa: E402


@pytest.fixture
def helper():
    """A fresh host-mode helper, killed after the test."""
    with Helper() as h:
        yield h
