"""Run every benchmark in this folder, one after the other, each in its own
process (each picks its own loopback ports)."""
import glob
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
failed = 0
for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
    print(f"\n== {os.path.basename(script)}", flush=True)
    failed |= subprocess.run([sys.executable, script], cwd=here).returncode != 0
sys.exit(failed)
