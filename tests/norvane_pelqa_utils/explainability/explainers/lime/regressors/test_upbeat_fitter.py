import inspect

import cvxpy as cp
import numpy as np
import pytest
from lime import lime_tabular

import norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter as module
from norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter import PositiveCoefficientsRegressor

NO_SOLUTION = "Unable to find an optimal solution for local ridge model using CVXPY."


def closed_form(X, y, weights=None, constrained=False):
    """Weighted ridge with an unscaled, unpenalised intercept, from its normal
    equations; with the constraint active, from the equality-constrained KKT system."""
    n, d = X.shape
    r = np.ones(n) if weights is None else np.sqrt(np.broadcast_to(np.asarray(weights, float), (n,)))
    A = np.hstack([r[:, None] * X, np.ones((n, 1))])
    H = A.T @ A + np.diag([1.0] * d + [0.0])
    g = A.T @ (r * y)
    z = np.linalg.solve(H, g)
    if constrained and z[:d].sum() < 0:
        c = np.r_[np.ones(d), 0.0]
        K = np.block([[H, c[:, None]], [c[None, :], np.zeros((1, 1))]])
        z = np.linalg.solve(K, np.r_[g, 0.0])[:-1]
    return z[:d], z[d]


@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(7)
    X = rng.normal(size=(60, 4))
    y = X @ np.array([-2.0, -1.0, 0.5, 0.0]) + 3.0 + rng.normal(scale=0.2, size=60)
    weights = np.exp(-rng.uniform(0, 2, size=60))
    assert closed_form(X, y, weights)[0].sum() < 0 and closed_form(X, y)[0].sum() < 0  # negative weights dominate
    return X, y, weights


def test_new_object():
    r = PositiveCoefficientsRegressor()
    assert vars(r) == {"coef_": [], "intercept_": None, "score_": None, "use_constraint": True}
    assert type(PositiveCoefficientsRegressor) is type and PositiveCoefficientsRegressor.__bases__ == (object,)
    assert PositiveCoefficientsRegressor.__doc__.startswith("Custom Regressor to be passed to LIME as local model.")
    assert [n for n, v in vars(PositiveCoefficientsRegressor).items() if callable(v)] == [
        "__init__", "_rescale_data", "loss_fn", "regularizer", "objective_fn", "fit", "score", "predict"]
    assert inspect.signature(PositiveCoefficientsRegressor.objective_fn).parameters["alpha"].default == 1


@pytest.mark.parametrize("use_constraint", [True, 1, "yes", False, 0, "", None])
@pytest.mark.parametrize("weighting", ["none", "vector", "scalar"])
def test_coefficients_match_the_closed_form(data, use_constraint, weighting):
    X, y, vector = data
    weights = {"none": None, "vector": vector, "scalar": 0.3}[weighting]
    r = PositiveCoefficientsRegressor(use_constraint)
    assert r.fit(X, y, sample_weight=weights) is None
    coef, intercept = closed_form(X, y, weights, constrained=bool(use_constraint))
    np.testing.assert_allclose(r.coef_, coef, atol=1e-4)
    assert r.intercept_ == pytest.approx(intercept, abs=1e-4) and np.ndim(r.intercept_) == 0
    assert r.coef_.shape == (4,)
    if use_constraint:
        assert r.coef_.sum() >= -1e-7


def test_scalar_weight_is_spread_to_every_row(data):
    X, y, _ = data
    a, b = PositiveCoefficientsRegressor(), PositiveCoefficientsRegressor()
    a.fit(X, y, sample_weight=0.5)
    b.fit(X, y, sample_weight=np.full(len(y), 0.5))
    np.testing.assert_allclose(a.coef_, b.coef_, atol=1e-7)


def test_later_fits_replace_the_result_and_read_use_constraint_anew(data):
    X, y, _ = data
    r = PositiveCoefficientsRegressor()
    r.fit(X, y)
    r.use_constraint = False
    r.fit(X[:, :2], y)
    np.testing.assert_allclose(r.coef_, closed_form(X[:, :2], y)[0], atol=1e-5)


def test_score_and_predict_compute_nothing(data):
    X, y, _ = data
    r = PositiveCoefficientsRegressor()
    r.fit(X, y)
    before = dict(vars(r))
    assert r.score(X, y, sample_weight=np.ones(len(y))) is None and r.score("anything", None) is None
    assert r.predict(X) is None and r.predict(None) is None
    assert vars(r) == before


def test_rescale_data(data):
    X, y, weights = data
    r = PositiveCoefficientsRegressor()
    Xw, yw = r._rescale_data(X, y, weights)
    np.testing.assert_allclose(Xw, np.sqrt(weights)[:, None] * X)
    np.testing.assert_allclose(yw, np.sqrt(weights) * y)
    Xs, _ = r._rescale_data(X, y, 4)
    np.testing.assert_allclose(Xs, 2 * X)


@pytest.mark.parametrize("weights", [np.ones(59), np.ones(61), np.ones((60, 1)), [[1.0, 2.0]]])
def test_weights_of_another_shape_are_refused(data, weights):
    X, y, _ = data
    r = PositiveCoefficientsRegressor()
    with pytest.raises(ValueError, match="one weight per row"):
        r.fit(X, y, sample_weight=weights)
    assert r.coef_ == []


def test_objective_parts(data):
    X, y, _ = data
    r = PositiveCoefficientsRegressor()
    p, q, b = cp.Variable(4, nonneg=True), cp.Variable(4, nonneg=True), cp.Variable(1)
    p.value, q.value, b.value = np.array([1.0, 0, 2, 0]), np.array([0, 3.0, 0, 0]), np.array([0.5])
    w = np.array([1.0, -3, 2, 0])
    loss = np.sum((X @ w - y + 0.5) ** 2)
    assert r.loss_fn(X, y, p, q, b).value == pytest.approx(loss)
    assert r.regularizer(p, q).value == pytest.approx(14.0)
    assert r.objective_fn(X, y, p, q, b, alpha=0).value == pytest.approx(loss)
    assert r.objective_fn(X, y, p, q, b).value == pytest.approx(loss + 14.0)
    assert r.objective_fn(X=X, y=y, positive_coeff=p, negative_coeff=q, intercept=b, alpha=2).value == \
        pytest.approx(loss + 28.0)


def test_fit_reaches_the_hooks_through_the_instance(data):
    X, y, weights = data
    calls = []

    class Hooked(PositiveCoefficientsRegressor):
        def _rescale_data(self, X, y, sample_weight):
            calls.append(("rescale", sample_weight))
            return X, y                                    # weights ignored

        def regularizer(self, positive_coeff, negative_coeff):
            calls.append("regularizer")
            return 0                                       # plain least squares

    r = Hooked(use_constraint=False)
    r.fit(X, y, sample_weight=0)                           # 0 is a weight, not "no weights"
    assert calls == [("rescale", 0), "regularizer"]
    lstsq = np.linalg.lstsq(np.hstack([X, np.ones((60, 1))]), y, rcond=None)[0]
    np.testing.assert_allclose(r.coef_, lstsq[:4], atol=1e-5)
    assert r.intercept_ == pytest.approx(lstsq[4], abs=1e-5)


class RecordingCvxpy:
    """cvxpy with Problem recorded; `value` and `error` set what a solve leaves."""

    def __init__(self, value="real", error=None):
        self.problems, self.value, self.error = [], value, error
        outer = self

        class Problem(cp.Problem):
            def __init__(self, *args, **kwargs):
                outer.problems.append((args, kwargs))
                super().__init__(*args, **kwargs)

            def solve(self, *args, **kwargs):
                assert (args, kwargs) == ((), {})
                if outer.error:
                    raise outer.error
                result = super().solve()
                if outer.value is None:
                    self._value = None
                return result

        self.Problem = Problem

    def __getattr__(self, name):
        return getattr(cp, name)


def test_each_fit_builds_and_solves_a_fresh_problem(data, monkeypatch):
    X, y, _ = data
    fake = RecordingCvxpy()
    monkeypatch.setattr(module, "cp", fake)
    r = PositiveCoefficientsRegressor()
    r.fit(X, y)
    r.use_constraint = ""
    r.fit(X, y)
    (first, kw1), (second, kw2) = fake.problems
    assert kw1 == kw2 == {}
    assert len(first) == 2 and len(first[1]) == 1 and len(second) == 1
    assert isinstance(first[0], cp.Minimize)


@pytest.mark.parametrize("fake, error, message", [
    (lambda: RecordingCvxpy(value=None), Exception, NO_SOLUTION),
    (lambda: RecordingCvxpy(error=cp.error.SolverError("solver failed")), cp.error.SolverError, "solver failed"),
])
def test_failed_solve_keeps_the_earlier_fit_and_reseeds(data, monkeypatch, fake, error, message):
    X, y, _ = data
    r = PositiveCoefficientsRegressor()
    r.fit(X, y)
    coef, intercept = r.coef_, r.intercept_
    monkeypatch.setattr(module, "cp", fake())
    np.random.seed(0)
    with pytest.raises(error) as info:
        r.fit(X, y, sample_weight=np.ones(60))
    assert str(info.value) == message
    assert r.coef_ is coef and r.intercept_ is intercept
    drawn = np.random.rand()
    np.random.seed(10)
    assert drawn == np.random.rand()


@pytest.mark.parametrize("weights", [None, 1.0])
def test_every_fit_reseeds_the_global_generator(data, weights):
    X, y, _ = data
    np.random.seed(123)
    PositiveCoefficientsRegressor(False).fit(X, y, sample_weight=weights)
    drawn = np.random.rand(3)
    np.random.seed(10)
    np.testing.assert_array_equal(drawn, np.random.rand(3))


def test_as_lime_local_model():
    rng = np.random.RandomState(1)
    train = rng.normal(size=(200, 3))
    predict = lambda d: 1 / (1 + np.exp(-(-2.0 * d[:, 0] - 1.5 * d[:, 1] + 0.5 * d[:, 2])))
    proba = lambda d: np.c_[1 - predict(d), predict(d)]
    explainer = lime_tabular.LimeTabularExplainer(train, mode="classification", discretize_continuous=False,
                                                  random_state=10, feature_names=["a", "b", "c"])
    row = np.array([0.3, -0.2, 0.1])
    plain = explainer.explain_instance(row, proba, labels=(1,), num_features=3, num_samples=300)
    assert sum(w for _, w in plain.as_list(label=1)) < 0                # LIME's own model: negative dominates
    regressor = PositiveCoefficientsRegressor()
    ours = explainer.explain_instance(row, proba, labels=(1,), num_features=3, num_samples=300,
                                      model_regressor=regressor)
    weights = dict(ours.local_exp[1])
    assert sum(weights.values()) == pytest.approx(0.0, abs=1e-6)          # the constraint holds, and binds
    np.testing.assert_allclose([weights[i] for i in range(3)], regressor.coef_)
    assert ours.intercept[1] == regressor.intercept_ and ours.score is None and ours.local_pred is None
