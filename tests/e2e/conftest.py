"""Fixtures for the end-to-end tests.

The tests talk to a real adb server and fake phones that live in a private
network namespace; tests/fixtures/harness.py sets that up. Run them through it:

    python3 tests/fixtures/harness.py run -- /usr/bin/python3 -m pytest tests/e2e

Outside the harness (no ZX_ADB_SERVER / ZX_PHONES / ...) every test is skipped.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import harness as harness_lib  # noqa: E402


@pytest.fixture(scope="session")
def harness():
    h = harness_lib.Harness.from_env()
    if h is None:
        pytest.skip("needs the private adb server and fake phones; run under "
                    "`python3 tests/fixtures/harness.py run -- python3 -m pytest tests/e2e`")
    yield h
    h.close()


class PhoneFactory:
    """phones(**spec) adds and attaches one phone; everything added goes at the test's end."""

    def __init__(self, harness):
        self.harness = harness
        self.serials = []

    def __call__(self, **spec):
        phone = self.harness.add(**spec)
        self.serials.append(phone["serial"])
        return phone

    def many(self, count, **spec):
        return [self(**spec) for _ in range(count)]

    def remove_all(self):
        present = {p["serial"] for p in self.harness.list()}
        for serial in self.serials:
            if serial in present:
                self.harness.remove(serial)


@pytest.fixture
def phones(harness):
    factory = PhoneFactory(harness)
    yield factory
    factory.remove_all()


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hub_fixtures import *  # noqa: E402,F401,F403
