import json

import numpy as np
import pytest

from norvane_pelqa_utils.explainability.entity.explain_response import (
    Error,
    ErrorTarget,
    ExplanationFeature,
    LimeExplanation,
    LimeExplanationSchema,
    Prediction,
)


def test_entities_keep_their_fields():
    features = [ExplanationFeature("age", 0.5)]
    p = Prediction(value="yes", explanation_features=features, probability=0.8)
    assert (p.value, p.explanation_features, p.probability) == ("yes", features, 0.8)
    assert p.explanation_features is features and features[0].feature_name == "age"
    e = Error(code="C1", message="m", target=ErrorTarget("field", "lime"), vals=["v"])
    assert (e.code, e.message, e.target.type, e.target.name, e.vals) == ("C1", "m", "field", "lime", ["v"])
    assert LimeExplanation(error=e).predictions is None and LimeExplanation(predictions=[p]).error is None


def test_dump_of_predictions_is_json_ready():
    explanation = LimeExplanation(predictions=[
        Prediction(value=np.int64(1), probability=np.float64(0.75),
                   explanation_features=[ExplanationFeature("age", np.float64(0.6)),
                                         ExplanationFeature("city", -0.4)]),
        Prediction(value="Others", explanation_features=None, probability=0.25),
    ])
    out = LimeExplanationSchema().dump(explanation)
    assert out == {
        "predictions": [
            {"value": 1, "probability": 0.75,
             "explanation_features": [{"feature_name": "age", "weight": 0.6}, {"feature_name": "city", "weight": -0.4}]},
            {"value": "Others", "probability": 0.25, "explanation_features": None},
        ],
        "error": None,
    }
    assert type(out["predictions"][0]["value"]) is int
    assert json.dumps(out) == json.dumps(LimeExplanationSchema().dump(explanation))  # key order is fixed


def test_dump_of_an_error():
    vals = ["bad row"]
    error = Error(code="QZTES1001E", message="There was an error. bad row", target=ErrorTarget("field", "lime"),
                  vals=vals)
    out = LimeExplanationSchema().dump(LimeExplanation(error=error))
    assert out == {"predictions": None, "error": {"code": "QZTES1001E", "message": "There was an error. bad row",
                                                  "target": {"type": "field", "name": "lime"}, "vals": ["bad row"]}}
    assert out["error"]["vals"] is not vals
    json.dumps(out)


@pytest.mark.parametrize("value, dumped", [
    (np.array([1, 2]), [1, 2]),
    ((np.float32(0.5), "a"), [0.5, "a"]),
    ({np.int64(3): [np.bool_(True)]}, {3: [True]}),
])
def test_numpy_values_become_plain(value, dumped):
    out = LimeExplanationSchema().dump(LimeExplanation(predictions=[Prediction(value=value)]))
    assert out["predictions"][0]["value"] == dumped
    json.dumps(out)


def test_self_containing_value_raises_instead_of_crashing():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        LimeExplanationSchema().dump(LimeExplanation(predictions=[Prediction(value=loop)]))


def test_feature_without_weight_raises():
    with pytest.raises(AttributeError):
        LimeExplanationSchema().dump(LimeExplanation(predictions=[Prediction(explanation_features=[object()])]))


def test_dump_holds_each_value_while_its_key_is_converted(isolated_dev):
    # a NumPy key whose item() empties the dictionary being dumped
    out = isolated_dev("""
        import numpy as np
        from norvane_pelqa_utils.explainability.entity.explain_response import (
            Error, LimeExplanation, LimeExplanationSchema)

        class Key(np.float64):
            def item(self):
                vals.clear()
                return 1.5

        vals = {Key(1.5): [np.float64(2.0), [3]]}
        print(LimeExplanationSchema().dump(LimeExplanation(error=Error(code="c", message="m", vals=vals)))["error"])
    """)
    assert out.strip() == "{'code': 'c', 'message': 'm', 'target': None, 'vals': {1.5: [2.0, [3]]}}"
