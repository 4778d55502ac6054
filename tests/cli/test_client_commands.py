"""The client subcommands of `kelvane` (get, put, monitor, call, list,
discover) against the native PVXS test server, run as a subprocess the way
people run it.  Writes are witnessed by the native PVXS client."""
import json
import selectors
import socket
import subprocess
import sys

import pytest

from support import NativeServer, native_client

# what `kelvane get` prints (after the name) for the native server's PVs
INITIAL = {"double": "0.0", "array": "[1, 2, 3]", "enum": "zero"}


def test_get_several_pvs_in_the_order_asked(kelvane, native_server):
    names = [native_server.name(s) for s in ("enum", "double", "array")]
    proc = kelvane("get", *names)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"{n} {INITIAL[n.split(':')[1]]}" for n in names]
    assert proc.stderr == ""


def test_get_json_and_verbose(kelvane, native_server):
    proc = kelvane("get", "--json", "-v", native_server.name("enum"), native_server.name("array"))
    assert proc.returncode == 0, proc.stderr
    enum, array = [json.loads(line) for line in proc.stdout.splitlines()]
    assert enum["name"] == native_server.name("enum")
    assert enum["value"] == "zero" and enum["index"] == 0
    assert enum["structure"]["value"]["choices"] == ["zero", "one", "two"]
    assert "timestamp" not in enum  # the native server leaves timeStamp unset
    assert array["value"] == [1, 2, 3] and "index" not in array

    tree = kelvane("get", "-v", native_server.name("array"))
    assert tree.stdout.splitlines()[0] == native_server.name("array")
    assert "    int32_t[] value = {3}[1, 2, 3]" in tree.stdout.splitlines()[2]


def test_get_names_the_pv_that_failed_and_shows_the_others(kelvane, native_server):
    proc = kelvane("get", "-w", "0.5", native_server.name("nomonitor"), "NAT:missing",
                   native_server.name("double"))
    assert proc.returncode == 1
    assert proc.stdout.splitlines() == [f"{native_server.name('double')} 0.0"]
    assert proc.stderr.splitlines() == [
        f"{native_server.name('nomonitor')}: Get/Put/RPC not implemented for this PV",
        "NAT:missing: no answer within 0.5 s",
    ]


@pytest.mark.parametrize("suffix, args, witness", [
    ("double", ["2.5"], "double value = 2.5"),
    ("double", ["-2.5"], "double value = -2.5"),
    ("double", ["1e3"], "double value = 1000"),
    ("double", ["value=3", "alarm.severity=2", "alarm.message=high"],
     'int32_t severity = 2'),
    ("array", ["[4, 5]"], "int32_t[] value = {2}[4, 5]"),
    ("array", ["7", "8", "9"], "int32_t[] value = {3}[7, 8, 9]"),
    ("array", ["[]"], "int32_t[] value = {0}[]"),
    ("enum", ["two"], "int32_t index = 2"),
    ("enum", ["1"], "int32_t index = 1"),
    ("enum", ["value.index=2"], "int32_t index = 2"),
])
def test_put_takes_what_people_type(kelvane, native_server, suffix, args, witness):
    name = native_server.name(suffix)
    proc = kelvane("put", name, *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    ok, text = native_client("get", name)
    assert ok and witness in text, text


def test_put_fields_reach_the_server_together(kelvane, native_server):
    name = native_server.name("double")
    assert kelvane("put", name, "value=3", "alarm.severity=2", "alarm.message=high").returncode == 0
    got = json.loads(kelvane("get", "--json", "-v", name).stdout)
    assert got["value"] == 3.0
    assert got["structure"]["alarm"] == {"severity": 2, "status": 0, "message": "high"}


@pytest.mark.parametrize("suffix, args, message", [
    ("enum", ["seven"], "'seven' is not one of the choices zero, one, two"),
    ("enum", ["3"], "index 3 is out of range 0..2"),
    ("double", ["abc"], "'abc' is not a number"),
    ("double", ["1", "2"], "2 values given for a field that holds one"),
    ("double", ["nosuch=1", "value=2"], "no field 'nosuch'"),
    ("double", ["value=1", "2"], "give either values or FIELD=VALUE pairs"),
    ("array", ["[1, 2.5]"], "2.5 is not an integer"),
    ("nomonitor", ["1"], "Get/Put/RPC not implemented for this PV"),
])
def test_put_refusals_name_the_pv(kelvane, native_server, suffix, args, message):
    name = native_server.name(suffix)
    proc = kelvane("put", name, *args)
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"{name}: ") and message in proc.stderr, proc.stderr
    assert proc.stdout == ""


def test_put_to_a_missing_pv_times_out(kelvane, pva_env):
    proc = kelvane("put", "-w", "0.5", "NAT:missing", "1")
    assert (proc.returncode, proc.stderr) == (1, "NAT:missing: no answer within 0.5 s\n")


def test_call_sends_typed_arguments(kelvane, native_server):
    proc = kelvane("call", "--json", native_server.name("rpc"),
                   "a=1", "b=hi", "c=2.5", 'd="12"', "e=0x10", "f=")
    assert proc.returncode == 0, proc.stderr
    reply = json.loads(proc.stdout)
    assert reply["value"]["query"] == {"a": 1, "b": "hi", "c": 2.5, "d": "12", "e": 16, "f": ""}
    # the native server echoes the request: a text-mode line shows it as JSON
    text = kelvane("call", native_server.name("rpc"), "a=1").stdout
    assert text.startswith(native_server.name("rpc") + " {") and '"query": {"a": 1}' in text


@pytest.mark.parametrize("args, status, stderr", [
    (["NAT:double"], 1, "NAT:double: RPC not implemented"),
    (["-w", "0.5", "NAT:missing"], 1, "NAT:missing: no answer within 0.5 s"),
    (["NAT:rpc", "novalue"], 2, "'novalue' is not KEY=VALUE"),
])
def test_call_failures(kelvane, native_server, args, status, stderr):
    proc = kelvane("call", *args)
    assert proc.returncode == status
    assert stderr in proc.stderr, proc.stderr


@pytest.fixture
def counting_server(pva_env):
    """The native server with NAT:counter posting 1..50 every 20 ms."""
    server = NativeServer("NAT", env={"NATIVE_COUNTER_N": "50", "NATIVE_COUNTER_MS": "20"})
    yield server
    server.close()


def test_monitor_follows_each_pv_until_its_count(kelvane, counting_server):
    """One task per PV: NAT:counter stops after 3 updates, NAT:finite when
    its server ends it (after 2); then the tool ends."""
    counter, finite = counting_server.name("counter"), counting_server.name("finite")
    proc = kelvane("monitor", "-n", "3", "--json", counter, finite)
    assert proc.returncode == 0, proc.stderr
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r["value"] for r in records if r["name"] == counter] == [0, 1, 2]
    assert [r.get("value", r.get("event")) for r in records if r["name"] == finite] == \
        [1, 2, "finished"]


def test_monitor_shows_the_end_of_a_stream(kelvane, native_server):
    """The server ends NAT:finite after two values: the tool says so and
    stops following it."""
    text = kelvane("monitor", native_server.name("finite"))
    assert text.returncode == 0, text.stderr
    name = native_server.name("finite")
    assert text.stdout.splitlines() == [f"{name} 1", f"{name} 2", f"{name} *** finished"]
    as_json = kelvane("monitor", "--json", name)
    assert [json.loads(line) for line in as_json.stdout.splitlines()][-1] == \
        {"name": name, "event": "finished"}


@pytest.mark.parametrize("pv, message", [
    ("nomonitor", "Monitor operation not implemented by this PV"),
    ("missing", "no answer within 0.5 s"),
])
def test_monitor_failures_name_the_pv(kelvane, native_server, pv, message):
    name = native_server.name(pv)
    proc = kelvane("monitor", "-w", "0.5", name, native_server.name("finite"))
    assert proc.returncode == 1
    assert proc.stderr == f"{name}: {message}\n"
    # the other PV is followed all the same
    assert proc.stdout.splitlines()[-1] == f"{native_server.name('finite')} *** finished"


def test_monitor_ends_cleanly_on_ctrl_c(start, counting_server):
    running = start("monitor", counting_server.name("double"))
    assert running.line() == f"{counting_server.name('double')} 0.0"
    status, out, err = running.interrupt()
    assert (status, err) == (0, "")


def test_monitor_stops_quietly_when_its_reader_goes(kelvane_exe, counting_server):
    """`kelvane monitor X | head -1`: the closed pipe ends the tool without
    a traceback."""
    proc = subprocess.Popen([kelvane_exe, "monitor", counting_server.name("counter")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            assert sel.select(30), "no update within 30 s"
        proc.stdout.close()  # the reader goes; the next update fails to print
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, err) == (1, b"")


def test_get_interrupted_by_ctrl_c(start, monkeypatch):
    """Ctrl-C while a get waits: status 130 and no traceback.  The tool's
    search reaching a name server of the test's own (which never answers)
    shows that it is waiting."""
    with socket.create_server(("127.0.0.1", 0)) as name_server:
        name_server.settimeout(30)
        monkeypatch.setenv("EPICS_PVA_NAME_SERVERS", "127.0.0.1:%d" % name_server.getsockname()[1])
        running = start("get", "-w", "300", "NAT:missing")
        connection, _ = name_server.accept()
        with connection:
            status, out, err = running.interrupt()
    assert (status, out, err) == (130, "", "")


def test_list_one_server_and_every_server(kelvane, native_server, pva_env):
    server = f"127.0.0.1:{native_server.port}"
    expected = sorted(native_server.name(s) for s in
                      ("double", "array", "enum", "rpc", "counter"))
    listed = kelvane("list", server)
    assert listed.returncode == 0, listed.stderr
    assert set(expected) <= set(listed.stdout.splitlines())

    found = kelvane("list", "-w", "2", "--json")
    assert found.returncode == 0, found.stderr
    record = json.loads(found.stdout)
    assert record["server"] == server and set(expected) <= set(record["names"])


def test_list_finds_no_server(kelvane, pva_env):
    proc = kelvane("list", "-w", "0.5")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == "list: no server answered within 0.5 s\n"


def test_discover_reports_servers(kelvane, native_server):
    proc = kelvane("discover", "-n", "1", "-w", "20", "--json")
    assert proc.returncode == 0, proc.stderr
    record = json.loads(proc.stdout)
    assert record["event"] == "online"
    assert record["server"] == f"127.0.0.1:{native_server.port}"
    assert record["proto"] == "tcp" and record["version"] >= 1

    verbose = kelvane("discover", "-n", "1", "-w", "20", "-v")
    assert verbose.stdout.startswith(f"online 127.0.0.1:{native_server.port} peer=")


def test_discover_runs_until_its_timeout_or_ctrl_c(kelvane, start, native_server):
    quiet = kelvane("discover", "--no-ping", "-w", "0.5")
    assert (quiet.returncode, quiet.stderr) == (0, "")

    running = start("discover")
    assert running.line().startswith("online ")
    status, out, err = running.interrupt()
    assert (status, err) == (0, "")


@pytest.mark.parametrize("args", [
    [], ["get"], ["put", "X"], ["get", "-w", "0", "X"], ["get", "-w", "soon", "X"],
    ["monitor", "-n", "0", "X"], ["nosuch"],
])
def test_usage_errors(kelvane, args):
    proc = kelvane(*args)
    assert proc.returncode == 2
    assert proc.stdout == "" and "usage: kelvane" in proc.stderr


@pytest.mark.parametrize("args", [["--help"], *([c, "--help"] for c in
                         ("get", "put", "monitor", "call", "list", "discover", "serve"))])
def test_help(kelvane, args):
    proc = kelvane(*args)
    assert proc.returncode == 0 and proc.stdout.startswith("usage: kelvane"), proc.stderr


def test_python_dash_m_runs_the_same_tool(native_server):
    proc = subprocess.run([sys.executable, "-m", "kelvane", "get", native_server.name("enum")],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, f"{native_server.name('enum')} zero\n"), \
        proc.stderr
