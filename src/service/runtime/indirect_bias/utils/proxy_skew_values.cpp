// Thresholds of the correlated attribute selection. Readers look them up on
// the module at each use, so rebinding one here takes effect on the next call.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(proxy_skew_values, m) {
    kit::Module M(m);
    // smallest accuracy of the categorical correlation model that reports attributes
    M.set("MODEL_ACCURACY_THRESHOLD", py::float_(0.75));
    // smallest rounded weight of a strongly correlated attribute
    M.set("CO_RELATED_ATTR_COEFF_THRESHOLD", py::float_(0.25));
    // running total of rounded weights the cumulative rule must reach
    M.set("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", py::float_(0.75));
}
