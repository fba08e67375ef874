"""Runs every benchmark script under bench/ and prints one table.

Each script prints its own figures and, as its last line, `BENCH <json>` with a
list of rows: {"benchmark", "ours", "reference", "ratio", "target"}.
"""
import json
import pathlib
import subprocess
import sys

from tabulate import tabulate

here = pathlib.Path(__file__).parent
rows = []
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.name}", flush=True)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    if proc.returncode != 0:
        sys.stdout.write(proc.stderr)
        rows.append({"benchmark": script.stem, "ours": "failed", "reference": "", "ratio": "", "target": ""})
        continue
    for line in proc.stdout.splitlines():
        if line.startswith("BENCH "):
            rows.extend(json.loads(line[len("BENCH "):]))
print()
print(tabulate(rows, headers="keys") if rows else "no benchmarks")
