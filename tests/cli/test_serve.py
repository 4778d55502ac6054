"""`kelvane serve` as a soft IOC, talked to by the `kelvane` client commands
and, as an independent witness of the types it serves, by the native PVXS
client."""
import getpass
import json
import pathlib
import re
import time
from datetime import datetime

import pytest

from support import native_client

ISO_8601 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{9})([+-]\d\d:\d\d)")

# command-line PV, what `kelvane get` shows, what the native client sees
COMMAND_LINE_PVS = [
    ("3", "3", "int32_t value = 3"),
    ("-7000000000", "-7000000000", "int64_t value = -7000000000"),
    ("2.5", "2.5", "double value = 2.5"),
    ("[1,2]", "[1, 2]", "int32_t[] value = {2}[1, 2]"),
    ("[0.5, 1]", "[0.5, 1.0]", "double[] value = {2}[0.5, 1]"),
    ('["a", "b"]', '["a", "b"]', 'string[] value = {2}["a", "b"]'),
    ("hello world", "hello world", 'string value = "hello world"'),
    ("http://host:80", "http://host:80", 'string value = "http://host:80"'),
    ("double", "0.0", "double value = 0"),
    ("uint16:7", "7", "uint16_t value = 7"),
    ("Int8:-3", "-3", "int8_t value = -3"),
    ("string:3", "3", 'string value = "3"'),
    ("float32[]:[1.5, 2]", "[1.5, 2.0]", "float[] value = {2}[1.5, 2]"),
    ("bool:yes", "true", "bool value = true"),
    ("enum:off, on", "off", 'string[] choices = {2}["off", "on"]'),
]


def parse_time(text):
    """An ISO 8601 time with nanoseconds, as the tool prints it."""
    match = ISO_8601.fullmatch(text)
    assert match, text
    moment = datetime.fromisoformat(text[:19] + match.group(2))
    return moment.timestamp() + int(match.group(1)) / 1e9


def test_command_line_pvs_have_the_types_they_say(kelvane, start):
    names = [f"cl:{i}" for i in range(len(COMMAND_LINE_PVS))]
    server = start("serve", *(f"{n}={given}" for n, (given, _, _) in zip(names, COMMAND_LINE_PVS)))
    assert server.err_line().startswith("kelvane serve: serving cl:0 (Int32, writable)")
    got = kelvane("get", *names)
    assert got.returncode == 0, got.stderr
    lines = got.stdout.splitlines()
    for name, line, (given, shown, witness) in zip(names, lines, COMMAND_LINE_PVS):
        stamp, value = line.split(" ", 2)[1:]
        assert value == shown, (given, line)
        assert abs(parse_time(stamp) - time.time()) < 300, line
        ok, text = native_client("get", name)
        assert ok and witness in text, (given, text)
    assert server.interrupt()[0] == 0


def test_puts_update_value_and_time(kelvane, start, served):
    before = json.loads(kelvane("get", "--json", "sv:temp").stdout)
    follower = start("monitor", "sv:temp")
    assert follower.line().endswith(" 21.5")

    proc = kelvane("put", "sv:temp", "22.75")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")

    after = json.loads(kelvane("get", "--json", "sv:temp").stdout)
    assert after["value"] == 22.75
    assert parse_time(after["timestamp"]) > parse_time(before["timestamp"])
    # the monitor sees the put, and so does the server's own output
    assert follower.line() == f"sv:temp {after['timestamp']} 22.75"
    assert served.line() == f"sv:temp {after['timestamp']} 22.75"


@pytest.mark.parametrize("name, args, shown", [
    ("sv:count", ["-4"], "-4"),
    ("sv:count", ["value=5", "alarm.severity=1"], "5"),
    ("sv:wave", ["9", "8"], "[9, 8]"),
    ("sv:text", ["a=b c"], "a=b c"),  # names no field: the text itself
    ("sv:mode", ["on"], "on"),
    ("sv:mode", ["0"], "off"),
    ("sv:names", ["[x, y z]"], '["x", "y z"]'),
])
def test_put_then_get(kelvane, served, name, args, shown):
    assert kelvane("put", name, *args).returncode == 0
    line = kelvane("get", name).stdout.rstrip("\n")
    assert line.split(" ", 2)[2] == shown


def test_initial_values_from_the_file(kelvane, served):
    got = kelvane("get", "--json", "sv:mode", "sv:limit", "sv:names")
    mode, limit, names = [json.loads(line) for line in got.stdout.splitlines()]
    assert (mode["value"], mode["index"]) == ("standby", 1)
    assert limit["value"] == 10.5
    assert names["value"] == ["a", "b"]


@pytest.mark.parametrize("name", ["sv:ro", "sv:limit"])
def test_read_only_pvs_refuse_puts(kelvane, served, name):
    """Refused by the server for every client, with PVXS's message."""
    before = kelvane("get", name).stdout
    proc = kelvane("put", name, "99")
    assert (proc.returncode, proc.stderr) == (1, f"{name}: Read-only PV\n")
    ok, text = native_client("put", name, "value=99")
    assert (ok, text) == (False, "Read-only PV")
    assert kelvane("get", name).stdout == before
    assert served.interrupt()[1] == ""  # no put was shown


def test_enum_index_checked_by_the_server(served):
    """A client that does not check (the native one) is refused by the
    server itself."""
    ok, text = native_client("put", "sv:mode", "value.index=7")
    assert not ok and "index 7 is out of range 0..2" in text
    ok, text = native_client("get", "sv:mode")
    assert ok and "int32_t index = 1" in text


def test_list_and_discover_find_the_server(kelvane, served):
    listed = kelvane("list", "-w", "2", "-v")
    assert listed.returncode == 0, listed.stderr
    servers_and_names = [line.split(" ") for line in listed.stdout.splitlines()]
    assert sorted(name for _, name in servers_and_names) == sorted(
        ["sv:temp", "sv:count", "sv:wave", "sv:text", "sv:ro", "sv:mode", "sv:limit", "sv:names"])
    found = kelvane("discover", "-n", "1", "-w", "20")
    assert found.stdout == f"online {servers_and_names[0][0]}\n"


def test_quiet_server_from_a_json_file(kelvane, start, tmp_path):
    path = tmp_path / "pvs.json"
    path.write_text(json.dumps({"pvs": {"js:wave": {"type": "double[]", "value": [1, 2.5]}}}))
    server = start("serve", "-q", "-f", str(path))
    assert server.err_line() == \
        "kelvane serve: serving js:wave (Float64A, writable); Ctrl-C stops"
    assert kelvane("put", "js:wave", "[3, 4]").returncode == 0
    assert kelvane("get", "js:wave").stdout.split(" ", 2)[2] == "[3.0, 4.0]\n"
    assert server.interrupt() == (0, "", "")


@pytest.mark.parametrize("args, content, message", [
    ([], None, "nothing to serve"),
    (["x=enum:"], None, "x: an enum needs its choices"),
    (["x=int32:abc"], None, "x: 'abc' is not an integer"),
    (["x=uint8:-1"], None, "x: -1 is negative, the field is unsigned"),
    (["x=1", "x=2"], None, "x is given twice"),
    (["x=1", "-r", "y"], None, "--read-only y: no such PV"),
    (["=1"], None, "give a PV as NAME=VALUE"),
    (["-f", "{file}"], '{"pvs": {"x": {"type": "dbl"}}}', "pvs.x: unknown type 'dbl'"),
    (["-f", "{file}"], '{"pvs": {"x": {"type": "double", "colour": 1}}}',
     "pvs.x: unknown key 'colour'"),
    (["-f", "{file}"], '{"pvs": {"x": {"value": 1}}}', "pvs.x: no type"),
    (["-f", "{file}"], '{"pvs": {"x": {"type": "enum", "choices": ["a"], "value": "b"}}}',
     "'b' is not one of the choices a"),
    (["-f", "{file}"], '{"pvs": {"x": {"type": "int32", "choices": ["a"]}}}',
     "pvs.x: unknown key 'choices' for type 'int32' (it belongs to enum)"),
    (["-f", "{file}"], "[1, 2]", "expected a table 'pvs'"),
    (["-f", "{file}"], "pvs = [", "pvs.txt: "),
    (["-f", "{dir}/missing.toml"], None, "No such file"),
])
def test_serve_usage_errors(kelvane, tmp_path, args, content, message):
    path = tmp_path / "pvs.txt"
    if content is not None:
        path.write_text(content)
    args = [a.format(file=path, dir=tmp_path) for a in args]
    proc = kelvane("serve", *args, timeout=60)
    assert proc.returncode == 2
    assert "usage: kelvane serve" in proc.stderr and message in proc.stderr, proc.stderr


def test_the_readme_file_example(kelvane, start, tmp_path):
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = re.findall(r"^```toml\n(.*?)^```", readme, re.M | re.S)
    assert len(blocks) == 1
    path = tmp_path / "lab.toml"
    path.write_text(blocks[0])
    server = start("serve", "-f", str(path))
    assert server.err_line().startswith(
        "kelvane serve: serving LAB:temp (Float64, writers operator, physicist)")
    got = kelvane("get", "--json", "-v", "LAB:temp", "LAB:mode", "LAB:limit", "LAB:runs",
                  "LAB:camera")
    temp, mode, limit, runs, camera = [json.loads(line) for line in got.stdout.splitlines()]
    assert [temp["value"], mode["value"], limit["value"]] == [21.5, "standby", 80.0]
    assert temp["structure"]["display"]["units"] == "degC"
    assert temp["structure"]["control"]["limitHigh"] == 40.0
    assert temp["structure"]["valueAlarm"]["highAlarmSeverity"] == 2
    assert runs["value"] == {"run": [1, 2], "energy": [2.5, 3.0]}
    assert camera["value"] == list(range(8))
    assert [d["size"] for d in camera["structure"]["dimension"]] == [4, 2]
    refused = kelvane("put", "LAB:limit", "90")
    assert (refused.returncode, refused.stderr) == (1, "LAB:limit: Read-only PV\n")
    if getpass.getuser() not in ("operator", "physicist"):
        refused = kelvane("put", "LAB:temp", "22")
        assert refused.returncode == 1 and "is not one of this PV's writers" in refused.stderr
    assert server.interrupt()[0] == 0
