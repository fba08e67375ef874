"""Calls stay well-behaved in a service: threads learning side by side leave the
warning filters as they were, and long native loops over Python objects let
other threads run and answer Ctrl-C."""
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint
from service.core.constraints.group_spread_rule import CategoricalNumericDistributionConstraint
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.value_spread_rule import NumericDistributionConstraint

NORM = {"name": "norm", "parameters": {"loc": 42.0, "scale": 3.0}, "p-value": 0.5}  # payloads spread wider


# ---------------------------------------------------------------- warning filters


def test_learning_on_threads_leaves_the_warning_filters_as_they_were():
    rng = np.random.RandomState(0)
    frames = [pd.DataFrame({"age": rng.normal(40, 9, 20000)}) for _ in range(8)]
    before = list(warnings.filters)
    with ThreadPoolExecutor(8) as pool:
        learnt = list(pool.map(lambda f: DataConstraintMgr().learn_constraints(f, ["age"], [], False), frames))
    assert warnings.filters == before
    assert [len(list(s)) for s in learnt] == [1] * 8
    with warnings.catch_warnings(record=True) as seen:  # the filters in force, only recorded
        warnings.warn("after learning", UserWarning)
    assert [str(w.message) for w in seen] == ["after learning"]


# ---------------------------------------------------------------- long loops


@pytest.fixture
def ticks_amid():
    """ticks_amid(call): runs call() while another thread ticks as often as it gets the
    interpreter; returns the ticks in the middle third of the call, which the loop over
    the payload's values fills. The interpreter is asked to switch threads every
    millisecond meanwhile, so that a loop that lets others run gives them many turns
    even on a fast machine."""

    def run(call):
        stamps, stop = [], threading.Event()

        def beat():
            while not stop.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.001)

        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.001)
        thread = threading.Thread(target=beat)
        thread.start()
        try:
            start = time.perf_counter()
            call()
            third = (time.perf_counter() - start) / 3
        finally:
            stop.set()
            thread.join()
            sys.setswitchinterval(interval)
        return sum(start + third <= t <= start + 2 * third for t in stamps)

    return run


def _entry(name, kind, columns, content):
    return {"name": name, "id": "c1", "kind": kind, "columns": columns, "content": content}


def service_numeric(rows, rng):
    c = NumericDistributionConstraint()
    c.from_json(_entry("value_spread_rule", "single_column", ["age"], {"distribution": NORM}))
    payload = pd.DataFrame({"scoring_id": np.arange(rows), "age": rng.normal(42, 9, rows).astype(object)})
    return c, payload, pd.DataFrame({"scoring_id": payload["scoring_id"], "c1": 0})


def service_categorical_numeric(rows, rng):
    c = CategoricalNumericDistributionConstraint()
    c.from_json(_entry("group_spread_rule", "two_column", ["city", "age"],
                       {"source_column": "city", "target_column": "age", "distribution": {"n": NORM, "s": NORM}}))
    payload = pd.DataFrame({"scoring_id": np.arange(rows), "city": rng.choice(np.array(["n", "s", "e"], object), rows),
                            "age": rng.normal(42, 9, rows).astype(object)})
    return c, payload, pd.DataFrame({"scoring_id": payload["scoring_id"], "c1": 0})


def batch_categorical(rows, rng):
    c = CategoricalDistributionConstraint()
    c.from_json(_entry("label_mix_rule", "single_column", ["size"],
                       {"frequency_distribution": {str(float(v)): 1 for v in range(20)}}))
    payload = pd.DataFrame({"size": rng.randint(0, 25, rows).astype(float).astype(object)})
    return c, payload, pd.DataFrame({"c1": np.zeros(rows, bool)})


# Payloads whose object values each check tests one by one for about a third of a second.
@pytest.mark.parametrize(
    "make, rows",
    [(service_numeric, 400_000), (service_categorical_numeric, 400_000), (batch_categorical, 1_500_000)],
    ids=["service numeric", "service categorical-numeric", "batch categorical"],
)
def test_other_threads_run_while_object_values_are_checked(ticks_amid, make, rows):
    constraint, payload, result = make(rows, np.random.RandomState(3))
    # held for the whole loop, the interpreter would let the other thread tick only before and after
    assert ticks_amid(lambda: constraint._check_violations(payload, result)) >= 3
    assert result["c1"].any()


def test_values_replaced_by_another_thread_while_the_check_lets_it_run(isolated_dev):
    # Each replaced value is freed at once, and its memory spoilt by the debug allocator of
    # development mode (values of a size nothing else here takes, so that no new object
    # takes their place): a loop that read cells of the frame it was given without holding
    # them would crash.
    out = isolated_dev(r"""
        import sys, threading
        from decimal import Decimal
        import numpy as np, pandas as pd
        from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint
        from service.core.constraints.value_spread_rule import NumericDistributionConstraint

        sys.setswitchinterval(0.001)
        rows = 200_000
        rng = np.random.RandomState(5)
        numeric = NumericDistributionConstraint()
        numeric.from_json({"name": "value_spread_rule", "id": "c1", "kind": "single_column", "columns": ["v"],
                           "content": {"distribution": {"name": "norm", "parameters": {"loc": 42.0, "scale": 3.0}}}})
        categorical = CategoricalDistributionConstraint()
        categorical.from_json({"name": "label_mix_rule", "id": "c1", "kind": "single_column", "columns": ["v"],
                               "content": {"frequency_distribution": {str(v): 1 for v in range(20)}}})
        far = Decimal(10**6)
        for constraint, values in [(numeric, rng.normal(42, 9, rows).round(3)), (categorical, rng.randint(0, 25, rows))]:
            payload = pd.DataFrame({"scoring_id": np.arange(rows), "v": [Decimal(str(x)) for x in values]})
            result = pd.DataFrame({"scoring_id": payload["scoring_id"], "c1": np.zeros(rows, np.int64)})
            cells = payload["v"].to_numpy()  # the frame's own array
            assert cells.dtype == object and type(cells[0]) is Decimal
            order = list(rng.permutation(rows))
            checking, done, ran = threading.Event(), threading.Event(), [False]

            def replace():
                checking.wait()
                for i in order:  # allocates nothing
                    if done.is_set():
                        break
                    cells[i] = far
                    ran[0] = True

            thread = threading.Thread(target=replace)
            thread.start()
            checking.set()
            constraint._check_violations(payload, result)
            done.set()
            thread.join()
            print(type(constraint).__name__, ran[0], 0 < int(result["c1"].astype(bool).sum()) <= rows)
    """)
    assert out.splitlines() == ["NumericDistributionConstraint True True", "CategoricalDistributionConstraint True True"]


# ---------------------------------------------------------------- a set changed meanwhile


@pytest.fixture(scope="module")
def checked_set():
    """A set learnt on age, income and city, a payload of object-dtype numbers (checked
    value by value, letting other threads run) and the undisturbed answer."""
    rng = np.random.RandomState(7)
    rows = 10_000
    frame = pd.DataFrame({"age": rng.normal(40, 9, rows), "income": rng.uniform(10, 90, rows),
                          "city": rng.choice(["n", "s", "e"], rows)})
    constraint_set = DataConstraintMgr().learn_constraints(frame, ["age", "income", "city"], ["city"], False)
    assert len(constraint_set) == 4
    payload = frame.astype({"age": object, "income": object})
    payload.insert(0, "scoring_id", np.arange(rows))
    payload.loc[::500, "age"] = 400.0
    payload.loc[250::500, "income"] = -50.0
    return constraint_set, payload, DataConstraintMgr().check_violations(constraint_set, payload)


def reorder(constraints):
    constraints.append(constraints.pop(0))


def add_and_remove(extra):
    def change(constraints):  # other threads may run while the extra one is in the list, and while not
        constraints.append(extra)
        time.sleep(0)
        constraints.remove(extra)
        time.sleep(0)
    return change


def copy_of(constraint, new_id):
    copy = type(constraint)()
    copy.from_json({**constraint.to_json(), "id": new_id})
    return copy


@pytest.mark.parametrize("change", ["reorder", "add"])
def test_a_check_answers_for_the_set_as_it_stood_when_it_began(checked_set, change):
    constraint_set, payload, (result, violations) = checked_set
    columns, infos = {c: result[c] for c in result.columns[1:]}, dict(violations)
    if change == "reorder":
        step = reorder
    else:  # a copy of the first constraint, which flags what it flags
        first = next(iter(constraint_set))
        extra = copy_of(first, "extra")
        columns["extra"], infos["extra"] = result[first.id].rename("extra"), violations[first.id]
        step = add_and_remove(extra)
    constraints, saved = constraint_set.constraints, list(constraint_set.constraints)
    stop = threading.Event()

    def keep_changing():
        while not stop.is_set():
            step(constraints)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=keep_changing)
    thread.start()
    try:
        answers = [DataConstraintMgr().check_violations(constraint_set, payload) for _ in range(5)]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
        constraints[:] = saved
    for got, got_violations in answers:
        # the constraints of the set then: all of them (one may be out of the list for a
        # moment while it is moved to the end), and the extra one or not
        ids = list(got.columns[1:])
        assert len(set(result.columns[1:]) - set(ids)) <= (change == "reorder") and set(ids) <= set(columns)
        assert got["scoring_id"].equals(result["scoring_id"])
        for i in ids:
            assert got[i].equals(columns[i])
        assert got_violations == {i: infos[i] for i in ids if i in infos}


def test_ctrl_c_interrupts_a_long_check_and_the_constraints_check_as_before(isolated):
    out = isolated(r"""
        import os, signal, subprocess, sys, time
        import numpy as np, pandas as pd
        from service.core.constraints.manager import DataConstraintMgr

        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
        rng = np.random.RandomState(0)
        mgr = DataConstraintMgr()
        constraints = mgr.learn_constraints(pd.DataFrame({"age": rng.normal(42, 9, 20000)}), ["age"], [], False)
        small = pd.DataFrame({"scoring_id": np.arange(50), "age": np.r_[rng.normal(42, 9, 49), 500.0].astype(object)})
        before = mgr.check_violations(constraints, small)

        # Several seconds of values tested one by one, then the marking of the outlier at the end.
        rows = 8_000_000
        ages = np.full(rows, 42.0, dtype=object)
        ages[-1] = 500.0
        big = pd.DataFrame({"scoring_id": np.zeros(rows, np.int8), "age": ages})
        [constraint] = constraints
        result = pd.DataFrame({"scoring_id": big["scoring_id"], constraint.id: 0})
        # the sender counts from the moment it is ready, however long it took to start
        sender = subprocess.Popen([sys.executable, "-c", "import os, signal, time; print(flush=True); "
                                   f"time.sleep(0.5); os.kill({os.getpid()}, signal.SIGINT)"],
                                  stdout=subprocess.PIPE)
        sender.stdout.readline()
        try:
            constraint._check_violations(big, result)
            print("not interrupted")
        except KeyboardInterrupt as e:
            # Raised inside the native loop, no Python frame lies below the call; a signal
            # noticed only after the loop would surface in the pandas code that marks the result.
            tb = e.__traceback__
            while tb.tb_next:
                tb = tb.tb_next
            print("interrupted in", tb.tb_frame.f_code.co_filename, int(result[constraint.id].sum()))
        sender.wait()

        after = mgr.check_violations(constraints, small)
        print(after[0].equals(before[0]), after[1] == before[1], int(after[0][constraint.id].sum()))
    """)
    assert out.splitlines() == ["interrupted in <string> 0", "True True 1"]


@pytest.mark.parametrize("loop", ["ticking", "released"])
def test_the_interpreter_exits_while_a_daemon_thread_is_in_a_native_loop(isolated, loop):
    # The thread is ended when it takes the GIL back after the interpreter began to exit.
    out = isolated(f"""
        import threading
        from _kit_probe import {loop}

        started = threading.Lock()
        started.acquire()
        threading.Thread(target={loop}, args=(started.release, 600.0), daemon=True).start()
        started.acquire()  # released by native code, with no Python frame run after it
        print("exits")
    """)
    assert out == "exits\n"
