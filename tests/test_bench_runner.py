"""bench/run_all.py: the summary of the benchmark scripts and its verdict."""
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench"


def run_all(tmp_path, scripts):
    """Runs the runner over stand-in benchmark scripts: (exit status, output)."""
    for name in ("run_all.py", "common.py"):
        shutil.copy(BENCH / name, tmp_path / name)
    for name, body in scripts.items():
        (tmp_path / f"bench_{name}.py").write_text(textwrap.dedent(body))
    proc = subprocess.run([sys.executable, str(tmp_path / "run_all.py")], capture_output=True, text=True,
                          timeout=120)
    return proc.returncode, proc.stdout


def reporting(*rows):
    return "from common import report\nreport(%r)\n" % [
        {"benchmark": name, "ours": "1 s", "reference": "2 s", "ratio": ratio, "target": target}
        for name, ratio, target in rows]


def test_every_target_held_exits_zero(tmp_path):
    status, out = run_all(tmp_path, {
        "a": reporting(("fast", 5.0, ">= 5"), ("lean", 1.99, "< 2")),
        "b": reporting(("slow enough", 1.2, "<= 1.2"), ("faster", 0.5, "> 0.25")),
    })
    assert status == 0, out
    assert "MISSED" not in out and out.count(" yes") == 4


def test_each_miss_and_each_failed_script_gets_a_line_and_a_non_zero_exit(tmp_path):
    status, out = run_all(tmp_path, {
        "a": reporting(("held", 6.0, ">= 5"), ("short", 4.99, ">= 5")),
        "b": reporting(("over", 2.0, "< 2")),
        "c": "raise SystemExit(3)\n",
        "d": "print('no summary')\n",
    })
    assert status == 1
    missed = [line for line in out.splitlines() if line.startswith("MISSED ")]
    assert missed == [
        "MISSED bench_a.py: short: ratio 4.99, target >= 5",
        "MISSED bench_b.py: over: ratio 2.0, target < 2",
        "MISSED bench_c.py: failed (exit status 3)",
        "MISSED bench_d.py: failed (no BENCH line)",
    ]


def test_a_ratio_is_judged_before_it_is_rounded_for_the_table(tmp_path):
    status, out = run_all(tmp_path, {"a": reporting(("barely short", 4.9996, ">= 5"))})
    assert status == 1
    assert "MISSED bench_a.py: barely short: ratio 4.9996, target >= 5" in out.splitlines()


@pytest.mark.parametrize("ratio, target", [("5.0x", ">= 5"), (True, ">= 1"), (5.0, ">= 5x"), (5.0, "parity"),
                                           (5.0, None)])
def test_a_row_without_a_number_and_an_operator_fails_its_script(tmp_path, ratio, target):
    status, out = run_all(tmp_path, {"a": reporting(("row", ratio, target))})
    assert status == 1 and "MISSED bench_a.py: failed (exit status 1)" in out
