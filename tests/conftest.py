import os
import signal
import subprocess
import sys
import textwrap

import pytest

# The toolkit's test-only module is built beside the package, never installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "probe"))


@pytest.fixture(scope="session")
def spark():
    """One local Spark session shared by every Spark test of the run."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("norvane-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture
def isolated(tmp_path):
    """Runs Python source in a fresh interpreter (working folder tmp_path) and
    returns what it printed; a crash fails the test instead of ending the run."""

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))  # what this run imports

    def run(source, timeout=300):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=timeout)
        if proc.returncode < 0:
            pytest.fail(f"interpreter killed by {signal.Signals(-proc.returncode).name}:\n{proc.stderr[-3000:]}")
        assert proc.returncode == 0, proc.stderr[-3000:]
        return proc.stdout

    return run


# Runs the cases CASES[start:] of a table, logging each start and outcome.
_TABLE_RUNNER = r"""
import sys
source, start, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
scope = {"__name__": "table"}
exec(compile(source, "<table>", "exec"), scope)
cases = scope["CASES"]
with open(log, "w") as out:
    for i in range(start, len(cases)):
        name, call = cases[i]
        out.write(f"start {i} {name}\n")
        out.flush()
        try:
            call()
            outcome = "ok"
        except BaseException as e:
            outcome = type(e).__name__
        out.write(f"done {i} {outcome}\n")
        out.flush()
"""


@pytest.fixture
def outcomes(tmp_path):
    """Runs a table of cases in fresh interpreters (working folder tmp_path).

    `source` defines CASES, a list of (name, callable without arguments). The
    result maps each name to "ok", the name of the exception raised, or
    "crash (SIGNAL)"; after a crash a new interpreter goes on with the next case."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(source, timeout=600):
        results, start = {}, 0
        while True:
            log = tmp_path / f"cases-{start}.log"
            proc = subprocess.run([sys.executable, "-c", _TABLE_RUNNER, textwrap.dedent(source), str(start), str(log)],
                                  cwd=tmp_path, env=env, capture_output=True, text=True, timeout=timeout)
            started = None
            for line in log.read_text().splitlines() if log.exists() else []:
                word, index, rest = (line.split(" ", 2) + [""])[:3]
                if word == "start":
                    started = (int(index), rest)
                else:
                    results[started[1]] = rest
                    started = None
            if proc.returncode == 0:
                return results
            if started is None:
                pytest.fail(f"the table did not run:\n{proc.stderr[-3000:]}")
            signame = signal.Signals(-proc.returncode).name if proc.returncode < 0 else f"exit {proc.returncode}"
            results[started[1]] = f"crash ({signame})"
            start = started[0] + 1

    return run


@pytest.fixture
def isolated_dev(monkeypatch, request):
    """`isolated` with the fresh interpreter in development mode (as `-X dev`): its debug allocator
    turns a read of freed memory into a crash instead of a lucky pass."""
    monkeypatch.setenv("PYTHONDEVMODE", "1")
    return request.getfixturevalue("isolated")


@pytest.fixture
def dev_outcomes(monkeypatch, request):
    """`outcomes` with fresh interpreters in development mode (as `-X dev`), whose debug allocator turns a
    read of freed memory into a crash."""
    monkeypatch.setenv("PYTHONDEVMODE", "1")
    return request.getfixturevalue("outcomes")


# Source defining HOSTILE: (name, maker) pairs of what careless or hostile
# callers hand to native code, each made afresh per call.
_HOSTILE = r"""
import numpy as np
import pandas as pd


def _read_only():
    a = np.arange(6.0)
    a.flags.writeable = False
    return a


def _misaligned(dtype="f8", n=4):
    return np.frombuffer(b"\0" * (np.dtype(dtype).itemsize * n + 1), dtype=dtype, offset=1)


def _claiming(shape):
    return np.full((3, 5), 0.5).view(type("Claiming", (np.ndarray,), {"shape": property(lambda self: shape)}))


def _self_list():
    a = []
    a.append(a)
    return a


class _Explosive:
    def __getattr__(self, name):
        raise RuntimeError(name)

    def __len__(self):
        raise RuntimeError("len")

    def __iter__(self):
        raise RuntimeError("iter")

    def __hash__(self):
        raise RuntimeError("hash")

    def __eq__(self, other):
        raise RuntimeError("eq")


class _Lying(pd.Series):
    @property
    def _constructor(self):
        return _Lying

    def __len__(self):
        return 10**6


HOSTILE = [
    ("None", lambda: None), ("int", lambda: 3), ("huge int", lambda: 2**100), ("nan", lambda: float("nan")),
    ("text", lambda: "x"), ("bytes", lambda: b"\xff"), ("surrogate text", lambda: "\udc80"),
    ("0-d", lambda: np.array(1.5)), ("empty", lambda: np.array([])), ("empty 2-d", lambda: np.zeros((0, 2))),
    ("3-d", lambda: np.zeros((2, 2, 2))), ("non-contiguous", lambda: np.arange(12.0).reshape(3, 4)[:, ::2]),
    ("negative strides", lambda: np.arange(6.0)[::-1]), ("read-only", _read_only),
    ("big-endian", lambda: np.arange(4, dtype=">f8")), ("misaligned", _misaligned),
    ("misaligned ints", lambda: _misaligned("i8")), ("float16", lambda: np.arange(4, dtype=np.float16)),
    ("complex", lambda: np.arange(4) * 1j), ("object array", lambda: np.array([None, "a", [1], 2.0], dtype=object)),
    ("misaligned objects", lambda: np.zeros(3, dtype=[("a", "i1"), ("b", "O")])["b"]),
    ("datetime", lambda: np.arange(3).astype("M8[D]")), ("Int64", lambda: pd.array([1, None, 3], dtype="Int64")),
    ("string", lambda: pd.array(["a", None], dtype="string")), ("categorical", lambda: pd.Categorical(["a", "b", "a"])),
    ("sparse", lambda: pd.arrays.SparseArray([0, 1.0, 0])), ("series", lambda: pd.Series([1.0, np.nan, 3.0])),
    ("lying series", lambda: _Lying([1.0, 2.0])),
    ("frame", lambda: pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "scoring_id": [1, 2]})),
    ("lying shape", lambda: _claiming((2, 2))), ("dict", lambda: {"a": {"b": None}}), ("list", lambda: [[1, 2], [3]]),
    ("self list", _self_list), ("explosive", _Explosive),
]
"""


@pytest.fixture
def hostile_values():
    """Source that defines HOSTILE (see above), for tables run by `outcomes`."""
    return _HOSTILE
