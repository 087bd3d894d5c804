import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "pylib"))

import arpview_testlib  # noqa: E402


@pytest.fixture(autouse=True)
def no_strays():
    yield
    arpview_testlib.kill_tracked()


@pytest.fixture
def ns():
    """A network namespace of the test's own, removed after it."""
    with arpview_testlib.netns() as name:
        yield name
