"""Summarise the sanitizer logs of `make sanitize SANITIZE_LEAKS=1`.

usage: python tools/sanitize/leaks.py LOG_DIR

CPython does not free its own heap at exit (`python -c pass` alone leaves
some 2,800 unreachable blocks), and those blocks come from the same
allocation functions as the objects our module makes, so no suppression can
tell them apart.  Instead this lists only the leaks whose allocation stack
passes through the extension module, grouped by the first frame in our own
sources, with one example stack each.  Leaks are for a human to read: the
exit status is 1 only when a log holds a memory error report, which
LeakSanitizer mode writes to these logs rather than to stderr.
"""
import collections
import pathlib
import re
import sys

log_dir = pathlib.Path(sys.argv[1])
our_sources = str(pathlib.Path(__file__).resolve().parents[2] / "src") + "/"
leaks = collections.Counter()
example = {}
errors = []
for log in sorted(log_dir.glob("asan.*")):
    text = log.read_text(errors="replace")
    if "ERROR: AddressSanitizer:" in text:
        errors.append((log, text))
    for report in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if not report.startswith(("Direct leak", "Indirect leak")):
            continue
        frames = [line.strip() for line in report.splitlines() if line.strip().startswith("#")]
        ours = [f for f in frames if our_sources in f]
        if not ours and not any("/_kelvane." in f for f in frames):
            continue
        site = re.sub(r"^#\d+ 0x[0-9a-f]+ ", "", ours[0]) if ours else "(no source frame)"
        kind = report.split(" of ")[0]
        leaks[(kind, site)] += 1
        example.setdefault((kind, site), "\n".join(frames[:12]))

print(f"sanitize: {len(list(log_dir.glob('asan.*')))} process logs in {log_dir}")
if not leaks:
    print("sanitize: no leak through the extension module")
for (kind, site), count in leaks.most_common():
    print(f"\n{kind}, {count} report(s), first frame in our sources:\n  {site}")
    print("  " + example[(kind, site)].replace("\n", "\n  "))
for log, text in errors:
    print(f"\nsanitize: memory error report in {log}:\n{text}", file=sys.stderr)
sys.exit(1 if errors else 0)
