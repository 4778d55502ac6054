"""Every PUT and RPC request gets an answer: a handler that returns without
one, an `op` dropped unanswered, and a value given to a PUT reply all reach
the client as errors that name the cause, instead of leaving it waiting."""
import queue
import threading

import pytest

from server_testing import scalar_pv
from support import native_client

# verb -> (method installing the handler, client arguments, request kind)
REQUESTS = {
    "put": ("onPut", ("value=4.5",), "PUT"),
    "rpc": ("onRPC", ("a=1",), "RPC"),
}


@pytest.fixture(params=sorted(REQUESTS))
def verb(request):
    return request.param


def serve_handler(serve, verb, handler):
    pv = scalar_pv(1.5)
    getattr(pv, REQUESTS[verb][0])(handler)
    serve({"u:pv": pv})
    return pv


def request(verb):
    return native_client(verb, "u:pv", *REQUESTS[verb][1])


def test_handler_returning_without_reply(serve, verb):
    calls = []
    serve_handler(serve, verb, lambda pv, op, value: calls.append(value))
    assert request(verb) == (False, f"{REQUESTS[verb][2]} handler returned without a reply")
    assert len(calls) == 1


def test_handler_catching_its_own_error(serve, verb):
    """A handler that swallows the exception of a failed answer and returns:
    the request is still answered."""
    def handler(pv, op, value):
        try:
            op.error("")  # refused by PVXS: no message
        except ValueError:
            pass

    serve_handler(serve, verb, handler)
    assert request(verb) == (False, f"{REQUESTS[verb][2]} handler returned without a reply")


def test_kept_op_dropped_later_on_another_thread(serve, background_client, verb):
    kept = queue.Queue()
    serve_handler(serve, verb, lambda pv, op, value: kept.put(op))
    client = background_client(verb, "u:pv", *REQUESTS[verb][1])
    held = [kept.get(timeout=10)]
    assert not client.answered_within(0.2)  # kept: the client waits
    dropper = threading.Thread(target=held.clear)
    dropper.start()
    dropper.join(10)
    assert client.result() == (False, f"{REQUESTS[verb][2]} request dropped without a reply")


def test_answered_op_sends_nothing_more_when_dropped(serve, background_client):
    """The reply of a kept op is the client's answer; dropping the op after
    it adds no error."""
    kept = queue.Queue()
    serve_handler(serve, "put", lambda pv, op, value: kept.put(op))
    first = background_client("put", "u:pv", "value=1")
    op = kept.get(timeout=10)
    op.reply()
    del op
    assert first.result() == (True, "")
    # the channel is still in order: the next request is served as usual
    second = background_client("put", "u:pv", "value=2")
    kept.get(timeout=10).error("second")
    assert second.result() == (False, "second")


def test_put_reply_with_value_raises_in_the_handler(serve):
    raised = []

    def handler(pv, op, value):
        try:
            op.reply(value)
        except TypeError as exc:
            raised.append(str(exc))
            raise

    serve_handler(serve, "put", handler)
    ok, text = request("put")
    assert not ok and text.startswith("TypeError: a PUT reply carries no value")
    assert raised and raised[0] in text


def test_put_reply_with_value_caught_still_answers(serve):
    def handler(pv, op, value):
        with pytest.raises(TypeError):
            op.reply(value)

    serve_handler(serve, "put", handler)
    assert request("put") == (False, "PUT handler returned without a reply")


def test_rpc_reply_with_value_is_still_a_reply(serve):
    serve_handler(serve, "rpc", lambda pv, op, value: op.reply(value))
    ok, text = request("rpc")
    assert ok and "int64_t a = 1" in text
