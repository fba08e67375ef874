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
