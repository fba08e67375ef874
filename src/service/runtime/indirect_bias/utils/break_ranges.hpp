// Helpers shared by the indirect bias modules: column kinds, natural-break
// ranges and a few checked C-API calls.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "kit.hpp"

namespace break_ranges {
namespace py = pybind11;

// Only int64 and float64 columns count as numeric; every other dtype is
// handled as categorical.
enum class Kind { Int64, Float64, Other };

using kit::steal;

// Whether `a op b` holds (op: Py_LT, Py_EQ, ...), as the interpreter decides it.
inline bool holds(const py::handle& a, const py::handle& b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool equal(const py::handle& a, const py::handle& b) { return holds(a, b, Py_EQ); }

inline Kind column_kind(const kit::Module& M, const py::handle& dtype) {
    py::object np_dtype = M.g("np").attr("dtype");
    if (!py::isinstance(dtype, np_dtype)) return Kind::Other;
    if (equal(dtype, np_dtype("int64"))) return Kind::Int64;
    if (equal(dtype, np_dtype("float64"))) return Kind::Float64;
    return Kind::Other;
}

// A NumPy dtype of booleans, integers or floating-point numbers: its values
// convert to double.
inline bool real_dtype(const kit::Module& M, const py::handle& dtype) {
    if (!py::isinstance(dtype, M.g("np").attr("dtype"))) return false;
    std::string kind = py::str(dtype.attr("kind"));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

inline double as_double(const py::handle& v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

inline long long as_count(const py::handle& v) {
    long long n = PyLong_AsLongLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

inline std::vector<double> doubles(const py::handle& seq) {
    std::vector<double> out;
    for (py::handle v : seq) out.push_back(as_double(v));
    return out;
}

// int(x) of a double: truncation toward zero, any size.
inline py::object to_int(double x) { return steal(PyLong_FromDouble(x)); }

// Power of two by which values are divided so that n * max|x|**2 over their
// finite values stays within 2**100; 0 when they already do.
inline int breaks_shift(const double* x, size_t size) {
    double top = 0;
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!std::isfinite(x[i])) continue;
        top = std::max(top, std::fabs(x[i]));
        ++n;
    }
    if (top == 0) return 0;
    int exponent = 0, bits = 0;
    std::frexp(top, &exponent);  // top < 2**exponent
    while (bits < 64 && (n >> bits) != 0) ++bits;  // n < 2**bits
    return std::max(0, exponent - (100 - bits) / 2);
}

// The natural breaks of a column, as the library computes them. The library
// starts its table of within-class sums of squared deviations at the
// single-precision maximum: once a column's sums come near it, no split is
// taken and the library reads before its arrays (garbage breaks, or a crash).
// Such a column is handed over divided by a power of two, which is exact, and
// the breaks are multiplied back; missing values stay missing.
inline std::vector<double> natural_breaks(const kit::Module& M, const py::handle& column, const py::handle& classes) {
    py::object jenks = M.g("jenkspy").attr("jenks_breaks");
    if (real_dtype(M, py::getattr(column, "dtype", py::none()))) {
        kit::carray<double> values = kit::as_f64(column);
        const size_t size = static_cast<size_t>(values.size());
        const double* x = values.data();
        int shift = 0;
        if (values.ndim() == 1) {
            kit::NoGil nogil(size);
            shift = breaks_shift(x, size);
        }
        if (shift > 0) {
            py::array_t<double> scaled(static_cast<py::ssize_t>(size));
            double* out = scaled.mutable_data();
            {
                kit::NoGil nogil(size);
                for (size_t i = 0; i < size; ++i) out[i] = std::ldexp(x[i], -shift);
            }
            std::vector<double> breaks = doubles(jenks(scaled, py::arg("nb_class") = classes));
            for (double& b : breaks) b = std::ldexp(b, shift);
            return breaks;
        }
    }
    return doubles(jenks(column, py::arg("nb_class") = classes));
}

// One (start, end) per pair of consecutive breaks: the first starts at the
// lowest break, every later one `step(lower break)` above its lower break.
template <typename Step>
std::vector<std::pair<double, double>> consecutive(const std::vector<double>& breaks, Step step) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i + 1 < breaks.size(); ++i) {
        double start = i == 0 ? breaks[0] : breaks[i] + step(breaks[i]);
        out.emplace_back(start, breaks[i + 1]);
    }
    return out;
}

// For each break, the smallest value of `x` above it; none when no value is.
// Missing values are passed over.
inline std::vector<std::optional<double>> next_above(const double* x, size_t n, const std::vector<double>& breaks) {
    std::vector<std::optional<double>> out(breaks.size());
    for (size_t b = 0; b < breaks.size(); ++b) {
        const double edge = breaks[b];
        std::optional<double>& best = out[b];
        for (size_t i = 0; i < n; ++i)
            if (x[i] > edge && (!best || x[i] < *best)) best = x[i];
    }
    return out;
}

// Fewest decimals, 2 at least, at which rounding keeps ascending bounds that
// differ distinct and in order; beyond the precision of a double rounding
// returns the value itself, so the search ends there at the latest.
inline int distinct_decimals(const std::vector<double>& bounds) {
    constexpr int most = 400;
    for (int d = 2; d < most; ++d) {
        bool kept = true;
        double before = 0;
        for (size_t j = 0; j < bounds.size() && kept; ++j) {
            double r = as_double(kit::round(py::float_(bounds[j]), d));
            kept = j == 0 || !(bounds[j] > bounds[j - 1]) || r > before;
            before = r;
        }
        if (kept) return d;
    }
    return most;
}

// A frame whose category columns are replaced by object columns of their
// values; the frame itself when it has none.
inline py::object categories_as_objects(const kit::Module& M, const py::object& frame) {
    py::object category = M.g("pd").attr("CategoricalDtype");
    py::dict casts;
    for (py::handle item : frame.attr("dtypes").attr("items")()) {
        auto [name, dtype] = kit::unpack2(item);
        if (py::isinstance(dtype, category)) casts[name] = M.g("np").attr("dtype")("O");
    }
    if (casts.size() == 0) return frame;
    return frame.attr("astype")(casts);
}

// A frame as the indirect bias operations read it: category columns as object
// columns of their values (they stay categorical), every other column of an
// extension dtype as the NumPy column of its values; the frame itself when
// every column has a NumPy dtype.
inline py::object plain_frame(const kit::Module& M, const py::object& frame) {
    if (kit::attr_or_none(frame, "dtypes").is_none()) return frame;
    return kit::plain_frame(categories_as_objects(M, frame));
}

// Step above a break of a float64 column: one unit of the first decimal place
// after the leading zeros of its fractional part, 10 ** -(zeros + 1).
inline double decimal_step(const py::handle& zeros) { return std::pow(10.0, -static_cast<double>(as_count(zeros) + 1)); }

}  // namespace break_ranges
