// Pieces shared by the batch range constraints: the buckets of a column's
// splits, the grouped bucket counts collected from Spark, the widened limits
// of a stored range and the payload values as float64 for native tests.
#pragma once

#include "kit.hpp"
#include "spark_names.hpp"

#include <optional>
#include <string>
#include <utility>

namespace bucket_ranges {
namespace py = pybind11;

// [(splits[0], splits[1]), (splits[1], splits[2]), ...]: bucket i is the pair at i.
inline py::list pairs(const py::handle& splits) {
    py::list values = kit::builtin("list")(splits);
    py::list out;
    for (size_t i = 0; i + 1 < values.size(); ++i) out.append(py::make_tuple(values[i], values[i + 1]));
    return out;
}

// "{name}_buckets", the bucket column the learner adds for a continuous column.
inline py::object column_name(const py::handle& name) { return kit::fmt("{}_buckets", name); }

// Rows per group of `by` (the bucket column last) in one Spark action: groups
// without a bucket index dropped, sorted by `by`, collected as a pandas frame
// whose columns bear the names themselves.
inline py::object counts(const py::object& frame, const py::list& by, const py::object& bucket) {
    py::list subset;
    subset.append(spark_names::quoted(bucket));
    py::list quoted = spark_names::all_quoted(by);
    py::object grouped = frame.attr("groupBy")(*quoted).attr("count")();
    return grouped.attr("dropna")(py::arg("subset") = subset).attr("sort")(quoted).attr("toPandas")();
}

// Inclusive limits of a stored range, through get_limits_with_buffer; `exact`
// when both are floats, so that a float64 comparison is the one NumPy makes.
struct Limits {
    py::object lo, hi;
    double dlo = 0, dhi = 0;
    bool exact = false;
};

inline Limits limits(const kit::Module& M, const py::handle& min, const py::handle& max) {
    Limits l;
    std::tie(l.lo, l.hi) = kit::unpack2(M.g("get_limits_with_buffer")(min, max));
    if (PyFloat_Check(l.lo.ptr()) && PyFloat_Check(l.hi.ptr())) {
        l.dlo = PyFloat_AsDouble(l.lo.ptr());
        l.dhi = PyFloat_AsDouble(l.hi.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        l.exact = true;
    }
    return l;
}

// A payload column whose comparison with a float NumPy makes in float64:
// float64, and 32- or 64-bit integers (cast to float64 as NumPy casts them).
// Nothing for any other dtype.
inline std::optional<kit::carray<double>> as_float64(const kit::Module& M, const py::object& series) {
    py::object np = M.g("np");
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, np.attr("dtype"))) return std::nullopt;
    std::string kind = py::str(dtype.attr("kind"));
    int size = dtype.attr("itemsize").cast<int>();
    bool ok = (kind == "f" && size == 8) || ((kind == "i" || kind == "u") && (size == 4 || size == 8));
    if (!ok) return std::nullopt;
    return kit::as_f64(series.attr("to_numpy")(py::arg("dtype") = np.attr("float64")));
}

}  // namespace bucket_ranges
