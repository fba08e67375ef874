// User override entries: whether a column, or a pair of columns, gets its
// distribution constraint and its range constraint learnt.
//
// An entry {"constraint_type": "single"|"double", "features": [...],
// "learn_distribution_constraint": flag, "learn_range_constraint": flag}
// applies to constraints of its type; names match without regard to case.
// The first matching "single" entry decides; for pairs the last matching
// "double" entry decides (a one-name feature list matches either column, a
// two-name list the pair in either order). A flag that is absent or None, or
// equal to True, means yes.
#pragma once

#include "kit.hpp"

namespace override_rule {
namespace py = pybind11;

using kit::compare;
using kit::contains;

inline bool is_text(py::handle a, const char* text) {
    if (PyUnicode_CheckExact(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return kit::truthy(compare(a, py::str(text), Py_EQ));
}

// (learn the distribution constraint, learn the range constraint); a
// constraint kind equal to `single_kind` is a single-column one, any other
// a two-column one. The lists given are not changed.
inline py::tuple check(const py::object& column_names, const py::object& constraint_kind,
                       const py::object& user_overrides, const py::object& single_kind) {
    py::object learn_distribution = py::bool_(true);
    py::object learn_range = py::bool_(true);
    if (!kit::truthy(user_overrides)) return py::make_tuple(true, true);
    py::list names;
    for (py::handle n : column_names) names.append(n.attr("upper")());
    py::str input_kind(kit::truthy(compare(constraint_kind, single_kind, Py_EQ)) ? "single" : "double");
    for (py::handle config : user_overrides) {
        py::object get = config.attr("get");
        py::object config_kind = get("constraint_type");
        if (kit::truthy(compare(config_kind, input_kind, Py_NE))) continue;
        py::object config_features = get("features");
        if (is_text(config_kind, "single")) {
            py::list features;
            for (py::handle f : config_features) features.append(f.attr("upper")());
            bool all_in = true;
            for (py::handle n : names) {
                if (!contains(features, n)) {
                    all_in = false;
                    break;
                }
            }
            if (all_in) {
                learn_distribution = get("learn_distribution_constraint");
                learn_range = get("learn_range_constraint");
                break;
            }
        } else if (is_text(config_kind, "double")) {
            names.attr("sort")();
            for (py::handle pair : config_features) {
                py::list feature_pair;
                for (py::handle f : pair) feature_pair.append(f.attr("upper")());
                feature_pair.attr("sort")();
                bool match = kit::len(feature_pair) == 1 && contains(names, feature_pair[0]);
                if (!match) match = kit::truthy(compare(feature_pair, names, Py_EQ));
                if (match) {
                    learn_distribution = get("learn_distribution_constraint");
                    learn_range = get("learn_range_constraint");
                    break;
                }
            }
        }
    }
    auto answer = [](const py::object& a) { return a.is_none() || kit::truthy(compare(a, py::bool_(true), Py_EQ)); };
    return py::make_tuple(answer(learn_distribution), answer(learn_range));
}

}  // namespace override_rule
