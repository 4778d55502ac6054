"""Coroutine functions as PUT/RPC handlers: run on the event loop that was
running when they were installed, answering through `op` like plain
handlers; refused at installation where no loop runs."""
import asyncio
import gc
import threading
import warnings

import pytest

from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from server_testing import scalar_pv
from support import native_client

TIMEOUT = 30

# verb -> (method installing the handler, client arguments, request kind)
REQUESTS = {
    "put": ("onPut", ("value=4.5",), "PUT"),
    "rpc": ("onRPC", ("a=1",), "RPC"),
}


@pytest.fixture(params=sorted(REQUESTS))
def verb(request):
    return request.param


def install(pv, verb, handler):
    getattr(pv, REQUESTS[verb][0])(handler)


async def request(verb, name="co:pv"):
    """The native client's (ok, text), without blocking the loop."""
    return await asyncio.to_thread(native_client, verb, name, *REQUESTS[verb][1])


def run(main):
    return asyncio.run(asyncio.wait_for(main(), TIMEOUT))


def test_coroutine_replies_on_the_installing_loop(serve, verb):
    threads = []

    async def handler(pv, op, value):
        await asyncio.sleep(0)
        threads.append(threading.get_ident())
        if verb == "put":
            op.reply()
        else:
            reply = NTScalar(T.Float64).create()
            reply.value = 42.0
            op.reply(reply)

    async def main():
        pv = scalar_pv()
        install(pv, verb, handler)
        serve({"co:pv": pv})
        return await request(verb)

    ok, text = run(main)
    assert ok, text
    assert verb == "put" or "double value = 42" in text
    assert threads == [threading.get_ident()]  # the loop's thread


async def raise_after_await(op):
    await asyncio.sleep(0)
    raise ValueError("late")


async def return_without_reply(op):
    await asyncio.sleep(0)


async def error_reply(op):
    await asyncio.sleep(0)
    op.error("refused")


async def cancelled_while_waiting(op):
    asyncio.current_task().cancel()
    await asyncio.sleep(0)


@pytest.mark.parametrize(
    "body, text",
    [
        (raise_after_await, "ValueError: late"),
        (return_without_reply, "{kind} handler returned without a reply"),
        (error_reply, "refused"),
        (cancelled_while_waiting, "CancelledError: the handler's coroutine was cancelled"),
    ],
    ids=lambda case: getattr(case, "__name__", None),
)
def test_coroutine_outcomes(serve, verb, body, text):
    async def handler(pv, op, value):
        await body(op)

    async def main():
        pv = scalar_pv()
        install(pv, verb, handler)
        serve({"co:pv": pv})
        return await request(verb)

    assert run(main) == (False, text.format(kind=REQUESTS[verb][2]))


def test_waiting_coroutines_leave_the_server_free(serve):
    """Requests whose coroutines wait for each other: the server's worker
    keeps taking requests while earlier coroutines wait."""
    clients = 5

    async def main():
        arrived = asyncio.Event()
        waiting = []

        async def handler(pv, op, value):
            waiting.append(op)
            if len(waiting) == clients:
                arrived.set()
            await arrived.wait()
            op.reply()

        pv = scalar_pv()
        pv.onPut(handler)
        serve({"co:pv": pv})
        return await asyncio.gather(*(request("put") for _ in range(clients)))

    assert run(main) == [(True, "")] * clients


def test_coroutine_function_refused_without_a_running_loop(serve, verb):
    async def handler(pv, op, value):
        op.reply()

    pv = scalar_pv()
    install(pv, verb, lambda pv, op, value: op.error("previous handler"))
    with pytest.raises(TypeError, match="no event loop is running"):
        install(pv, verb, handler)
    serve({"co:pv": pv})
    # the handler installed before stays
    assert native_client(verb, "co:pv", *REQUESTS[verb][1]) == (False, "previous handler")


def test_coroutine_returned_without_a_loop_is_an_error_reply(serve, verb):
    """A plain callable returning a coroutine, installed where no loop ran:
    the coroutine is closed, never left unawaited."""
    async def body(op):
        op.reply()

    pv = scalar_pv()
    install(pv, verb, lambda pv, op, value: body(op))
    serve({"co:pv": pv})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = native_client(verb, "co:pv", *REQUESTS[verb][1])
        gc.collect()
    assert result[0] is False and result[1].startswith(
        "TypeError: the handler returned a coroutine, and no event loop was running")
    assert not [w for w in caught if issubclass(w.category, RuntimeWarning)]


def test_coroutine_of_a_closed_loop_is_an_error_reply(serve, verb):
    async def handler(pv, op, value):
        op.reply()

    async def install_in_a_loop():
        pv = scalar_pv()
        install(pv, verb, handler)
        return pv

    pv = asyncio.run(install_in_a_loop())  # that loop is closed now
    serve({"co:pv": pv})
    assert native_client(verb, "co:pv", *REQUESTS[verb][1]) == (False, "RuntimeError: Event loop is closed")
