// Helpers shared by the indirect bias modules: column kinds, natural-break
// ranges and a few checked C-API calls.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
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

// Finite values of a column of real numbers; -1 for other columns.
inline long long finite_count(const kit::Module& M, const py::object& column) {
    if (!real_dtype(M, column.attr("dtype"))) return -1;
    auto values = kit::as_f64(column);
    const double* v = values.data();
    const py::ssize_t size = values.size();
    long long n = 0;
    kit::NoGil nogil(static_cast<size_t>(size));
    for (py::ssize_t i = 0; i < size; ++i) n += std::isfinite(v[i]) ? 1 : 0;
    return n;
}

// Whether an int64 or float64 column of 5 rows or more holds 4 or fewer
// finite values, too few for four natural-break classes: such a column is
// read by its distinct values.
inline bool few_for_ranges(const kit::Module& M, const py::object& column, Kind kind) {
    if (kind == Kind::Other || kit::len(column) < 5) return false;
    long long finite = finite_count(M, column);
    return finite >= 0 && finite <= 4;
}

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

// For each edge, the smallest value of `x` above it (or from it on, with
// `inclusive`); none when no value is. Missing values are passed over.
inline std::vector<std::optional<double>> next_above(const double* x, size_t n, const std::vector<double>& edges,
                                                     bool inclusive = false) {
    std::vector<std::optional<double>> out(edges.size());
    for (size_t b = 0; b < edges.size(); ++b) {
        const double edge = edges[b];
        std::optional<double>& best = out[b];
        for (size_t i = 0; i < n; ++i)
            if ((x[i] > edge || (inclusive && x[i] == edge)) && (!best || x[i] < *best)) best = x[i];
    }
    return out;
}

// next_above over a column of numbers, without the GIL.
inline std::vector<std::optional<double>> column_above(const py::object& column, const std::vector<double>& edges,
                                                       bool inclusive) {
    auto values = kit::as_f64(column);
    const size_t size = static_cast<size_t>(values.size());
    kit::NoGil nogil(size * edges.size());
    return next_above(values.data(), size, edges, inclusive);
}

// Step above a break of a float64 column: one unit of the first decimal place
// after the leading zeros of its fractional part, 10 ** -(zeros + 1).
inline double decimal_step(const py::handle& zeros) { return std::pow(10.0, -static_cast<double>(as_count(zeros) + 1)); }

// (start, end) of the bins of a column cut at its natural breaks, in order;
// empty and repeated bins are left out. The first starts at the lowest break,
// each later one a step above the break before it: 1 outside float64 columns;
// in a float64 column one unit of the first decimal place after the break's
// leading zeros (`zeros` counts them; at least one double above the break),
// or the smallest value above the break where that is nearer, so that every
// value of the column lies in exactly one bin.
inline std::vector<std::pair<double, double>> fitted_bins(const py::object& column, Kind kind,
                                                          const std::vector<double>& breaks,
                                                          const py::object& zeros) {
    std::vector<std::pair<double, double>> cut;
    if (kind != Kind::Float64) {
        cut = consecutive(breaks, [](double) { return 1.0; });
    } else if (breaks.size() >= 2) {
        std::vector<double> lower(breaks.begin() + 1, breaks.end() - 1);
        std::vector<std::optional<double>> above = column_above(column, lower, false);
        cut.emplace_back(breaks[0], breaks[1]);
        for (size_t i = 1; i + 1 < breaks.size(); ++i) {
            double start = std::max(breaks[i] + decimal_step(zeros(py::float_(breaks[i]))),
                                    std::nextafter(breaks[i], std::numeric_limits<double>::infinity()));
            if (above[i - 1]) start = std::min(start, *above[i - 1]);
            cut.emplace_back(start, breaks[i + 1]);
        }
    }
    std::vector<std::pair<double, double>> out;
    for (const auto& bin : cut)
        if (!(bin.first > bin.second) && std::find(out.begin(), out.end(), bin) == out.end()) out.push_back(bin);
    return out;
}

// `x` rounded to `decimals` places outward: down to the largest multiple of
// 10 ** -decimals whose double is not above x, or up to the smallest whose
// double is not below it, found exactly from x's integer ratio. Values that
// are not finite stay as they are.
inline py::object round_outward(double x, int decimals, bool up) {
    py::float_ value(x);
    if (!std::isfinite(x)) return std::move(value);
    py::object nearest = kit::round(value, decimals);
    double r = as_double(nearest);
    if (up ? r >= x : r <= x) return nearest;  // 22.6 stays 22.6
    auto [num, den] = kit::unpack2(value.attr("as_integer_ratio")());
    py::object scale = steal(PyNumber_Power(py::int_(10).ptr(), py::int_(decimals).ptr(), Py_None));
    py::object scaled = steal(PyNumber_Multiply(num.ptr(), scale.ptr()));
    if (up) scaled = steal(PyNumber_Negative(scaled.ptr()));
    py::object k = steal(PyNumber_FloorDivide(scaled.ptr(), den.ptr()));  // floor(±x * 10**decimals)
    if (up) k = steal(PyNumber_Negative(k.ptr()));
    return steal(PyNumber_TrueDivide(k.ptr(), scale.ptr()));
}

// Ascending bins of a float64 column written as stored ranges that hold every
// value of their bin, at the fewest decimals (2 at least) at which each range
// ends below the start of the next. An end is rounded up. A start is rounded
// to the nearest where that is not above the bin's lowest value (a start
// stepped above a break, 7.3 + 0.1, is written 7.4 as before), else down.
// Past the precision of a double rounding returns the bound itself, so the
// search ends there at the latest.
inline std::vector<std::pair<py::object, py::object>> outward_ranges(const std::vector<std::pair<double, double>>& bins,
                                                                     const py::object& column) {
    std::vector<double> starts;
    for (const auto& bin : bins) starts.push_back(bin.first);
    std::vector<std::optional<double>> lowest = column_above(column, starts, true);
    auto start_of = [&](size_t j, int d) {
        py::object nearest = kit::round(py::float_(bins[j].first), d);
        if (lowest[j] && as_double(nearest) <= *lowest[j]) return nearest;
        return round_outward(bins[j].first, d, false);
    };
    constexpr int most = 400;
    std::vector<std::pair<py::object, py::object>> out;
    for (int d = 2; d <= most; ++d) {
        out.clear();
        bool apart = true;
        for (size_t j = 0; j < bins.size() && apart; ++j) {
            out.emplace_back(start_of(j, d), round_outward(bins[j].second, d, true));
            apart = j == 0 || !(bins[j].first > bins[j - 1].second) ||
                    as_double(out[j - 1].second) < as_double(out[j].first);
        }
        if (apart) break;
    }
    return out;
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

// One column read as plain_frame reads it; anything without a dtype as it is.
inline py::object plain_series(const kit::Module& M, const py::object& column) {
    py::object dtype = kit::attr_or_none(column, "dtype");
    if (dtype.is_none()) return column;
    if (py::isinstance(dtype, M.g("pd").attr("CategoricalDtype"))) return column.attr("astype")(M.g("np").attr("dtype")("O"));
    return kit::plain_column(column);
}

}  // namespace break_ranges
