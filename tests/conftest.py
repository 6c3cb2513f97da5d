import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from helperclient import Helper, helper_env, wine_exe, wineserver_kept_up  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "wine: also run against the Windows executable under Wine "
        "(scripts/windows-tests.sh: HELPER_WINE_EXE=... pytest -m wine)")


@pytest.fixture(scope="session", autouse=True)
def wine_session():
    """Under Wine, the prefix booted once and kept up for the whole run."""
    if not wine_exe():
        yield
        return
    env = helper_env()
    # The first program of a prefix starts Wine's long-lived helpers, which would
    # inherit and hold any pipe a test reads: start them with none.
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    with wineserver_kept_up(env):
        yield


@pytest.fixture
def helper():
    """A fresh host-mode helper, killed after the test."""
    with Helper() as h:
        yield h
