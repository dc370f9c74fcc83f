"""Shared fixtures: every test runs with a clean zembrix environment.

The developer's own `ZEMBRIX_*` variables and home directory must never change a result, so
each test removes every `ZEMBRIX_*` variable and points HOME at an empty directory. Tests of
per-process settings (runtime threads, tracing) run in a subprocess through `run_python`.

Tests that need a cluster take `cluster` (one Master), `ha_cluster` (three Masters) or
`cluster_factory` (other sizes): a `cluster.Cluster` running the test cluster program, stopped when
the test ends.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from cluster import Cluster


def _clean_environ(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEMBRIX_")}
    env["HOME"] = str(home)
    return env


@pytest.fixture(autouse=True)
def isolated_env(monkeypatch, tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    for name in list(os.environ):
        if name.startswith("ZEMBRIX_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def run_python(isolated_env):
    """Runs a snippet in a fresh interpreter with the isolated environment plus `env`."""

    def run(code, env=None, check=True, timeout=60):
        full_env = _clean_environ(isolated_env)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def cluster_factory():
    """Starts `Cluster(masters=..., workers=...)`; every cluster started is stopped when the test
    ends, and must end cleanly (a crashed program fails the test)."""
    started = []

    def start(**kwargs):
        started.append(Cluster(**kwargs))
        return started[-1]

    yield start
    statuses = [c.stop() for c in started]
    assert statuses == [0] * len(started), f"test cluster exit statuses {statuses}"


@pytest.fixture
def cluster(cluster_factory):
    """One Master and three Workers, each Worker on a loopback host of its own."""
    return cluster_factory()


@pytest.fixture
def ha_cluster(cluster_factory):
    """Three Masters over one namespace, Master 0 primary (switch with
    `ha_cluster.control("primary", master=i)`), and three Workers."""
    return cluster_factory(masters=3)
