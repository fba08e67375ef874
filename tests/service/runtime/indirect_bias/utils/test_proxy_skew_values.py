import pandas as pd

import service.runtime.indirect_bias.utils.proxy_skew_values as thresholds
from service.runtime.indirect_bias.utils import banding_kit, linkage_kit
from service.runtime.indirect_bias.utils.linkage_kit import CoRelationsUtil


def test_three_thresholds_and_nothing_else():
    public = [name for name in vars(thresholds) if not name.startswith("__")]
    assert public == ["MODEL_ACCURACY_THRESHOLD", "CO_RELATED_ATTR_COEFF_THRESHOLD",
                      "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"]
    assert [type(getattr(thresholds, n)) for n in public] == [float] * 3
    assert [getattr(thresholds, n) for n in public] == [0.75, 0.25, 0.75]
    assert linkage_kit.proxy_skew_values is thresholds and banding_kit.proxy_skew_values is thresholds


def model(accuracy):
    class Util(CoRelationsUtil):
        @classmethod
        def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
            return [8, 6, 2, 2, 1, 1], accuracy

    return Util


def identify(util):
    frame = pd.DataFrame(columns=["A", "B", "C", "D", "E", "F", "p", "y"])
    return util.co_related_attributes_identifier(frame, [], ["p"], "p", "y")


def test_thresholds_are_read_at_each_use(monkeypatch):
    assert identify(model(0.6)) == []
    monkeypatch.setattr(thresholds, "MODEL_ACCURACY_THRESHOLD", 0.5)
    assert identify(model(0.6)) == [{"feature": "A", "correlation_value": 0.4},
                                    {"feature": "B", "correlation_value": 0.3}]
    # no strong attribute when the strong bound rises; the cumulative rule then needs 0.7 only
    monkeypatch.setattr(thresholds, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.5)
    monkeypatch.setattr(thresholds, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.7)
    assert [e["feature"] for e in identify(model(0.6))] == ["A", "B"]
    monkeypatch.setattr(thresholds, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.71)
    assert [e["feature"] for e in identify(model(0.6))] == ["A", "B", "C"]
