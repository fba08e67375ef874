// Normalisation of explanation weights.
#include <cmath>
#include <vector>

#include "kit.hpp"

namespace py = pybind11;

namespace {

// Accepts any object Python can turn into a float; a failed conversion comes back as the pending
// Python error.
double as_double(const py::handle& v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also the error return, so only the pending error tells a real weight of -1.0 apart
    // from a failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

}  // namespace

PYBIND11_MODULE(number_util, m) {
    m.doc() =
        "NumberUtil.normalize_feature_weights(pairs): (description, weight) pairs in, a new list of\n"
        "(description, weight / total) tuples out, in the same order, total being the sum of the absolute\n"
        "weights; when every weight is zero the weights are returned as they are (as floats).";
    kit::Module M(m);

    kit::Class c(M, "NumberUtil", {}, "Number helpers of the explanations.");
    c.static_method(
        "normalize_feature_weights", "weighted_features",
        [](py::object weighted_features) {
            // The weights are kept in a first pass because the total is only known once all of
            // them are read.
            std::vector<std::pair<py::object, double>> pairs;
            double total = 0;
            for (py::handle wf : weighted_features) {
                auto [description, weight] = kit::unpack2(wf);
                double w = as_double(weight);
                total += std::fabs(w);
                pairs.emplace_back(description, w);
            }
            py::list out;
            // Weights 3 and -1 give a total of 4 and new weights 0.75 and -0.25. An empty input
            // gives an empty list.
            for (auto& [description, w] : pairs)
                out.append(py::make_tuple(description, py::float_(total > 0 ? w / total : w)));
            return out;
        },
        "Weights divided by the sum of their absolute values, order kept.");
    c.finish();
}
