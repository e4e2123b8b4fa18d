"""The demo (demo/run.py) and one headless Chromium for the whole browser run."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "demo"))
sys.path.insert(0, HERE)

from run import Demo  # noqa: E402
from webdriver import Chromium  # noqa: E402


@pytest.fixture(scope="session")
def output_dir():
    path = os.environ.get("VELMARK_TEST_OUTPUT") or os.path.join(ROOT, "build", "test-output")
    path = os.path.join(path, "browser")
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def demo():
    d = Demo(module=os.environ.get("VELMARK_MODULE"))
    d.start()
    yield d
    d.cleanup()


@pytest.fixture(scope="session")
def browser():
    b = Chromium()
    yield b
    b.close()
