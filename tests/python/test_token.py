"""qorv_v2_cpp.OperationToken on its own: state, cancel and reset, read-only
properties, threads (its use by encode and decode is tested with them)."""

import threading

import pytest

import qorv_v2_cpp as q


def test_new_token_is_idle():
    t = q.OperationToken()
    assert (t.cancelled, t.completed, t.total, t.stage) == (False, 0, 0, "")
    assert type(t.completed) is int and type(t.stage) is str


def test_cancel_until_reset_and_tokens_are_independent():
    t, other = q.OperationToken(), q.OperationToken()
    t.cancel()
    t.cancel()
    assert t.cancelled and not other.cancelled
    t.reset()
    assert (t.cancelled, t.completed, t.total, t.stage) == (False, 0, 0, "")
    t.reset()
    assert not t.cancelled


@pytest.mark.parametrize("name", ["cancelled", "completed", "total", "stage"])
def test_properties_are_read_only(name):
    t = q.OperationToken()
    with pytest.raises(AttributeError):
        setattr(t, name, 1)


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        q.OperationToken(1)


def test_cancel_from_other_threads():
    t = q.OperationToken()
    threads = [threading.Thread(target=t.cancel) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert t.cancelled
