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


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    # A test served by nginx starts a program of its own: the ASan run leaves it out.
    for item in items:
        if "nginx" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.external_programs)
