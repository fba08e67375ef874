// One data row to explain, with the model's prediction and probabilities.
#include <cmath>
#include <utility>

#include "kit.hpp"

namespace py = pybind11;

namespace {

// Position of the largest of the probabilities (the first on ties), and that
// probability as given.
std::pair<py::ssize_t, py::object> largest(const kit::Module& M, const py::object& probabilities) {
    py::object np = M.g("np");
    // asarray with float64 accepts a list, a tuple or an array of numbers and raises for text; a
    // scalar gives ndim 0 and a nested list ndim 2, both refused below, as is an empty list.
    auto p = kit::as_f64(np.attr("asarray")(probabilities, py::arg("dtype") = np.attr("float64")));
    if (p.ndim() != 1 || p.shape(0) == 0)
        kit::raise(PyExc_ValueError,
                   kit::fmt("The probabilities of a row must be a non-empty list of numbers, got {!r}.", probabilities));
    const double* v = p.data();
    py::ssize_t best = 0;
    for (py::ssize_t i = 0; i < p.shape(0); ++i) {
        // NaN is refused because every comparison with it is false, so it would pass the scan
        // silently and could never be chosen.
        if (std::isnan(v[i]))
            kit::raise(PyExc_ValueError,
                       kit::fmt("The probabilities of a row hold a value that is not a number: {!r}.", probabilities));
        // The strict comparison keeps the first of equal maxima: [0.2, 0.4, 0.4] gives position 1.
        if (v[i] > v[best]) best = i;
    }
    // The element returned comes from the caller's own sequence, so its type is kept (a Python
    // float, or a NumPy scalar for an array); the count check ties the position found in the
    // float64 copy to the same element there.
    py::list items(probabilities);
    if (static_cast<py::ssize_t>(items.size()) != p.shape(0))
        kit::raise(PyExc_ValueError, kit::fmt("The probabilities of a row are not a plain list: {!r}.", probabilities));
    return {best, items[static_cast<size_t>(best)]};
}

// A regressor's prediction given as the one element of a list, a tuple or a
// one-dimensional array (a row of a two-dimensional output, as
// `model.predict(X).tolist()` gives it) is that element; anything else is
// taken as it is.
py::object regression_prediction(const kit::Module& M, const py::object& prediction) {
    py::object items;
    // Lists and tuples are copied into a new list, and a one-dimensional array goes through
    // ndarray.tolist itself so a subclass's own tolist is not used: [3.2], (3.2,) and
    // np.array([3.2]) all give 3.2, while [1.0, 2.0] and a scalar stay as they are.
    if (PyList_Check(prediction.ptr()) || PyTuple_Check(prediction.ptr()))
        items = kit::steal(PySequence_List(prediction.ptr()));
    else if (py::isinstance<py::array>(prediction) && py::reinterpret_borrow<py::array>(prediction).ndim() == 1)
        items = M.g("np").attr("ndarray").attr("tolist")(prediction);
    if (!items || !PyList_Check(items.ptr()) || PyList_GET_SIZE(items.ptr()) != 1) return prediction;
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), 0));
}

}  // namespace

PYBIND11_MODULE(transaction, m) {
    m.doc() =
        "Transaction(config, data_row): one row to explain; data_row maps column names to values.\n\n"
        "- row: float64 array of the feature values, in the order of config.feature_columns (LIME's instance).\n"
        "- prediction: the value of config.prediction_column; in a regression, a prediction given as the one\n"
        "  element of a list, a tuple or a one-dimensional array (a row of a two-dimensional output) is that\n"
        "  element.\n"
        "- probabilities: the value of config.probability_column, as given (one per class, in the\n"
        "  uploaded class order); probability: the largest of them, as given.\n"
        "- get_labels(): a new one-element list, the position of the largest probability (the first on\n"
        "  ties): the LIME label to explain.\n"
        "When config.problem_type is ProblemType.REGRESSION (identity test) no probability column is read:\n"
        "probabilities and probability are None and get_labels() gives [1], the label under which LIME keeps\n"
        "a regression explanation.";
    kit::Module M(m);
    M.import("numpy", "np");
    M.import_from("norvane_pelqa_utils.explainability.entity.constants", {"ProblemType"});

    kit::Class c(M, "Transaction", {}, "One data row with its prediction and class probabilities.");
    c.method("__init__", "self, config, data_row", [](const kit::Ctx& M, py::object self, py::object config, py::object data_row) {
        py::list values;
        // Values are taken in the order of config.feature_columns, the order the explainer indexes
        // its statistics by; a missing column raises from data_row itself.
        for (py::handle name : config.attr("feature_columns")) values.append(data_row[name]);
        py::object np = M.g("np");
        self.attr("row") = np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
        py::object prediction = data_row[config.attr("prediction_column")];
        // An identity test: an equal but distinct object does not count as REGRESSION, and the
        // classification path then reads a probability column.
        if (config.attr("problem_type").is(M.g("ProblemType").attr("REGRESSION"))) {
            self.attr("prediction") = regression_prediction(M, prediction);
            self.attr("probabilities") = py::none();
            self.attr("probability") = py::none();
            return;
        }
        self.attr("prediction") = prediction;
        py::object probabilities = data_row[config.attr("probability_column")];
        // largest() runs here also as a check, so an empty, nested or NaN-holding probability list
        // fails at construction rather than when LIME asks for labels.
        self.attr("probability") = largest(M, probabilities).second;
        self.attr("probabilities") = probabilities;
    });
    c.method(
        "get_labels", "self",
        [](const kit::Ctx& M, py::object self) {
            py::object probabilities = self.attr("probabilities");
            py::list labels;
            // The position is recomputed on every call from the stored probabilities; a
            // regression, whose probabilities are None, always gets [1].
            labels.append(py::int_(kit::is_none(probabilities) ? 1 : largest(M, probabilities).first));
            return labels;
        },
        "The LIME labels to explain.");
    c.finish();
}
