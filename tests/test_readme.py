"""The README's Python code blocks run as written: the client blocks
against a server with the PV names they use, the server blocks driven by a
client and stopped with Ctrl-C.  The programs in examples/ run too."""
import array
import asyncio
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import pytest

from kelvane.client import Context, RemoteError
from kelvane.data import TypeCodeEnum as T
from kelvane.nt import NTEnum, NTScalar
from kelvane.server import Server, SharedPV
from support import run_python

REPO = pathlib.Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)
TIMEOUT = 20.0


def readme_blocks(language):
    text = (REPO / "README.md").read_text()
    return [pytest.param(m.group(2), id=f"README line {text.count(chr(10), 0, m.start()) + 1}")
            for m in FENCE.finditer(text) if m.group(1) == language]


PYTHON = readme_blocks("python")
CLIENT_BLOCKS = [b for b in PYTHON if "Server(" not in b.values[0]]
SERVER_BLOCKS = [b for b in PYTHON if "Server(" in b.values[0]]
# Names a client block may use without the server having them: it shows
# what happens to a PV that nobody serves.
UNSERVED = {"LAB:nosuch"}
# What a client block shows, by a line of its code.
SHOWS = [
    ('ctx.rpc("LAB:calc", a=2, b=0.5)', r"^a \* b = 1\.0$"),
    ('follow("LAB:current")', r"\A([0-9.]+\n){5}\Z"),
    ("tasks.create_task", r"^LAB:voltage 12\.0\n(.|\n)*^stopped after 2 s$"),
    ('ctx.get("LAB:nosuch")', r"^LAB:nosuch failed: TimeoutError"),
    ("np.asarray", r"^float64 \(100000,\) 49999\.5$"),
    ("wave.info()", r"\A0 NO_ALARM\nepics:nt/NTScalarArray:1\.0 double\[\]\n12\.5\n\Z"),
    ("current.connection_changes()", r"\AConnected\nvalue changed: \['value'(, [^]]*)?\]\n\Z"),
    ("subnet.as_env()", r"\A10\.0\.1\.255\n\['127\.0\.0\.1:\d+'\]\n\Z"),
    ("set_alarm(reading", r"\A\['value', 'alarm\.severity', 'alarm\.status', 'alarm\.message', "
                          r"'timeStamp\.secondsPastEpoch', 'timeStamp\.nanoseconds'\]\n"
                          r"Alarm\(<AlarmSeverityEnum\.MINOR: 1>, <AlarmStatusEnum\.DEVICE: 1>, 'drifting'\) UTC\n\Z"),
]


class LabPV:
    """A served PV with its prototype: puts are posted as updates of exactly
    its type and answered; `post(**fields)` updates it from the test."""

    def __init__(self, proto):
        self.proto = proto
        self.pv = SharedPV()
        self.pv.open(proto)
        self.pv.onPut(self.on_put)

    def on_put(self, pv, op, value):
        update = self.proto.cloneEmpty()
        update.assign(value)
        pv.post(update)
        op.reply()

    def post(self, **fields):
        update = self.proto.cloneEmpty()
        update.assign(fields)
        self.pv.post(update)


def scalar(code, value):
    proto = NTScalar(code).create()
    proto.value = value
    return LabPV(proto)


def multiply(pv, op, request):
    reply = NTScalar(T.Float64).create()
    reply.value = request.query.a.as_float() * request.query.b.as_float()
    op.reply(reply)


@pytest.fixture
def lab(pva_env):
    """The PVs the README's client blocks use, served from this process:
    LAB:current (double, posted every 50 ms), LAB:voltage (double),
    LAB:shutter (enum closed/open), LAB:waveform (100000 doubles) and
    LAB:calc (RPC a * b)."""
    current = scalar(T.Float64, 1.5)
    shutter_proto = NTEnum().create()
    shutter_proto.assign({"value": {"index": 0, "choices": ["closed", "open"]}})
    calc = SharedPV()
    calc.onRPC(multiply)
    pvs = {
        "LAB:current": current.pv,
        "LAB:voltage": scalar(T.Float64, 12.0).pv,
        "LAB:shutter": LabPV(shutter_proto).pv,
        "LAB:waveform": scalar(T.Float64A, array.array("d", range(100_000))).pv,
        "LAB:calc": calc,
    }
    stop = threading.Event()

    def tick():
        n = 0
        while not stop.wait(0.05):
            n += 1
            current.post(value=1.5 + n / 100)

    ticker = threading.Thread(target=tick)
    with Server(pvs):
        ticker.start()
        try:
            yield set(pvs)
        finally:
            stop.set()
            ticker.join(TIMEOUT)


@pytest.mark.parametrize("code", CLIENT_BLOCKS)
def test_client_blocks_run(lab, code):
    if "import numpy" in code:
        pytest.importorskip("numpy")
    assert set(re.findall(r'"(LAB:[\w:]+)"', code)) - UNSERVED <= lab
    proc = run_python(code, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert proc.stdout
    for line, shown in SHOWS:
        if line in code:
            assert re.search(shown, proc.stdout, re.M), proc.stdout


async def answer(operation):
    return await asyncio.wait_for(operation, TIMEOUT)


async def drive_setpoint_and_scale():
    ctx = Context()
    await answer(ctx.put("LAB:setpoint", {"value": 5}))
    assert (await answer(ctx.get("LAB:setpoint"))).value.as_float() == 5.0
    with pytest.raises(RemoteError, match="^ValueError: out of range$"):
        await answer(ctx.put("LAB:setpoint", {"value": 11}))
    assert (await answer(ctx.rpc("LAB:scale", x=2.5))).value.as_float() == 5.0


async def drive_power_supply():
    ctx = Context()
    assert (await answer(ctx.get("LAB:psu:low"))).value.as_float() == -10.0
    assert (await answer(ctx.get("LAB:psu:high"))).value.as_float() == 10.0
    sub = ctx.monitor("LAB:psu:readback")
    try:
        await answer(ctx.put("LAB:psu:setpoint", {"value": 2}))
        readings = []
        async with asyncio.timeout(TIMEOUT):  # 0.5 per 0.1 s: there in about 0.4 s
            while not readings or readings[-1] != 2.0:
                update = await sub.pop()
                assert not isinstance(update, Exception), update
                readings.append(update.value.as_float())
        assert readings == sorted(readings) and len(readings) >= 4
    finally:
        sub.cancel()
    with pytest.raises(RemoteError, match="^20.0 is outside -10.0..10.0$"):
        await answer(ctx.put("LAB:psu:setpoint", {"value": 20}))
    with pytest.raises(RemoteError, match="^read-only$"):
        await answer(ctx.put("LAB:psu:high", {"value": 50}))


async def drive_magnet():
    ctx = Context()
    setpoint = await answer(ctx.get("LAB:mag:setpoint"))
    assert (setpoint.display.limitHigh.as_float(), setpoint.display.units.as_string(),
            setpoint.control.minStep.as_float()) == (10.0, "A", 0.01)
    sub = ctx.monitor("LAB:mag:readback")
    try:
        await answer(ctx.put("LAB:mag:setpoint", {"value": 1}))
        async with asyncio.timeout(TIMEOUT):  # 0.5 per 0.1 s: there in about 0.2 s
            while True:
                update = await sub.pop()
                assert not isinstance(update, Exception), update
                if update.value.as_float() == 1.0:
                    break
        assert update.timeStamp.secondsPastEpoch.as_int() > 0  # stamped
        assert update.valueAlarm.highAlarmLimit.as_float() == 9.5
    finally:
        sub.cancel()
    with pytest.raises(RemoteError, match="^20.0 is outside -10.0..10.0$"):
        await answer(ctx.put("LAB:mag:setpoint", {"value": 20}))
    with pytest.raises(RemoteError, match="^Read-only PV$"):
        await answer(ctx.put("LAB:mag:readback", {"value": 5}))


# A server block is recognised by a name it serves.
DRIVERS = {"LAB:scale": drive_setpoint_and_scale, "LAB:psu:setpoint": drive_power_supply,
           "LAB:mag:setpoint": drive_magnet}


@pytest.mark.parametrize("code", SERVER_BLOCKS)
def test_server_blocks_serve_until_ctrl_c(pva_env, code):
    drivers = [drive for name, drive in DRIVERS.items() if f'"{name}"' in code]
    assert len(drivers) == 1, "a README server block without a driver in tests/test_readme.py"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        asyncio.run(drivers[0]())  # it answers: it is serving, Ctrl-C is handled
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, err) == (0, "")
    assert out.startswith("serving ")


@pytest.mark.parametrize("path", sorted((REPO / "examples").glob("*.py")), ids=lambda p: p.name)
def test_examples_run(path):
    proc = subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr


def test_every_expected_output_has_its_block():
    codes = [block.values[0] for block in CLIENT_BLOCKS]
    assert [line for line, _ in SHOWS if not any(line in code for code in codes)] == []
