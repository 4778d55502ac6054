"""Posts stay whole for every subscriber: a subscriber whose queue on the
server is full (here one paused and resumed over and over) has new updates
squashed into its last queued entry, and that must not change what the
other subscribers of the PV have queued."""
import asyncio
import threading
import time

from kelvane.client import Context
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTScalar
from kelvane.server import SharedPV

POSTS = 6000
TIMEOUT = 10


def counter_pv():
    proto = NTScalar(T.Int64).create()
    proto.value = 0
    pv = SharedPV()
    pv.open(proto)

    def post_all():
        for n in range(1, POSTS + 1):
            update = proto.cloneEmpty()
            update.value = n
            pv.post(update)
            if n % 40 == 0:
                time.sleep(0.002)  # bursts, so that queues fill and drain

    return pv, post_all


async def receive_all(sub, seen):
    while not seen or seen[-1] != POSTS:
        seen.append((await asyncio.wait_for(sub.pop(), TIMEOUT)).value.as_py())


async def drain(sub):
    while True:
        await sub.pop()


async def pause_and_resume(subs):
    while True:
        for sub in subs:
            sub.pause()
        await asyncio.sleep(0.003)
        for sub in subs:
            sub.resume()
        await asyncio.sleep(0.0005)


def test_slow_subscribers_leave_others_whole(serve):
    pv, post_all = counter_pv()
    serve({"wp:count": pv})

    async def main():
        slow_ctx, fast_ctx = Context(), Context()
        slow = [slow_ctx.monitor("wp:count") for _ in range(3)]
        fast = [fast_ctx.monitor("wp:count") for _ in range(3)]
        for sub in slow + fast:
            assert (await asyncio.wait_for(sub.pop(), TIMEOUT)).value.as_py() == 0
        helpers = [asyncio.create_task(drain(sub)) for sub in slow]
        helpers.append(asyncio.create_task(pause_and_resume(slow)))
        poster = threading.Thread(target=post_all)
        poster.start()
        seen = [[] for _ in fast]
        try:
            await asyncio.gather(*(receive_all(sub, s) for sub, s in zip(fast, seen)))
        finally:
            for task in helpers:
                task.cancel()
            await asyncio.to_thread(poster.join, TIMEOUT)
        return seen

    seen = asyncio.run(asyncio.wait_for(main(), 6 * TIMEOUT))
    for received in seen:
        # every subscriber's own updates: each newer than the one before
        out_of_order = [(a, b) for a, b in zip(received, received[1:]) if b <= a]
        assert not out_of_order, out_of_order[:5]
