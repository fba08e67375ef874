import collections
import copy
import pickle
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.base_rule import DataConstraint
from service.core.constraints.constants import ConstraintKind, ConstraintName

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Recorder(DataConstraint):
    """A kind that records what reaches its own check."""

    def __init__(self, columns):
        super().__init__(ConstraintName.VALUE_SPREAD_RULE, ConstraintKind.SINGLE_COLUMN)
        self.columns = columns
        self.seen = None

    def _check_violations(self, payload, result_df):
        self.seen = payload
        return {"checked": len(payload)}


def make(name=ConstraintName.VALUE_SPREAD_RULE, columns=("age",)):
    c = DataConstraint(name, ConstraintKind.SINGLE_COLUMN)
    c.columns = list(columns)
    return c


# ---------------------------------------------------------------- class shape


def test_is_a_plain_class():
    assert type(DataConstraint) is type
    assert DataConstraint.__bases__ == (object,)
    assert DataConstraint.__module__ == "service.core.constraints.base_rule"
    assert "_DataConstraint__preprocess" in vars(DataConstraint)
    marked = [n for n, v in vars(DataConstraint).items() if getattr(v, "__isabstractmethod__", False)]
    assert marked == ["learn_constraints", "to_json", "_check_violations", "from_json"]


def test_new_instances():
    a, b = DataConstraint(), DataConstraint()
    assert list(vars(a)) == ["name", "id", "kind", "columns", "content", "constraint_learned"]
    assert a.id != b.id and UUID4.match(a.id) and len(a.id) == 36 and a.id[14] == "4"
    assert a.columns is not b.columns and a.content is not b.content
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned) == (None, None, [], {}, False)
    c = DataConstraint(kind=ConstraintKind.TWO_COLUMN, name="anything")
    assert c.name == "anything" and c.kind is ConstraintKind.TWO_COLUMN


def test_library_names_are_looked_up_at_call_time(monkeypatch):
    import service.core.constraints.base_rule as module

    monkeypatch.setattr(module, "uuid", type("FakeUuid", (), {"uuid4": staticmethod(lambda: "fixed")}))
    assert DataConstraint().id == "fixed"


def test_pickle_and_deepcopy_keep_state():
    c = make(columns=["a", "b"])
    c.content = {"x": [1, 2]}
    for other in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        assert type(other) is DataConstraint
        assert vars(other) == vars(c) and other.content is not c.content


def test_python_subclass_and_its_pickle():
    r = Recorder(["age"])
    assert isinstance(r, DataConstraint) and r.kind is ConstraintKind.SINGLE_COLUMN
    assert vars(pickle.loads(pickle.dumps(make())))["columns"] == ["age"]


def test_imports_in_a_fresh_process():
    code = (
        "import service.core.constraints.base_rule as m, pickle;"
        "c = m.DataConstraint(); assert pickle.loads(pickle.dumps(c)).id == c.id;"
        "print(m.pd.__name__, m.uuid.__name__, m.abstractmethod.__name__)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["pandas", "uuid", "abstractmethod"]


# ---------------------------------------------------------------- abstract operations


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.learn_constraints(),
        lambda c: c.to_json(),
        lambda c: c._check_violations(pd.DataFrame(), pd.DataFrame()),
    ],
)
def test_abstract_operations_raise_without_message(call):
    with pytest.raises(NotImplementedError) as e:
        call(DataConstraint())
    assert e.value.args == ()


def test_learn_constraints_takes_no_argument():
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        DataConstraint().learn_constraints("frame")


# ---------------------------------------------------------------- checking


def test_check_drops_rows_missing_a_constraint_column_only():
    payload = pd.DataFrame({"age": [1.0, np.nan, 3.0], "other": [np.nan, 1.0, np.nan]}, index=[10, 11, 12])
    r = Recorder(["age"])
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert r.check_violations(payload, result) == {"checked": 2}
    assert list(r.seen.index) == [10, 12]
    assert payload.shape == (3, 2) and payload["age"].isna().sum() == 1


@pytest.mark.parametrize(
    "payload",
    [
        pd.DataFrame({"age": pd.Series([], dtype=float)}),
        pd.DataFrame({"age": [np.nan, None], "x": [1, 2]}),
    ],
)
def test_check_with_nothing_left_returns_empty_without_calling_the_kind(payload):
    result = pd.DataFrame({"scoring_id": [1]})
    before = result.copy()
    # the base's own check would raise: it must not be reached
    assert make().check_violations(payload, result) == {}
    pd.testing.assert_frame_equal(result, before)


def test_check_with_missing_column_raises_key_error():
    with pytest.raises(KeyError):
        make(columns=["nope"]).check_violations(pd.DataFrame({"age": [1]}), pd.DataFrame())


def test_columns_none_drops_rows_missing_any_value():
    r = Recorder(None)
    r.check_violations(pd.DataFrame({"a": [1, None, 3], "b": [1, 2, None]}), None)
    assert list(r.seen.index) == [0]


def test_subclass_method_of_same_name_does_not_replace_private_preprocess():
    class Odd(Recorder):
        def __preprocess(self, payload):  # mangled to _Odd__preprocess
            raise AssertionError("must not be called")

    o = Odd(["age"])
    assert o.check_violations(pd.DataFrame({"age": [1, 2]}), None) == {"checked": 2}


# ---------------------------------------------------------------- records


def test_from_json_stores_the_record_objects():
    c = DataConstraint()
    record = {"id": "abc", "kind": "two_column", "columns": ["a", "b"], "content": {}, "name": "ignored"}
    assert c.from_json(record) is None
    assert c.id == "abc" and c.kind is ConstraintKind.TWO_COLUMN
    assert c.columns is record["columns"] and c.content is record["content"]
    assert c.constraint_learned is True and c.name is None


def test_from_json_with_only_kind():
    c = DataConstraint()
    c.from_json({"kind": "single_column"})
    assert (c.id, c.columns, c.content, c.constraint_learned) == (None, None, None, True)


@pytest.mark.parametrize("record", [{"id": "new"}, {"id": "new", "kind": "SINGLE_COLUMN"}])
def test_from_json_with_bad_kind_replaces_only_the_id(record):
    c = make()
    with pytest.raises(ValueError):
        c.from_json(record)
    assert c.id == "new" and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.columns == ["age"] and c.constraint_learned is False


# ---------------------------------------------------------------- violation information


def test_violation_info_record():
    c = make()
    params = ["age"]
    info = c.get_violation_info("QZTDD9002E", params)
    assert list(info) == [c.id]
    inner = info[c.id]
    assert list(inner) == ["name", "code", "parameters", "columns", "message"]
    assert inner["name"] == "value_spread_rule" and inner["code"] == "QZTDD9002E"
    assert inner["parameters"] is params and inner["columns"] is c.columns
    assert inner["message"] == "The age feature value falls outside of the training data distribution."
    assert c.get_violation_info("QZTDD9002E", params) is not info


@pytest.mark.parametrize(
    "code, params, message",
    [
        ("QZTDD9001E", ["a", "b"], "The values of the a and b features rarely occur together."),
        ("QZTDD9002E", ["a", "b"], "The a feature value falls outside of the training data distribution."),
        ("QZTDD9003E", ["a", [1, 2]], "The a feature values are typically between the range of [1, 2]."),
        (
            "QZTDD9004E",
            ["a", "b"],
            "For the a feature the value of b feature falls outside of the training data distribution.",
        ),
        (
            "QZTDD9005E",
            ["a", "b"],
            "For the a feature the value of the b feature is outside of its typical value ranges.",
        ),
        ("QZTDD9006E", ["a"], "The a feature value is unexpected."),
        (
            "QZTDD9007E",
            ["a", "b"],
            "The a and b feature values are causing a drop in accuracy. The a feature has a large impact on "
            "drift. The b feature has some impact on drift. The feature values are similar to those in the "
            "training data, but the model is known to provide incorrect predictions for similar transactions "
            "in the training data.",
        ),
        (
            "QZTDD9008E",
            ["a", "b"],
            "Review the a and b feature values to determine why the model may be providing incorrect "
            "predictions. Supplement the training data with similar records with corrected predictions and "
            "retrain the model.",
        ),
        (
            "QZTDD9009E",
            ["a", "b"],
            "The a and b feature values are unexpected compared to the training data. The feature values "
            "exhibit the following inconsistencies.",
        ),
        (
            "QZTDD9010E",
            ["a", "b"],
            "These transactions are not causing drift so no action may be needed. Review the a and b features "
            "to determine why their values are not consistent with the training data. If a value is "
            "unexpected, a data entry or data processing problem may exist or the type of data the model is "
            "processing may be slowly changing.",
        ),
    ],
)
def test_message_templates(code, params, message):
    c = make()
    assert c.get_violation_info(code, params)[c.id]["message"] == message


@pytest.mark.parametrize(
    "code, params, error, text",
    [
        ("QZTDD9002E", ("age",), TypeError,
         "Argument 'parameters' has incorrect type (expected list, got tuple)"),
        ("QZTDD9002E", collections.UserList(["age"]), TypeError,
         "Argument 'parameters' has incorrect type (expected list, got UserList)"),
        (b"QZTDD9002E", ["age"], TypeError,
         "Argument 'code' has incorrect type (expected str, got bytes)"),
        ("QZTDD9999E", ["age"], AttributeError, None),
        (None, ["age"], AttributeError, None),
        ("QZTDD9002E", None, TypeError, None),
        ("QZTDD9001E", ["age"], IndexError, None),
    ],
)
def test_violation_info_errors(code, params, error, text):
    with pytest.raises(error) as e:
        make().get_violation_info(code, params)
    if text:
        assert str(e.value) == text


def test_violation_info_without_name_fails_before_template_lookup():
    c = DataConstraint()
    with pytest.raises(AttributeError):
        c.get_violation_info("QZTDD9999E", ["x"])


def test_declared_list_refuses_a_subclass_and_names_it():
    class MyList(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got MyList"):
        make().get_violation_info("QZTDD9002E", MyList(["age"]))
