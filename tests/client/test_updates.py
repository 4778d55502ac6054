"""What monitor updates carry: change marks that follow what the server
posted, and timestamps and alarms exactly as posted."""
import asyncio

import pytest

from kelvane.client import Context
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import (Alarm, AlarmSeverityEnum, AlarmStatusEnum, NTScalar, TimeStamp, get_alarm,
                        get_timestamp, set_alarm, set_timestamp)
from kelvane.server import Server, SharedPV

TIMEOUT = 10.0


@pytest.fixture
def posted(pva_env):
    """A Server with up:double (NTScalar Float64 = 1.5, its timestamp and
    alarm set); yields a function that posts an update built by a given
    function from an empty value of the PV's type."""
    proto = NTScalar(T.Float64).create()
    proto.value = 1.5
    set_timestamp(proto, TimeStamp(1700000000, 1))
    set_alarm(proto, AlarmSeverityEnum.NO_ALARM)
    pv = SharedPV()
    pv.open(proto)

    def post(fill):
        update = proto.cloneEmpty()
        fill(update)
        pv.post(update)

    with Server({"up:double": pv}):
        yield post


def assign(**fields):
    return lambda v: v.assign(fields)


@pytest.mark.parametrize("fill, changed, unchanged", [
    (assign(value=2.5), ["value"], {"alarm.severity": 0}),
    (assign(alarm={"severity": 2, "message": "hot"}), ["alarm.severity", "alarm.message"], {"value": 1.5}),
    (lambda v: set_timestamp(v, 1700000001.5),
     ["timeStamp.secondsPastEpoch", "timeStamp.nanoseconds"], {"value": 1.5}),
    (lambda v: (v.assign({"value": 3.0}), set_alarm(v, AlarmSeverityEnum.MINOR, AlarmStatusEnum.DEVICE, "x")),
     ["value", "alarm.severity", "alarm.status", "alarm.message"], {"timeStamp.nanoseconds": 1}),
])
def test_changed_fields_follow_what_the_server_posted(posted, fill, changed, unchanged):
    """Each update names the fields the post carried; the fields it did not
    carry keep their earlier content and are not marked."""
    async def main():
        ctx = Context()
        sub = ctx.channel("up:double").monitor()
        first = await asyncio.wait_for(sub.pop(), TIMEOUT)
        posted(fill)
        return first, await asyncio.wait_for(sub.pop(), TIMEOUT)

    first, update = asyncio.run(main())
    assert first.is_changed("value")
    assert update.changed_fields() == changed
    for name in changed:
        assert update.is_changed(name)
    for name, value in unchanged.items():
        assert not update.is_changed(name)
        assert update[name].as_py() == value


def test_timestamps_and_alarms_arrive_as_posted(posted):
    stamp = TimeStamp(1709294400, 123_456_789, 3)
    alarm = Alarm(AlarmSeverityEnum.MAJOR, AlarmStatusEnum.DRIVER, "lost sync")

    def fill(v):
        v.value = 4.0
        set_timestamp(v, stamp)
        set_alarm(v, alarm)

    async def main():
        ctx = Context()
        sub = ctx.monitor("up:double")
        await asyncio.wait_for(sub.pop(), TIMEOUT)
        posted(fill)
        return await asyncio.wait_for(sub.pop(), TIMEOUT)

    update = asyncio.run(main())
    assert get_timestamp(update) == stamp
    assert get_timestamp(update).nanoseconds == 123_456_789
    assert get_alarm(update) == alarm
