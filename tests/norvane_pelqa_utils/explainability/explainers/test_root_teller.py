import abc
import inspect

import pytest

from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig
from norvane_pelqa_utils.explainability.explainers.root_teller import BaseExplainer

HOOKS = ["is_supported", "validate", "initialize", "explain_data"]


class Recording(BaseExplainer):
    def __init__(self, config):
        super().__init__(config)
        self.calls = []

    def initialize(self):
        self.calls.append("initialize")
        return "ignored"

    def explain_data(self, data_rows, scoring_response):
        self.calls.append(("explain_data", data_rows, scoring_response))
        return ["result"]


def test_plain_class_with_marked_hooks():
    assert type(BaseExplainer) is type and BaseExplainer.__bases__ == (object,)
    assert [n for n in vars(BaseExplainer) if callable(vars(BaseExplainer)[n])] == ["__init__"] + HOOKS + ["explain"]
    for name in HOOKS:
        assert getattr(BaseExplainer, name).__isabstractmethod__ is True
    assert not getattr(BaseExplainer.explain, "__isabstractmethod__", False)
    assert BaseExplainer.__init__.__annotations__ == {"explain_config": ExplainConfig}
    assert list(inspect.signature(BaseExplainer.explain).parameters) == ["self", "data_rows", "scoring_response"]
    assert not isinstance(BaseExplainer, abc.ABCMeta)


def test_base_instance_does_nothing():
    config = object()
    b = BaseExplainer(explain_config=config)
    assert b.config is config and vars(b) == {"config": config}
    assert (b.is_supported(), b.validate(), b.initialize()) == (None, None, None)
    assert b.explain("rows", "scores") is None and b.explain_data("rows", "scores") is None


@pytest.mark.parametrize("call", [
    lambda e, rows, scores: e.explain(rows, scores),
    lambda e, rows, scores: e.explain(data_rows=rows, scoring_response=scores),
    lambda e, rows, scores: e.explain(rows, scoring_response=scores),
])
def test_template_order_and_keyword_hand_off(call):
    e, rows, scores = Recording(None), object(), object()
    assert call(e, rows, scores) == ["result"]
    assert e.calls == ["initialize", ("explain_data", rows, scores)]
    assert e.calls[1][1] is rows and e.calls[1][2] is scores


def test_explain_data_receives_keywords():
    class Renamed(BaseExplainer):
        def explain_data(self, rows, scores):
            return "unreachable"

    class KeywordOnly(BaseExplainer):
        def explain_data(self, *, data_rows, scoring_response):
            return (data_rows, scoring_response)

    with pytest.raises(TypeError, match="unexpected keyword"):
        Renamed(None).explain(1, 2)
    assert KeywordOnly(None).explain(1, 2) == (1, 2)


def test_failing_initialize_stops_the_call():
    class Failing(Recording):
        def initialize(self):
            raise RuntimeError("not ready")

    e = Failing(None)
    with pytest.raises(RuntimeError, match="not ready"):
        e.explain(1, 2)
    assert e.calls == []


def test_explain_data_error_passes_unchanged():
    class Broken(BaseExplainer):
        def explain_data(self, data_rows, scoring_response):
            raise KeyError("col")

    with pytest.raises(KeyError, match="col"):
        Broken(None).explain(1, 2)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((1, 2, 3), {}), ((1,), {"scores": 2})])
def test_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        BaseExplainer(None).explain(*args, **kwargs)
    with pytest.raises(TypeError):
        BaseExplainer()
