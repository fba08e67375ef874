// Ridge regression fitted as a convex program in CVXPY, whose positive
// weights together are at least as large as its negative ones.
#include "kit.hpp"

namespace py = pybind11;
using kit::Args;

namespace {

// The same as writing a ** 2 in Python: PyNumber_Power with Py_None as the modulus runs the
// operand's own power operator. For a CVXPY expression that builds a new expression rather than a
// number.
py::object squared(const py::handle& a) {
    py::int_ two(2);
    return kit::steal(PyNumber_Power(a.ptr(), two.ptr(), Py_None));
}

// ||v||_2 ** 2 as CVXPY writes it.
py::object squared_norm(const kit::Module& M, const py::object& v) {
    // cp.pnorm with p=2 is the Euclidean norm, and squaring it gives the sum of squares: for v =
    // [3, 4] that is 5 ** 2 = 25.
    return squared(M.g("cp").attr("pnorm")(v, py::arg("p") = 2));
}

// Docstring of the class itself; the module docstring states the exact problem solved.
constexpr const char* kDoc =
    "Custom Regressor to be passed to LIME as local model. Ensures that positive LIME coefficients >= "
    "negative LIME coefficients.\n\n"
    "This implements a Ridge Regressor in CVXPY. [LIME's default local model is Ridge Regressor from scikit "
    "learn.]";

}  // namespace

PYBIND11_MODULE(upbeat_fitter, m) {
    m.doc() =
        "PositiveCoefficientsRegressor(use_constraint=True): LIME's local model as a ridge regression in\n"
        "CVXPY. Each fit minimises sum_i (r_i x_i.(p - q) + b - r_i y_i)^2 + ||p - q||^2 over p, q >= 0 and\n"
        "an intercept b that no weight scales (r_i the square root of row i's weight), subject to\n"
        "sum(p) >= sum(q) while use_constraint is true; coef_ = p - q, intercept_ the scalar b. Every fit\n"
        "builds a fresh problem, solves it with prob.solve() and re-seeds NumPy's global generator with 10;\n"
        "a solve without a value raises Exception. The hooks _rescale_data, objective_fn, loss_fn and\n"
        "regularizer are reached through the instance. score and predict compute nothing and return None.";
    kit::Module M(m);
    M.import("numpy", "np");
    M.import_from("scipy", {"sparse"});
    M.import_from("sklearn.utils.extmath", {"safe_sparse_dot"});
    M.import("cvxpy", "cp");

    kit::Class c(M, "PositiveCoefficientsRegressor", {}, kDoc);
    c.method("__init__", "self, use_constraint=True", [](py::object self, py::object use_constraint) {
        // coef_ stays an empty list and intercept_ stays None until a fit succeeds. A failed solve
        // raises before either is replaced.
        self.attr("coef_") = py::list();
        self.attr("intercept_") = py::none();
        self.attr("score_") = py::none();
        // Kept as given and tested for truthiness at each fit, so changing it between fits changes
        // only the next problem built.
        self.attr("use_constraint") = use_constraint;
    });
    c.method(
        "_rescale_data", "self, X, y, sample_weight",
        [](const kit::Ctx& M, py::object, py::object X, py::object y, py::object sample_weight) {
            py::object np = M.g("np");
            py::object n_samples = X.attr("shape")[py::int_(0)];
            py::object sw = np.attr("asarray")(sample_weight);
            // A scalar weight is spread over every row: weight 4 with 3 rows becomes [4, 4, 4].
            if (py::cast<long long>(sw.attr("ndim")) == 0)
                sw = np.attr("full")(n_samples, sw, py::arg("dtype") = sw.attr("dtype"));
            // A weight vector of another length would silently zero or drop rows.
            if (py::cast<long long>(sw.attr("ndim")) != 1 || !py::object(sw.attr("shape")[py::int_(0)]).equal(n_samples))
                kit::raise(PyExc_ValueError,
                           kit::fmt("sample_weight must hold one weight per row of X: got shape {} for {} rows.",
                                    sw.attr("shape"), n_samples));
            // Square roots make each squared residual carry the full weight: weight 9 scales the
            // row and its target by 3, and (3r)^2 = 9 r^2.
            sw = np.attr("sqrt")(sw);
            // A diagonal matrix with the roots on offset 0, the main diagonal. safe_sparse_dot
            // multiplies it with X and y whether they are dense or sparse.
            py::object sw_matrix = M.g("sparse").attr("dia_matrix")(py::make_tuple(sw, 0),
                                                                    py::arg("shape") = py::make_tuple(n_samples, n_samples));
            py::object dot = M.g("safe_sparse_dot");
            X = dot(sw_matrix, X);
            y = dot(sw_matrix, y);
            return py::make_tuple(X, y);
        },
        "Rows of X and entries of y multiplied by the square roots of their weights.");
    c.method(
        "loss_fn", "self, X, y, positive_coeff, negative_coeff, intercept",
        [](const kit::Ctx& M, py::object, py::object X, py::object y, py::object positive_coeff,
           py::object negative_coeff, py::object intercept) {
            // The weights enter only as p - q, so any real weight vector can be reached from two
            // nonnegative ones.
            py::object fitted = M.g("cp").attr("matmul")(X, positive_coeff - negative_coeff);
            // The residual is X (p - q) + b - y, so the prediction it implies is X (p - q) + b.
            return squared_norm(M, fitted - y + intercept);
        },
        "Squared norm of the residuals X (p - q) - y + b.");
    c.method(
        "regularizer", "self, positive_coeff, negative_coeff",
        [](const kit::Ctx& M, py::object, py::object positive_coeff, py::object negative_coeff) {
            return squared_norm(M, positive_coeff - negative_coeff);
        },
        "Squared norm of the weights p - q.");
    c.method(
        "objective_fn", "self, X, y, positive_coeff, negative_coeff, intercept, alpha=1",
        [](py::object self, py::object X, py::object y, py::object positive_coeff, py::object negative_coeff,
           py::object intercept, py::object alpha) {
            // Both parts are reached through self, so a subclass that overrides loss_fn or
            // regularizer changes what fit minimises.
            py::object loss = self.attr("loss_fn")(X, y, positive_coeff, negative_coeff, intercept);
            py::object penalty = self.attr("regularizer")(positive_coeff, negative_coeff);
            // fit passes no alpha, so every fit uses alpha = 1.
            return loss + alpha * penalty;
        },
        "Loss plus alpha times the penalty.");
    c.method(
        "fit", "self, X, y, sample_weight=None",
        [](const kit::Ctx& M, py::object self, py::object X, py::object y, py::object sample_weight) {
            // Without weights, X and y go in as given.
            if (!kit::is_none(sample_weight)) {
                auto xy = kit::unpack2(self.attr("_rescale_data")(X, y, sample_weight));
                X = xy.first;
                y = xy.second;
            }
            // This runs on every fit, so any other code that draws from NumPy's global generator
            // afterwards starts from the same state.
            M.g("np").attr("random").attr("seed")(10);
            py::object cp = M.g("cp");
            // One entry of p and one of q per column of X.
            py::object n = X.attr("shape")[py::int_(1)];
            py::object positive_coeff = cp.attr("Variable")(n, py::arg("nonneg") = true);
            py::object negative_coeff = cp.attr("Variable")(n, py::arg("nonneg") = true);
            // A one-entry vector rather than a scalar, which is why intercept_ reads element 0.
            py::object intercept = cp.attr("Variable")(1);
            // Since coef_ = p - q, this means sum(coef_) >= 0: [0.5, -0.3] sums to 0.2 and is
            // allowed, while [0.1, -0.4] sums to -0.3 and is not. It is built on every fit but
            // attached only when use_constraint is true.
            py::object constraint = kit::ge(cp.attr("sum")(positive_coeff), cp.attr("sum")(negative_coeff));
            py::object objective =
                cp.attr("Minimize")(self.attr("objective_fn")(X, y, positive_coeff, negative_coeff, intercept));
            py::object prob;
            if (kit::truthy(self.attr("use_constraint"))) {
                py::list constraints;
                constraints.append(constraint);
                prob = cp.attr("Problem")(objective, constraints);
            } else {
                prob = cp.attr("Problem")(objective);
            }
            // Solved with CVXPY's default solver choice and settings.
            prob.attr("solve")();
            if (kit::is_none(prob.attr("value")))
                kit::raise(PyExc_Exception, "Unable to find an optimal solution for local ridge model using CVXPY.");
            // Once solved, each value is a NumPy array of length n, and their difference is the
            // signed weight vector.
            self.attr("coef_") = positive_coeff.attr("value") - negative_coeff.attr("value");
            // intercept_ becomes the scalar entry of the one-entry vector.
            self.attr("intercept_") = intercept.attr("value")[py::int_(0)];
        },
        "Fits the weights and the intercept; returns None.");
    c.method("score", "self, X, y, sample_weight=None", [](Args&) {}, "Computes nothing; returns None.");
    c.method("predict", "self, X", [](py::object, py::object) {}, "Computes nothing; returns None.");
    c.finish();
}
