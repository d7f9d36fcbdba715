"""Shared setup of the DepthAI plugin's tests: the stand-in depthai module
comes first on the import path, and a few helpers build configurations,
pipelines and devices."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_in"))

import depthai  # noqa: E402
import pytest  # noqa: E402

assert depthai.__file__.startswith(os.path.dirname(os.path.abspath(__file__))), \
    "the tests must run against the stand-in depthai module"


@pytest.fixture
def dai():
    return depthai
