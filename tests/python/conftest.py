"""Shared fixtures: a real nginx serving a temporary folder over HTTP, as remote reads
meet it, with an access log that counts requests and bytes (see nginx_server)."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from nginx_server import Nginx, find_nginx, serve


@pytest.fixture(scope="session")
def nginx(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Nginx]:
    """nginx (from the distribution's packages, installed by ``make setup``) run as the
    current user on a free local port; skipped only when the binary is absent."""
    binary = find_nginx()
    if binary is None:
        pytest.skip("nginx is not installed (make setup installs it)")
    with serve(tmp_path_factory.mktemp("nginx"), binary) as server:
        yield server
