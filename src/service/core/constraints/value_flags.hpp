// Outlier flags of payload values against a distribution record, shared by
// the numeric and the categorical-numeric distribution constraints.
//
// Numeric columns, nullable ones and categories of numbers included, go to
// the vectorised test over their float64 values (the bounds are formed once);
// every other column, and every column once the module's per-value test has
// been replaced, keeps the per-value test on each value as pandas hands it
// over.
#pragma once

#include "key_match.hpp"
#include "kit.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace value_flags {
namespace py = pybind11;

struct Values {
    bool numeric = false;
    kit::carray<double> f64;          // numeric
    std::vector<py::object> objects;  // otherwise, each value held
    size_t size = 0;                  // of the buffer read
};

// Integers up to 2**53 in magnitude convert to float64 exactly.
inline bool exact_in_f64(const py::object& arr) {
    if (kit::len(arr) == 0) return true;
    py::int_ lowest(-(int64_t(1) << 53)), highest(int64_t(1) << 53);
    py::object lo = arr.attr("min")(), hi = arr.attr("max")();
    return kit::truthy(kit::ge(lo, lowest)) && kit::truthy(kit::le(hi, highest));
}

// A column of one of pandas' extension dtypes as the NumPy column of its
// values, as the manager reads a frame: nullable numbers as float64 (pd.NA as
// NaN), categories as the column of their values; same index and name.
// Anything else as it is.
inline py::object plain_numbers(const py::object& series) {
    return kit::plain_column(series, kit::NullableInts::Float64);
}

inline Values read(const kit::Module& M, const py::object& column) {
    py::object np = M.g("np");
    py::object series = plain_numbers(column);
    Values v;
    py::object dtype = series.attr("dtype");
    if (py::isinstance(dtype, np.attr("dtype")) && M.is_own("is_distribution_outlier", "service.core.constraints.util")) {
        std::string kind = py::str(dtype.attr("kind"));
        bool numeric = kind == "f" || kind == "b";
        if (kind == "i" || kind == "u") numeric = exact_in_f64(series.attr("to_numpy")());
        if (numeric && !(kind == "f" && dtype.attr("itemsize").cast<int>() > 8)) {
            v.numeric = true;
            v.f64 = key_match::column_buffer<double>(series.attr("to_numpy")(py::arg("dtype") = np.attr("float64")));
            v.size = static_cast<size_t>(v.f64.size());
            return v;
        }
    }
    v.objects = key_match::held_values(series.attr("to_numpy")(py::arg("dtype") = kit::builtin("object")));
    v.size = v.objects.size();
    return v;
}

// Flags of the values at positions idx[0..m) (all values when idx is null).
inline py::array_t<bool> flags(const kit::Module& M, const Values& v, const py::object& record,
                               const int64_t* idx = nullptr, size_t m = 0) {
    if (!idx) m = v.size;
    if (v.numeric) {
        py::object values = v.f64;
        if (idx) {
            py::array_t<double> sub(static_cast<py::ssize_t>(m));
            double* s = sub.mutable_data();
            const double* x = v.f64.data();
            {
                kit::NoGil nogil(m);
                for (size_t j = 0; j < m; ++j) s[j] = x[idx[j]];
            }
            values = sub;
        }
        // the mask function is a module global: what it returns is checked
        auto mask = key_match::column_buffer<bool>(M.g("distribution_outlier_mask")(values, record));
        key_match::check_size(mask.size(), static_cast<py::ssize_t>(m));
        return mask;
    }
    py::array_t<bool> out(static_cast<py::ssize_t>(m));
    bool* o = out.mutable_data();
    py::object test = M.g("is_distribution_outlier");
    kit::Pulse pulse;
    for (size_t j = 0; j < m; ++j) {
        o[j] = kit::truthy(test(v.objects[idx ? idx[j] : j], record));
        pulse.tick();
    }
    return out;
}

inline bool any(const py::array_t<bool>& a) {
    const bool* p = a.data();
    const bool* end = p + a.size();
    kit::NoGil nogil(static_cast<size_t>(a.size()));
    return std::find(p, end, true) != end;
}

}  // namespace value_flags
