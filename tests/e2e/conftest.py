"""Black-box tests: they run inside scripts/sandbox (one throwaway network, mount and PID
namespace for the whole session), with TARNWICK_BINARY and TARNWICK_BUILD_DIR naming the build."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support.net import in_sandbox  # noqa: E402
from support.redis import RedisServer  # noqa: E402
from support.upstream import ScriptedUpstream  # noqa: E402


def pytest_sessionstart(session):
    # Network tests never run in the machine's own namespace.
    if not in_sandbox():
        pytest.exit("the black-box tests must run inside scripts/sandbox (see scripts/test)", returncode=2)


@pytest.fixture
def upstream():
    """A scripted upstream on 127.0.0.1; set `.zone` or `.script` in the test."""
    server = ScriptedUpstream()
    yield server
    server.close()


@pytest.fixture(scope="module")
def zone_upstream(request):
    """A scripted upstream shared by the tests of a module, answering from the module's ZONE."""
    server = ScriptedUpstream(zone=request.module.ZONE)
    yield server
    server.close()


@pytest.fixture
def redis():
    server = RedisServer()
    yield server
    server.stop()
