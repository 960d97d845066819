"""Shared helpers of the extension tests. The package is installed (`pip install .`) first."""

import subprocess
import sys
import textwrap

import pytest


def run_fresh(code: str) -> str:
    """Runs `code` in a new interpreter, so process-wide state (gates, caches) starts empty."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(name="fresh")
def fixture_fresh():
    return run_fresh
