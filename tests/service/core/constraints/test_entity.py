import json

import numpy as np
import pytest

from service.core.constraints.entity import DataConstraintSet


class Recorded:
    def __init__(self, record):
        self.record = record

    def to_json(self):
        return self.record


def test_empty_set():
    s = DataConstraintSet()
    assert not s and len(s) == 0 and list(s) == []
    assert s.to_json() == {"constraints": []}
    assert len(DataConstraintSet.from_json({"constraints": []})) == 0


def test_document_is_json_ready():
    record = {
        "name": "pair_mix_rule",
        "content": {
            "keys": {np.int64(3): {"p-value": np.float64(0.5)}, (1, 2): "pair"},
            "rare_combinations": [{"source_value": np.int32(1), "target_values": (np.str_("a"), np.bool_(True))}],
        },
    }
    s = DataConstraintSet()
    s.add_constraint(Recorded(record))
    assert s and len(s) == 1
    doc = s.to_json()
    assert json.loads(json.dumps(doc)) == {"constraints": [{
        "name": "pair_mix_rule",
        "content": {"keys": {"3": {"p-value": 0.5}, "(1, 2)": "pair"},
                    "rare_combinations": [{"source_value": 1, "target_values": ["a", True]}]}}]}
    keys = doc["constraints"][0]["content"]["keys"]
    assert [type(k) for k in keys] == [int, str] and type(keys[3]["p-value"]) is float
    assert type(record["content"]["keys"]) is dict and np.int64(3) in record["content"]["keys"]


def test_unknown_constraint_name():
    with pytest.raises(ValueError, match="Unknown constraint name 'value_span_rule'"):
        DataConstraintSet.from_json({"constraints": [{"name": "value_span_rule"}]})
