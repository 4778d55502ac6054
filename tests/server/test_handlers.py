"""Python callables answering PUT and RPC requests: what they are called
with, how they answer, and what a client sees when they raise.  Requests
come from the native PVXS client, in another process, over loopback."""
import queue
import sys
import threading

import pytest

from kelvane.data import TypeCodeEnum as T
from kelvane.data import Value
from kelvane.nt import NTScalar
from kelvane.server import ExecOp, SharedPV
from server_testing import scalar_pv, wait_until
from support import native_client

# verb -> (method installing the handler, client arguments)
REQUESTS = {
    "put": ("onPut", ("value=4.5",)),
    "rpc": ("onRPC", ("a=1",)),
}


@pytest.fixture(params=sorted(REQUESTS))
def verb(request):
    return request.param


def served_pv(serve, verb, handler, name="h:pv"):
    """A served PV whose `verb` requests go to `handler`."""
    pv = scalar_pv(1.5)
    getattr(pv, REQUESTS[verb][0])(handler)
    serve({name: pv})
    return pv


def request(verb, name="h:pv"):
    return native_client(verb, name, *REQUESTS[verb][1])


def test_put_handler_called_once_with_pv_op_value(serve):
    calls = []

    def on_put(pv, op, value):
        calls.append((pv, op, value, threading.get_ident()))
        pv.post(value)
        op.reply()
        return "ignored"

    served_pv(serve, "put", on_put)
    assert request("put") == (True, "")
    assert len(calls) == 1
    pv, op, value, thread = calls[0]
    assert (type(pv), type(op), type(value)) == (SharedPV, ExecOp, Value)
    assert value.value.as_float() == 4.5
    assert thread != threading.get_ident()  # a PVXS worker, not this thread
    # `pv` is the served PV: what the handler posted is what a GET reads
    ok, text = native_client("get", "h:pv")
    assert ok and "double value = 4.5" in text


def test_rpc_handler_replies_with_value(serve):
    def on_rpc(pv, op, value):
        reply = NTScalar(T.Float64).create()
        reply.value = value.query.a.as_float() * 2
        op.reply(reply)

    # RPC needs no open PV
    pv = SharedPV()
    pv.onRPC(on_rpc)
    serve({"h:rpc": pv})
    ok, text = native_client("rpc", "h:rpc", "a=21")
    assert ok and "double value = 42" in text


class Bad(Exception):
    pass


def answer_error(op):
    op.error("no")


def raise_value_error(op):
    raise ValueError("out of range")


def raise_runtime_error(op):
    raise RuntimeError("boom")


def raise_bad(op):
    raise Bad("x")


def raise_keyboard_interrupt(op):
    raise KeyboardInterrupt


def raise_system_exit(op):
    raise SystemExit(3)


def raise_after_reply(op):
    op.reply()
    raise ValueError("too late")


@pytest.mark.parametrize(
    "body, ok, text",
    [
        (answer_error, False, "no"),
        (raise_value_error, False, "ValueError: out of range"),
        (raise_runtime_error, False, "RuntimeError: boom"),
        # the class name only, whatever module defines it
        (raise_bad, False, "Bad: x"),
        (raise_keyboard_interrupt, False, "KeyboardInterrupt: "),
        (raise_system_exit, False, "SystemExit: 3"),
        # the error after a reply changes nothing: the first answer wins
        (raise_after_reply, True, ""),
    ],
    ids=lambda case: getattr(case, "__name__", None),
)
def test_error_reply(serve, capfd, verb, body, ok, text):
    served_pv(serve, verb, lambda pv, op, value: body(op))
    assert request(verb) == (ok, text)
    # the exception is consumed: nothing printed on the server side
    err = capfd.readouterr().err
    assert "Traceback" not in err and "Error" not in err


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("cannot print this")


def test_unprintable_exception_goes_to_unraisable_hook(serve, background_client, monkeypatch, verb):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    def handler(pv, op, value):
        raise UnprintableError

    served_pv(serve, verb, handler)
    client = background_client(verb, "h:pv", *REQUESTS[verb][1])
    assert wait_until(lambda: reports)
    (report,) = reports
    assert report.exc_type is UnprintableError
    assert report.object == f"kelvane SharedPV {REQUESTS[verb][0]} callback"
    # no error reply was sent: the request is still waiting
    assert not client.answered_within(0.5)


@pytest.mark.parametrize(
    "answer, expected",
    [
        (lambda op: op.reply(), (True, "")),
        (lambda op: op.error("later"), (False, "later")),
    ],
    ids=["reply", "error"],
)
def test_op_answered_later_from_another_thread(serve, background_client, answer, expected):
    kept = queue.Queue()
    served_pv(serve, "put", lambda pv, op, value: kept.put(op))
    client = background_client("put", "h:pv", "value=2")
    op = kept.get(timeout=10)
    # the handler has returned; the request waits for its answer
    assert not client.answered_within(0.2)
    worker = threading.Thread(target=answer, args=(op,))
    worker.start()
    worker.join(10)
    assert client.result() == expected


def test_op_dropped_unanswered_on_a_python_thread(serve, background_client):
    """The last reference to a kept op may go on any Python thread; the PV
    keeps serving."""
    kept = queue.Queue()
    served_pv(serve, "put", lambda pv, op, value: kept.put(op))
    client = background_client("put", "h:pv", "value=2")
    held = [kept.get(timeout=10)]
    dropper = threading.Thread(target=held.clear)
    dropper.start()
    dropper.join(10)
    client.kill()
    second = background_client("put", "h:pv", "value=3")
    kept.get(timeout=10).reply()
    assert second.result() == (True, "")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda op: op.reply(None), TypeError),
        (lambda op: op.reply(1), TypeError),
        (lambda op: op.error(1), TypeError),
        (lambda op: op.error(), TypeError),
        # PVXS refuses an error reply without text
        (lambda op: op.error(""), ValueError),
    ],
    ids=["reply-None", "reply-int", "error-int", "error-nothing", "error-empty"],
)
def test_execop_argument_errors(serve, background_client, call, exc):
    kept = queue.Queue()
    served_pv(serve, "put", lambda pv, op, value: kept.put(op))
    client = background_client("put", "h:pv", "value=2")
    op = kept.get(timeout=10)
    with pytest.raises(exc):
        call(op)
    # the op is still usable after a refused call
    op.reply()
    assert client.result() == (True, "")


def test_execop_has_no_constructor():
    with pytest.raises(TypeError):
        ExecOp()


def test_handlers_on_many_requests_in_flight(serve, background_client):
    """Requests answered from a Python thread while the worker keeps
    calling the handler for new ones: every client gets its own answer."""
    kept = queue.Queue()

    def on_put(pv, op, value):
        kept.put((op, value.value.as_float()))

    served_pv(serve, "put", on_put)
    clients = {i: background_client("put", "h:pv", f"value={i}") for i in range(8)}

    def answer_all():
        for _ in clients:
            op, seen = kept.get(timeout=10)
            op.error(f"seen {seen:g}")

    worker = threading.Thread(target=answer_all)
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    assert {i: c.result() for i, c in clients.items()} == {i: (False, f"seen {i}") for i in clients}
