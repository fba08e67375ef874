"""Runs every benchmark script under bench/ and prints one table.

Each script prints its own figures and lines `BENCH <json>`, each with a list of
rows: {"benchmark", "ours", "reference", "ratio", "target"} (see
common.report). Exits non-zero, with one line per miss, when a row misses its
target or a script fails.
"""
import json
import pathlib
import subprocess
import sys

from tabulate import tabulate

from common import holds

here = pathlib.Path(__file__).parent
rows, misses = [], []
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.name}", flush=True)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    sys.stdout.write(proc.stdout)
    found = [json.loads(line[len("BENCH "):]) for line in proc.stdout.splitlines() if line.startswith("BENCH ")]
    if proc.returncode != 0 or not found:
        sys.stdout.write(proc.stderr)
        why = f"exit status {proc.returncode}" if proc.returncode != 0 else "no BENCH line"
        rows.append({"benchmark": script.stem, "ours": "failed", "reference": "", "ratio": "", "target": "",
                     "held": "no"})
        misses.append(f"{script.name}: failed ({why})")
        continue
    for row in (row for found_rows in found for row in found_rows):
        held = holds(row)
        # judged on the exact ratio, shown rounded
        rows.append({**row, "ratio": round(row["ratio"], 3), "held": "yes" if held else "no"})
        if not held:
            misses.append(f"{script.name}: {row['benchmark']}: ratio {row['ratio']}, target {row['target']}")
print()
print(tabulate(rows, headers="keys") if rows else "no benchmarks")
if misses:
    print()
    for line in misses:
        print("MISSED " + line)
    sys.exit(1)
