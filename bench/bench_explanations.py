"""LIME explanations from one upload: 100 rows of a binary problem, 6 features
(2 categorical), 5,000 perturbations, without discretisation (a discretised
run spends seconds in SciPy's element-by-element truncated-normal sampling,
which would leave nothing of ours to see).

Ours: LimeTabularExplainer.explain (row preparation, LIME runs with the
prediction function answering from the upload, retries with the
positive-coefficients regressor where negative weights dominate, records).
Reference: the same LIME runs, retries included, made in a plain loop through
LIME's own explain_instance with a function that returns the uploaded array.
LIME dominates both, so the target is overhead: ours at most 10% slower end to
end. The rows go in chunks of 25, ours and the loop alternating chunk by chunk
(BLAS on one thread) so that both see the same machine; building the caller's
upload is not timed. Our own share is the time spent outside LIME, our
prediction function included.

The front: the same rows through Explainer.explain beside the explainer alone,
interleaved the same way, best of 3 rounds; the front adds nothing measurable
(within 5%: alone / front >= 0.95).
"""
import time

import numpy as np
import pandas as pd
from lime import lime_tabular
from threadpoolctl import threadpool_limits

from common import report
import norvane_pelqa_utils.explainability.explainers.lime.grid_teller as grid_teller
from norvane_pelqa_utils.explainability.entity.constants import ProblemType
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats
from norvane_pelqa_utils.explainability.explainers.explainer import Explainer
from norvane_pelqa_utils.explainability.explainers.lime.grid_teller import LimeTabularExplainer
from norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter import PositiveCoefficientsRegressor

ROWS, SAMPLES, REPEAT, CHUNK = 100, 5_000, 2, 25
FRONT_REPEAT = 3
NUMERIC = ["age", "income", "tenure", "balance"]
CATEGORICAL = ["region", "plan"]
FEATURES = NUMERIC[:2] + CATEGORICAL[:1] + NUMERIC[2:] + CATEGORICAL[1:]
CATEGORIES = {"region": ["east", "north", "south", "west"], "plan": ["basic", "gold", "plus"]}
CLASSES = ["no", "yes"]

rng = np.random.RandomState(0)
train = pd.DataFrame({name: rng.normal(size=2_000) for name in NUMERIC})
for name in CATEGORICAL:
    train[name] = rng.choice(CATEGORIES[name], 2_000)
stats = TrainingStats.from_frame(train, FEATURES, CATEGORICAL, class_labels=CLASSES)
config = ExplainConfig(problem_type=ProblemType.BINARY, feature_columns=FEATURES, categorical_columns=CATEGORICAL,
                       training_stats=stats, perturbations_count=SAMPLES, features_count=6,
                       discretize_continuous=False)
CODE_WEIGHTS = {"region": np.array([0.4, -0.3, 0.2, -0.5]), "plan": np.array([-0.6, 0.8, 0.1])}


def proba(X):
    """The client model on encoded rows; its intercept makes some rows' explanations lean negative."""
    X = np.asarray(X, dtype=float)
    z = 1.2 - 0.9 * X[:, 0] + 0.7 * X[:, 1] - 0.5 * X[:, 3] + 0.3 * X[:, 4]
    for name in CATEGORICAL:
        z = z + CODE_WEIGHTS[name][X[:, FEATURES.index(name)].astype(int)]
    p = 1 / (1 + np.exp(-z))
    return np.stack([1 - p, p], axis=1)


def encode(frame):
    out = frame[FEATURES].copy()
    for name in CATEGORICAL:
        out[name] = out[name].map({c: i for i, c in enumerate(CATEGORIES[name])})
    return out.to_numpy(float)


rows = pd.DataFrame({name: rng.normal(size=ROWS) for name in NUMERIC})
for name in CATEGORICAL:
    rows[name] = rng.choice(CATEGORIES[name], ROWS)
rows = rows[FEATURES]
ENCODED = encode(rows)
ROW_PROBA = proba(ENCODED)
rows["probability"] = [list(p) for p in ROW_PROBA]
rows["prediction"] = [CLASSES[i] for i in ROW_PROBA.argmax(axis=1)]

# The caller's upload: one recorded LIME run, scored by the model.
recorded = []
getattr(LimeTabularExplainer(config), "_LimeTabularExplainer__get_lime_explainer")("classification").explain_instance(
    ENCODED[0], lambda d: recorded.append(d.copy()) or np.full((len(d), 2), 0.5), num_features=6,
    num_samples=SAMPLES)
UPLOADED = proba(recorded[0])


def upload():
    return {"predictions": [CLASSES[i] for i in UPLOADED.argmax(axis=1)], "probabilities": UPLOADED.tolist()}


def ours(start=0, stop=ROWS, scoring_response=None):
    return LimeTabularExplainer(config).explain(rows.iloc[start:stop], scoring_response or upload())


def lime_explainer(feature_selection="auto"):
    names = {pos: sorted(cats) for pos, cats in stats.cat_cols_encoding_map.items()}
    return lime_tabular.LimeTabularExplainer(
        training_data=np.zeros((1, len(FEATURES))), feature_names=np.asarray(FEATURES),
        categorical_features=stats.cat_col_indexes, categorical_names=names, mode="classification",
        random_state=10, training_data_stats=stats.get_lime_stats(), discretize_continuous=False,
        discretizer="quartile", sample_around_instance=False, kernel=None, kernel_width=None,
        feature_selection=feature_selection)


def reference(start=0, stop=ROWS, scoring_response=None):
    """The same LIME runs in a plain loop over the uploaded array; returns each row's weights and how many rows
    were retried."""
    answers, retried = [], 0
    scores = UPLOADED.copy()
    for i in range(start, stop):
        scores[0] = ROW_PROBA[i]
        label = int(ROW_PROBA[i].argmax())
        kwargs = dict(data_row=ENCODED[i], predict_fn=lambda d: scores, num_features=6, num_samples=SAMPLES,
                      labels=[label])
        weights = rescaled(lime_explainer().explain_instance(**kwargs), label)
        w = [x for _, x in weights]
        if sum(-x for x in w if x < 0) > sum(x for x in w if x >= 0):
            retried += 1
            weights = rescaled(lime_explainer().explain_instance(
                model_regressor=PositiveCoefficientsRegressor(), **kwargs), label)
        answers.append(weights)
    return answers, retried


def rescaled(explanation, label):
    """LIME's weights with each numeric feature's multiplied by its scaled value, largest first."""
    row = explanation.domain_mapper.scaled_row
    weights = [(d, w * row[FEATURES.index(d)]) if d in NUMERIC else (d, w) for d, w in explanation.as_list(label=label)]
    return sorted(weights, key=lambda p: abs(p[1]), reverse=True)


def normalised(weights):
    total = sum(abs(w) for _, w in weights)
    return [w / total for _, w in weights]


class TimedLime:
    """lime_tabular with the time spent inside LIME added up, less the time of our prediction function."""

    def __init__(self):
        self.spent = 0.0
        timer = self

        def timed(predict_fn):
            def fn(data):
                t = time.perf_counter()
                try:
                    return predict_fn(data)
                finally:
                    timer.spent -= time.perf_counter() - t
            return fn

        class Explainer(lime_tabular.LimeTabularExplainer):
            def __init__(self, *args, **kwargs):
                t = time.perf_counter()
                super().__init__(*args, **kwargs)
                timer.spent += time.perf_counter() - t

            def explain_instance(self, *args, **kwargs):
                kwargs["predict_fn"] = timed(kwargs["predict_fn"])
                t = time.perf_counter()
                try:
                    return super().explain_instance(*args, **kwargs)
                finally:
                    timer.spent += time.perf_counter() - t
        self.LimeTabularExplainer = Explainer


def interleaved(sides, rounds):
    """Runs every side over the rows chunk by chunk, the order of the sides turning from chunk to chunk and from
    round to round; returns each side's best total time over the rounds and its chunk results of the last one.
    Each side gets a fresh upload, built before its timing starts."""
    best = [float("inf")] * len(sides)
    for repeat in range(rounds):
        spent, results = [0.0] * len(sides), [[] for _ in sides]
        for k, start in enumerate(range(0, ROWS, CHUNK)):
            turn = (k + repeat) % len(sides)
            for i in list(range(len(sides)))[turn:] + list(range(len(sides)))[:turn]:
                response = upload()
                t = time.perf_counter()
                results[i].append(sides[i](start, start + CHUNK, response))
                spent[i] += time.perf_counter() - t
        best = [min(b, s) for b, s in zip(best, spent)]
    return best, results


threadpool_limits(limits=1, user_api="blas")
(best_ours, best_ref), (chunks, answered) = interleaved([ours, reference], REPEAT)
records = [r for chunk in chunks for r in chunk]
answers = [a for got, _ in answered for a in got]
retried = sum(n for _, n in answered)

assert all(r["error"] is None for r in records)
for record, weights in zip(records, answers):
    got = [f["weight"] for f in record["predictions"][0]["explanation_features"]]
    np.testing.assert_allclose(got, normalised(weights), rtol=1e-9, atol=1e-12)

timed = TimedLime()
grid_teller.lime_tabular = timed
response = upload()
t = time.perf_counter()
ours(scoring_response=response)
total = time.perf_counter() - t
grid_teller.lime_tabular = lime_tabular
share = (total - timed.spent) / total


def front(start=0, stop=ROWS, scoring_response=None):
    [explained] = Explainer(config).explain(rows.iloc[start:stop], scoring_response or upload())
    return explained


(best_front, best_alone), (front_chunks, alone_chunks) = interleaved([front, ours], FRONT_REPEAT)
assert front_chunks == alone_chunks == chunks
front_ratio = best_alone / best_front

ratio = best_ref / best_ours
print(f"{ROWS} rows, {len(FEATURES)} features ({len(CATEGORICAL)} categorical), {SAMPLES:,} perturbations, "
      f"{retried} rows retried; best of {REPEAT}, interleaved")
print(f"{'ours (explain)':<36}{best_ours:>10.3f}s")
print(f"{'LIME loop over the upload':<36}{best_ref:>10.3f}s")
print(f"{'ratio (loop / ours)':<36}{ratio:>11.3f}")
print(f"{'our own share (outside LIME)':<36}{share:>10.1%}  ({total - timed.spent:.3f}s of {total:.3f}s)")
print(f"front: best of {FRONT_REPEAT}, interleaved")
print(f"{'Explainer.explain (front)':<36}{best_front:>10.3f}s")
print(f"{'LimeTabularExplainer.explain alone':<36}{best_alone:>10.3f}s")
print(f"{'ratio (alone / front)':<36}{front_ratio:>11.3f}")
report([{"benchmark": f"LIME explanations, {ROWS} rows x {SAMPLES} perturbations", "ours": f"{best_ours:.3f}s",
         "reference": f"{best_ref:.3f}s", "ratio": ratio, "target": ">= 0.9"},
        {"benchmark": f"Explainer front, {ROWS} rows x {SAMPLES} perturbations", "ours": f"{best_front:.3f}s",
         "reference": f"{best_alone:.3f}s", "ratio": front_ratio, "target": ">= 0.95"}])
