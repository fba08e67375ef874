// Indirect bias analysis: the stateless class IndirectBiasUtil, whose
// operations are class methods that call one another through `cls`.
#include <cmath>
#include <vector>

#include "break_ranges.hpp"
#include "fairness_config_ops.hpp"
#include "kit.hpp"
#include "label_distribution.hpp"

namespace py = pybind11;
using break_ranges::Kind;
using break_ranges::steal;

namespace {

// floor(|log10(abs(value) % 1)|), 0 for a value without a fractional part.
py::object zeros_after_decimal(const py::handle& value) {
    double fraction;
    if (PyFloat_Check(value.ptr())) {
        fraction = std::fmod(std::fabs(PyFloat_AS_DOUBLE(value.ptr())), 1.0);
    } else {
        py::object rest = steal(PyNumber_Remainder(steal(PyNumber_Absolute(value.ptr())).ptr(), py::int_(1).ptr()));
        if (break_ranges::equal(rest, py::int_(0))) return py::int_(0);
        fraction = break_ranges::as_double(rest);
    }
    if (fraction == 0) return py::int_(0);
    // not finite (from an infinite or missing value): int() refuses it
    return break_ranges::to_int(std::floor(std::fabs(std::log10(fraction))));
}

py::object numeric_value(const py::handle& value) {
    py::object number = steal(PyNumber_Float(value.ptr()));
    double d = PyFloat_AS_DOUBLE(number.ptr());
    if (std::isfinite(d) && std::floor(d) == d) return break_ranges::to_int(d);
    return number;
}

// The two bound texts of a range text. A "-" separates the bounds unless it
// opens a bound (only white space before it in the current part) or follows
// the "e" of an exponent; parts after the second are read but not used.
std::vector<py::object> range_parts(const py::str& text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    std::vector<py::object> parts;
    Py_ssize_t start = 0;
    bool blank = true;  // only white space so far in the current part
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = at(i);
        if (ch != '-') {
            if (!Py_UNICODE_ISSPACE(ch)) blank = false;
            continue;
        }
        bool opens = blank;
        bool exponent = i - 2 >= start && (at(i - 1) == 'e' || at(i - 1) == 'E') &&
                        (Py_UNICODE_ISDECIMAL(at(i - 2)) || at(i - 2) == '.');
        blank = false;
        if (opens || exponent) continue;
        parts.push_back(steal(PyUnicode_Substring(text.ptr(), start, i)));
        start = i + 1;
        blank = true;
    }
    parts.push_back(steal(PyUnicode_Substring(text.ptr(), start, n)));
    return parts;
}

}  // namespace

PYBIND11_MODULE(proxy_skew_kit, m) {
    kit::Module M(m);
    M.import("ast");
    M.import("jenkspy");
    M.import("json");
    M.import("numpy", "np");
    M.import("pandas", "pd");  // the frame's category columns, read as object columns of their values

    kit::Class c(M, "IndirectBiasUtil");

    // Operations are registered in class order.
    fairness_config::add_feature_lookups(c);

    c.class_method("get_formatted_range", "cls, range", [](py::object, py::object range) {
        py::str first(range[py::int_(0)]);
        py::str second(range[py::int_(1)]);
        return kit::fmt("{0}-{1}", first, second);
    });

    fairness_config::add_attribute_queries(c);
    label_distribution::add(c);

    c.class_method("get_numerical_range", "cls, range_str", [](py::object cls, py::object range_str) {
        std::vector<py::object> parts = range_parts(py::str(range_str));
        py::list bounds;
        for (size_t i = 0; i < 2; ++i) {
            if (i >= parts.size()) kit::raise(PyExc_IndexError, "list index out of range");
            bounds.append(cls.attr("get_numeric_value")(parts[i].attr("strip")()));
        }
        return bounds;
    });

    c.class_method("get_numeric_value", "cls, value", [](py::object, py::object value) { return numeric_value(value); });

    fairness_config::add_stored_correlation_checks(c);

    c.class_method("get_distinct_attribute_values", "cls, df, attribute", [](const kit::Ctx& M, py::object cls, py::object df,
                                                                              py::object attribute) {
        py::list result;
        // columns of pandas' extension dtypes count as the NumPy columns of their values, category
        // columns as the object columns of theirs
        py::object column = break_ranges::plain_series(M, df[attribute]);
        Kind kind = break_ranges::column_kind(M, column.attr("dtype"));
        std::vector<py::object> values;
        // a column with too few finite values for the natural breaks is read by its values
        if (kind != Kind::Other && kit::len(df) >= 5 && !break_ranges::few_for_ranges(M, column, kind)) {
            // the bins of the group mapping: every value in exactly one range
            std::vector<double> breaks = break_ranges::natural_breaks(M, column, py::int_(4));
            auto bins = break_ranges::fitted_bins(column, kind, breaks, cls.attr("get_num_of_zeros_after_decimal"));
            auto pair = [](py::object start, py::object end) {
                py::list range;
                range.append(std::move(start));
                range.append(std::move(end));
                return range;
            };
            if (kind == Kind::Int64) {
                for (auto [start, end] : bins) values.push_back(pair(break_ranges::to_int(start), break_ranges::to_int(end)));
            } else {
                for (auto& [start, end] : break_ranges::outward_ranges(bins, column)) values.push_back(pair(start, end));
            }
        } else {
            // pandas hashes texts with the GIL released: it gets a private copy of an object column
            for (py::handle v : kit::own_objects(column).attr("unique")())
                values.push_back(py::reinterpret_borrow<py::object>(v));
        }
        for (py::object& v : values) {
            py::dict entry;
            entry["feature_value"] = v;
            result.append(entry);
        }
        return result;
    });

    c.class_method("get_num_of_zeros_after_decimal", "cls, value",
                   [](py::object, py::object value) { return zeros_after_decimal(value); });

    c.finish();
}
