"""`kelvane serve` beyond plain scalars and enums: metadata in the PV
(display, control, valueAlarm), tables, images (NTNDArray), per-PV writers,
timestamps, and an isolated server.  The console script serves and reads;
the native PVXS client is the independent witness of the types."""
import asyncio
import getpass
import json
import re
import subprocess
import textwrap

import pytest

from kelvane.client import Context, RemoteError
from support import native_client

ME = getpass.getuser()

TYPED_FILE = f"""\
[pvs."ty:temp"]
type = "double"
value = 21.5
display = {{limitLow = 0, limitHigh = 50, units = "degC", precision = 2, form = "Hex", description = "room"}}
control = {{limitLow = 5, limitHigh = 40, minStep = 0.5}}
valueAlarm = {{active = true, highAlarmLimit = 45, highAlarmSeverity = "major", lowAlarmSeverity = 1}}
writers = ["{ME}", "operator"]

[pvs."ty:count"]
type = "uint16"
value = 7
display = {{limitHigh = 100, units = "counts"}}

[pvs."ty:label"]
type = "string"
value = "beam"
display = {{description = "what is measured", units = "-"}}

[pvs."ty:mode"]
type = "enum"
choices = ["off", "on"]
display = {{description = "shutter mode"}}

[pvs."ty:guarded"]
type = "int32"
value = 1
writers = ["somebody-else", "operator"]

[pvs."ty:runs"]
type = "table"
columns = [{{name = "run", type = "int32", label = "Run"}},
           {{name = "energy", type = "double", label = "Energy (GeV)"}},
           {{name = "note", type = "string"}}]
rows = [[1, 2.5, "first"], {{run = 2, energy = 3, note = "second"}}]

[pvs."ty:image"]
type = "ndarray"
element = "uint16"
dimensions = [3, 2]
value = [[0, 1, 2], [3, 4, 5]]

[pvs."ty:frame"]
type = "ndarray"
element = "float64"
dimensions = [2, 2, 2]
writable = false
"""


def read_json(kelvane, *names, verbose=True):
    proc = kelvane("get", "--json", *(["-v"] if verbose else []), *names)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.fixture
def typed(start, tmp_path):
    """`kelvane serve -f` of TYPED_FILE; stopped at the end with status 0."""
    path = tmp_path / "typed.toml"
    path.write_text(TYPED_FILE)
    server = start("serve", "-f", str(path))
    ready = server.err_line()
    assert ready == (
        "kelvane serve: serving ty:temp (Float64, writers " + ME + ", operator), "
        "ty:count (UInt16, writable), ty:label (String, writable), ty:mode (enum, writable), "
        "ty:guarded (Int32, writers somebody-else, operator), "
        "ty:runs (table of 3 columns, writable), ty:image (ndarray of UInt16 3x2, writable), "
        "ty:frame (ndarray of Float64 2x2x2, read-only); Ctrl-C stops"), ready
    yield server
    status, _, err = server.interrupt()
    assert status == 0 and "Traceback" not in err, err


# ---------------------------------------------------------------- metadata

# PV, the parts `kelvane get --json -v` shows, the native client's text
METADATA = [
    ("ty:temp", {
        "display": {"limitLow": 0.0, "limitHigh": 50.0, "description": "room", "units": "degC",
                    "precision": 2, "form": {"index": 4, "choices": [
                        "Default", "String", "Binary", "Decimal", "Hex", "Exponential",
                        "Engineering"]}},
        "control": {"limitLow": 5.0, "limitHigh": 40.0, "minStep": 0.5},
        "valueAlarm": {"active": True, "lowAlarmLimit": 0.0, "lowWarningLimit": 0.0,
                       "highWarningLimit": 0.0, "highAlarmLimit": 45.0, "lowAlarmSeverity": 1,
                       "lowWarningSeverity": 0, "highWarningSeverity": 0,
                       "highAlarmSeverity": 2, "hysteresis": 0.0}},
     ["double limitHigh = 50", 'string units = "degC"', "double minStep = 0.5",
      "int32_t highAlarmSeverity = 2", "int32_t precision = 2"]),
    ("ty:count", {"display": {"limitLow": 0, "limitHigh": 100, "description": "",
                              "units": "counts"}},
     ["uint16_t limitHigh = 100", "uint16_t value = 7"]),
    ("ty:label", {"display": {"description": "what is measured", "units": "-"}},
     ['string description = "what is measured"']),
    ("ty:mode", {"display": {"description": "shutter mode"}},
     ['string description = "shutter mode"']),
]


@pytest.mark.parametrize("name, parts, witness", METADATA, ids=[m[0] for m in METADATA])
def test_metadata_is_in_the_pv(kelvane, typed, name, parts, witness):
    [got] = read_json(kelvane, name)
    structure = got["structure"]
    assert {part: structure.get(part) for part in parts} == parts
    # parts not asked for are not there
    assert not {"display", "control", "valueAlarm"} - set(parts) & set(structure)
    tree = kelvane("get", "-v", name).stdout
    assert all(line in tree for line in witness), tree
    ok, text = native_client("get", name)
    assert ok and all(line in text for line in witness), text


def test_puts_keep_the_metadata(kelvane, typed):
    assert kelvane("put", "ty:temp", "30").returncode == 0
    [got] = read_json(kelvane, "ty:temp")
    assert got["value"] == 30.0
    assert got["structure"]["display"]["units"] == "degC"
    assert got["structure"]["control"]["limitHigh"] == 40.0


# ----------------------------------------------------------------- tables

def test_table_reads_back(kelvane, typed):
    [got] = read_json(kelvane, "ty:runs")
    assert got["value"] == {"run": [1, 2], "energy": [2.5, 3.0], "note": ["first", "second"]}
    assert got["structure"]["labels"] == ["Run", "Energy (GeV)", "note"]
    ok, text = native_client("get", "ty:runs")
    assert ok, text
    assert text.startswith('struct "epics:nt/NTTable:1.0"')
    assert 'string[] labels = {3}["Run", "Energy (GeV)", "note"]' in text
    assert "double[] energy = {2}[2.5, 3]" in text


def test_table_columns_take_puts(kelvane, typed):
    proc = kelvane("put", "ty:runs", "value.run=[7, 8, 9]", 'value.note=["a", "b", "c"]')
    assert (proc.returncode, proc.stderr) == (0, "")
    [got] = read_json(kelvane, "ty:runs", verbose=False)
    assert got["value"] == {"run": [7, 8, 9], "energy": [2.5, 3.0], "note": ["a", "b", "c"]}
    assert typed.line().startswith("ty:runs ")  # the server shows the put


# ----------------------------------------------------------------- images

def test_image_reads_back(kelvane, typed):
    image, frame = read_json(kelvane, "ty:image", "ty:frame")
    assert image["value"] == [0, 1, 2, 3, 4, 5]
    assert image["structure"]["value"] == {"ushortValue": [0, 1, 2, 3, 4, 5]}
    assert [d["size"] for d in image["structure"]["dimension"]] == [3, 2]
    assert (image["structure"]["compressedSize"], image["structure"]["uncompressedSize"]) == \
        (12, 12)
    assert image["structure"]["dataTimeStamp"] == {
        key: image["structure"]["timeStamp"][key]
        for key in ("secondsPastEpoch", "nanoseconds", "userTag")}
    assert frame["value"] == [0.0] * 8  # zeros when no value is given
    assert [d["size"] for d in frame["structure"]["dimension"]] == [2, 2, 2]
    ok, text = native_client("get", "ty:image")
    assert ok, text
    assert text.startswith('struct "epics:nt/NTNDArray:1.0"')
    assert "union value.ushortValue uint16_t[] = {6}[0, 1, 2, 3, 4, 5]" in text
    assert "int64_t uncompressedSize = 12" in text
    assert re.findall(r"int32_t size = (\d+)", text) == ["3", "2"], text


@pytest.mark.parametrize("args, error", [
    (["9", "8", "7", "6", "5", "4"], None),
    (["[10, 11, 12, 13, 14, 15]"], None),
    (["1", "2", "3"], "ty:image: 3 elements given, the dimensions 3x2 hold 6\n"),
    (["[1, -2, 3, 4, 5, 6]"], "ty:image: -2 is negative, the field is unsigned\n"),
])
def test_image_takes_puts_of_its_size(kelvane, typed, args, error):
    before = read_json(kelvane, "ty:image", verbose=False)[0]["value"]
    proc = kelvane("put", "ty:image", *args)
    after = read_json(kelvane, "ty:image", verbose=False)[0]["value"]
    if error is None:
        assert (proc.returncode, proc.stderr) == (0, "")
        assert after == [int(a) for a in re.findall(r"\d+", " ".join(args))]
    else:
        assert (proc.returncode, proc.stderr) == (1, error)
        assert after == before


def test_image_refuses_another_element_type(kelvane, typed):
    """A client may put any member of the union; the server keeps the
    image's element type (and so its sizes) as they were."""

    async def put_doubles():
        ctx = Context()
        try:
            await asyncio.wait_for(ctx.put("ty:image", {"value": {"doubleValue": [1.0] * 6}}), 10)
        finally:
            ctx.close()

    with pytest.raises(RemoteError, match="^this image holds ushortValue, not doubleValue$"):
        asyncio.run(put_doubles())
    assert read_json(kelvane, "ty:image")[0]["structure"]["value"] == \
        {"ushortValue": [0, 1, 2, 3, 4, 5]}


def test_read_only_image(kelvane, typed):
    proc = kelvane("put", "ty:frame", *["1"] * 8)
    assert (proc.returncode, proc.stderr) == (1, "ty:frame: Read-only PV\n")


# ---------------------------------------------------------------- writers

@pytest.mark.parametrize("name, allowed", [("ty:temp", True), ("ty:guarded", False)])
def test_writers_decide_who_may_put(kelvane, typed, name, allowed):
    before = read_json(kelvane, name, verbose=False)[0]["value"]
    ours = kelvane("put", name, "12")
    ok, text = native_client("put", name, "value=13")
    after = read_json(kelvane, name, verbose=False)[0]["value"]
    if allowed:
        assert (ours.returncode, ours.stderr, ok) == (0, "", True), (ours.stderr, text)
        assert after == 13
    else:
        message = (f"puts from account {ME!r} are refused: "
                   "it is not one of this PV's writers")
        assert (ours.returncode, ours.stderr) == (1, f"{name}: {message}\n")
        assert (ok, text) == (False, message)
        assert after == before


# -------------------------------------------------------------- timestamps

def test_a_put_may_set_its_own_timestamp(kelvane, typed):
    """Puts are stamped with the time, except one that carries its own."""
    assert kelvane("put", "ty:count", "8").returncode == 0
    [stamped] = read_json(kelvane, "ty:count")
    assert stamped["structure"]["timeStamp"]["secondsPastEpoch"] > 1_600_000_000
    proc = kelvane("put", "ty:count", "value=9", "timeStamp.secondsPastEpoch=1000000000",
                   "timeStamp.nanoseconds=5")
    assert proc.returncode == 0, proc.stderr
    [kept] = read_json(kelvane, "ty:count")
    assert kept["value"] == 9
    assert kept["structure"]["timeStamp"]["secondsPastEpoch"] == 1_000_000_000
    assert kept["structure"]["timeStamp"]["nanoseconds"] == 5


# --------------------------------------------------------------- isolated

def test_isolated_server_prints_the_settings_that_reach_it(kelvane, start):
    server = start("serve", "--isolated", "iso:x=1.5", "iso:mode=enum:a,b")
    lines = []
    while not (lines and lines[-1].startswith("kelvane serve: serving")):
        lines.append(server.err_line())
        assert len(lines) < 20, lines
    assert lines[0].startswith("# ")
    assert all(line.startswith("export EPICS_PVA_") for line in lines[1:-1]), lines
    # the lines are shell: let a shell read them, as a user would
    shell = subprocess.run(["sh", "-c", "\n".join(lines[:-1]) + "\nenv"], capture_output=True,
                           text=True, timeout=30, check=True)
    env = dict(line.split("=", 1) for line in shell.stdout.splitlines()
               if line.startswith("EPICS_PVA_"))
    assert env["EPICS_PVA_ADDR_LIST"] == "127.0.0.1"
    assert env["EPICS_PVA_AUTO_ADDR_LIST"] == "NO"

    got = kelvane("get", "iso:x", "iso:mode", env=env)
    assert got.returncode == 0, got.stderr
    assert [line.split(" ")[-1] for line in got.stdout.splitlines()] == ["1.5", "a"]
    assert kelvane("put", "iso:mode", "b", env=env).returncode == 0
    assert server.line().startswith("iso:mode ")  # the put is shown
    listed = kelvane("list", "-w", "2", env=env)
    assert sorted(listed.stdout.split()) == ["iso:mode", "iso:x"]
    # on this test's usual settings the server is not found
    hidden = kelvane("get", "-w", "1", "iso:x")
    assert (hidden.returncode, hidden.stderr) == (1, "iso:x: no answer within 1 s\n")
    assert server.interrupt()[0] == 0


# ----------------------------------------------------------- usage errors

@pytest.mark.parametrize("content, message", [
    ('x = {type = "double", display = {colour = 1}}',
     "x: display has no field 'colour' here (known: limitLow, limitHigh, description, "
     "units)"),
    ('x = {type = "string", display = {precision = 1}}',
     "x: display has no field 'precision' here (known: description, units)"),
    ('x = {type = "string", control = {limitLow = 1}}', "x: control applies to numbers only"),
    ('x = {type = "int32", control = {limitLow = 1.5}}',
     "x: control.limitLow: 1.5 is not an integer"),
    ('x = {type = "double", display = {form = "Roman"}}',
     "x: display.form: 'Roman' is not one of the choices Default, String"),
    ('x = {type = "double", valueAlarm = {highAlarmSeverity = "LOUD"}}',
     "x: valueAlarm.highAlarmSeverity: 'LOUD' is not a severity (NO_ALARM, MINOR, MAJOR, INVALID)"),
    ('x = {type = "double", display = 3}', "pvs.x: display must be a table of field = value"),
    ('x = {type = "enum", choices = ["a"], control = {limitLow = 1}}',
     "pvs.x: unknown key 'control' for type 'enum' (it belongs to scalar)"),
    ('x = {type = "table", value = 1, columns = [{name = "a", type = "int32"}]}',
     "pvs.x: unknown key 'value' for type 'table' (it belongs to scalar or enum or ndarray)"),
    ('x = {type = "double", writers = []}', "writers is empty: to refuse every put"),
    ('x = {type = "double", writers = ["a"], writable = false}',
     "writers are given for a PV that is not writable"),
    ('x = {type = "double", writers = "a"}', "writers must be a list of text"),
    ('x = {type = "table"}', "pvs.x: a table needs columns"),
    ('x = {type = "table", columns = [{name = "a b", type = "int32"}]}',
     "pvs.x: columns[0]: name must be a field name"),
    ('x = {type = "table", columns = [{name = "a", type = "bool"}]}',
     "columns[0]: a column holds numbers or text, not 'bool'"),
    ('x = {type = "table", columns = [{name = "a", type = "double[]"}]}',
     "columns[0]: a column holds numbers or text, not 'double[]'"),
    ('x = {type = "table", columns = [{name = "a", type = "int32"}, {name = "a", type = "int8"}]}',
     "column 'a' is given twice"),
    ('x = {type = "table", columns = [{name = "a", type = "int32"}], rows = [[1, 2]]}',
     "rows[0]: expected 1 cells (a) or a table of them"),
    ('x = {type = "table", columns = [{name = "a", type = "int32"}], rows = [{b = 1}]}',
     "rows[0]: no cell for column 'a'"),
    ('x = {type = "table", columns = [{name = "a", type = "uint8"}], rows = [[-1]]}',
     "x: column 'a': -1 is negative, the field is unsigned"),
    ('x = {type = "ndarray", dimensions = [2]}', "an ndarray needs its element type"),
    ('x = {type = "ndarray", element = "string", dimensions = [2]}',
     "an ndarray holds numbers, not 'string'"),
    ('x = {type = "ndarray", element = "int8", dimensions = [0]}',
     "an ndarray needs its dimensions"),
    ('x = {type = "ndarray", element = "int8", dimensions = [2, 2], value = [1, 2, 3]}',
     "value has 3 elements, the dimensions 2x2 make 4"),
    ('x = {type = "ndarray", element = "int8", dimensions = [3, 2], value = [[1, 2], [3, 4]]}',
     "value: expected lists nested as the dimensions, the outermost of 2"),
    ('x = {type = "ndarray", element = "int8", dimensions = [2], value = [[1], [2]]}',
     "pvs.x: value: lists nested deeper than the dimensions"),
    ('x = {type = "ndarray", element = "int8", dimensions = [1], value = [300]}',
     "x: 300 is out of range for element 0 of Int8A field"),
    ('x = {type = "int8", value = -300}', "x: -300 is out of range for Int8 field"),
    ('x = {type = "matrix"}', "pvs.x: unknown type 'matrix' (known: bool, int8"),
])
def test_file_errors_are_usage_errors(kelvane, tmp_path, content, message):
    path = tmp_path / "pvs.toml"
    path.write_text(f"[pvs]\n{content}\n")
    proc = kelvane("serve", "-f", str(path))
    assert proc.returncode == 2
    assert "usage: kelvane serve" in proc.stderr and message in proc.stderr, proc.stderr


@pytest.mark.parametrize("argument", ["x=table", "x=ndarray:1"])
def test_tables_and_images_come_from_files(kelvane, argument):
    proc = kelvane("serve", argument)
    assert proc.returncode == 2
    assert "is described in a file (--file)" in proc.stderr, proc.stderr


def test_the_help_file_example_serves(kelvane, start, tmp_path):
    """The file shown by `kelvane serve --help` is one that serves."""
    help_text = kelvane("serve", "--help").stdout
    example = re.search(r'^  \[pvs\."LAB:temp"\]\n(.*?)\n\n(?=\S)', help_text, re.M | re.S)
    assert example, help_text
    path = tmp_path / "help.toml"
    path.write_text(textwrap.dedent(example.group(0)))
    server = start("serve", "-f", str(path))
    assert server.err_line() == \
        "kelvane serve: serving LAB:temp (Float64, writers operator); Ctrl-C stops"
    [got] = read_json(kelvane, "LAB:temp")
    assert got["structure"]["valueAlarm"]["highAlarmSeverity"] == 2
    assert got["structure"]["display"]["precision"] == 1
    assert server.interrupt()[0] == 0
