"""Training with the default random search (40 candidates): 5,000 rows x 10 features.

Ours: DriftDetectionModel.generate with optimise on (scoring, balancing, the
search one candidate at a time, test scoring). References on the same balanced
meta-features: (1) the same one-candidate-at-a-time search written in plain
Python on scikit-learn; (2) scikit-learn's RandomizedSearchCV dispatching all
candidates at once (for information).
"""
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import ParameterSampler, RandomizedSearchCV, StratifiedKFold

import common
from service.core.entity.shift_gauge import DriftDetectionModel

ROWS, FEATURES = 5_000, 10
rng = np.random.RandomState(0)
X = pd.DataFrame(rng.rand(ROWS, FEATURES), columns=[f"f{i}" for i in range(FEATURES)])
noise = rng.normal(scale=0.6, size=ROWS)
df = X.assign(label=((X["f0"] + X["f1"] - X["f2"] + noise) > 0.5).astype(int))
client = LogisticRegression().fit(X.iloc[:1000], df["label"].iloc[:1000])


def score(chunk):
    return client.predict_proba(chunk), client.predict(chunk)


class Captured(DriftDetectionModel):
    """Keeps the balanced meta-features for the references."""

    def _balance_data(self, train, train_y):
        out = super()._balance_data(train, train_y)
        self.__dict__["_bench_balanced"] = out
        return out


SPACE = {
    "loss": ["deviance"],
    "learning_rate": [0.1, 0.15, 0.2],
    "min_samples_split": np.linspace(0.005, 0.01, 5),
    "min_samples_leaf": np.linspace(0.0005, 0.001, 5),
    "max_leaf_nodes": list(range(3, 12, 2)),
    "max_features": ["log2", "sqrt"],
    "subsample": np.linspace(0.3, 0.9, 6),
    "n_estimators": range(100, 401, 50),
}


class OneAtATime(RandomizedSearchCV):
    """The same search in plain Python: one candidate per evaluation."""

    def _run_search(self, evaluate_candidates):
        for candidate in list(ParameterSampler(self.param_distributions, self.n_iter, random_state=self.random_state)):
            evaluate_candidates([candidate])


def search_settings():
    return dict(n_iter=40, scoring="f1", n_jobs=-1, cv=StratifiedKFold(n_splits=3, shuffle=True, random_state=111),
                verbose=0, random_state=111, return_train_score=True)


def warm_up():
    RandomizedSearchCV(LogisticRegression(), {"C": [1.0, 2.0]}, n_iter=2, n_jobs=-1, cv=3).fit(X.iloc[:300],
                                                                                           df["label"].iloc[:300])


warm_up()
model = Captured("label", list(X.columns))
t = time.perf_counter()
model.generate(score, df, optimise=True, progress_bar=False)
t_ours = time.perf_counter() - t
meta_X, meta_y = model.__dict__.pop("_bench_balanced")

t = time.perf_counter()
plain = OneAtATime(GradientBoostingClassifier(random_state=111, verbose=0), SPACE, **search_settings()).fit(meta_X, meta_y)
t_plain = time.perf_counter() - t
assert plain.best_estimator_.get_params() == model.dd_model.get_params()

t = time.perf_counter()
RandomizedSearchCV(GradientBoostingClassifier(random_state=111, verbose=0), SPACE, **search_settings()).fit(meta_X, meta_y)
t_batch = time.perf_counter() - t

overhead = t_ours / t_plain - 1
print(f"{'':44}{'wall time (s)':>14}")
print(f"{'ours: generate (search + scoring + rest)':44}{t_ours:14.2f}")
print(f"{'reference: one-at-a-time search, plain':44}{t_plain:14.2f}")
print(f"{'information: RandomizedSearchCV all at once':44}{t_batch:14.2f}")
print(f"meta-features {meta_X.shape}; our overhead {overhead * 100:.1f}% (target < 10%); "
      f"client accuracy {model.base_client_accuracy:.3f}, predicted {model.base_predicted_accuracy:.3f}")
common.report([
    {"benchmark": "generate, 40-candidate search (s)", "ours": round(t_ours, 2), "reference": round(t_plain, 2),
     "ratio": t_ours / t_plain, "target": "< 1.10"},
])
