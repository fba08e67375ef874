// Matching payload columns against a few stored keys, shared by the
// distribution constraints.
//
// A stored key matches a payload value when the two are equal by Python's
// equality (3 matches 3.0 and True, the text "3" matches neither); missing
// keys match nothing. Numeric columns are matched over their buffers without
// the GIL, object columns element by element through a dictionary of the
// keys, and every other dtype through pandas' own `==`.
#pragma once

#include "kit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace key_match {
namespace py = pybind11;

using Codes = py::array_t<int32_t>;

// Stored keys grouped by equality: equal keys share one class.
struct Classes {
    py::dict lookup;               // key -> class
    std::vector<py::object> reps;  // first key of each class
    std::vector<int32_t> of_key;   // class of each key passed in, -1 when it matches nothing
    bool exact = true;             // false when a key is no hashable scalar
};

// `keys[i]` null (py::object()) stands for a key known to match nothing.
inline Classes make_classes(const kit::Module& M, const std::vector<py::object>& keys) {
    Classes c;
    py::object pd = M.g("pd");
    py::object is_scalar = pd.attr("api").attr("types").attr("is_scalar");
    py::object isna = pd.attr("isna");
    for (const py::object& k : keys) {
        if (!k) {
            c.of_key.push_back(-1);
            continue;
        }
        if (!kit::truthy(is_scalar(k))) {
            c.exact = false;
            c.of_key.push_back(-1);
            continue;
        }
        if (kit::truthy(isna(k))) {
            c.of_key.push_back(-1);
            continue;
        }
        PyObject* hit = PyDict_GetItemWithError(c.lookup.ptr(), k.ptr());
        if (hit) {
            c.of_key.push_back(static_cast<int32_t>(PyLong_AsLong(hit)));
        } else if (PyErr_Occurred()) {  // an unhashable key: pandas compares
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            c.exact = false;
            c.of_key.push_back(-1);
        } else {
            int32_t id = static_cast<int32_t>(c.reps.size());
            c.lookup[k] = id;
            c.reps.push_back(k);
            c.of_key.push_back(id);
        }
    }
    return c;
}

// A key seen as a number: its exact value in the int64 or the double domain.
enum class Num { None, Value, Unknown };

struct NumTypes {
    py::object np_bool, np_integer, np_f16, np_f32;
    explicit NumTypes(const kit::Module& M) {
        py::object np = M.g("np");
        np_bool = np.attr("bool_");
        np_integer = np.attr("integer");
        np_f16 = np.attr("float16");
        np_f32 = np.attr("float32");
    }
};

// Value of `k` as an exact int64, when some int64 equals it.
inline Num int_key(const NumTypes& t, py::handle k, int64_t& out) {
    PyObject* o = k.ptr();
    if (PyBool_Check(o) || py::isinstance(k, t.np_bool)) {
        out = kit::truthy(k) ? 1 : 0;
        return Num::Value;
    }
    if (PyLong_Check(o) || py::isinstance(k, t.np_integer)) {
        py::object i = kit::steal(PyNumber_Index(o));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow) return Num::None;
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out = v;
        return Num::Value;
    }
    if (PyFloat_Check(o) || py::isinstance(k, t.np_f32) || py::isinstance(k, t.np_f16)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return Num::None;
        out = static_cast<int64_t>(d);
        return Num::Value;
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return Num::None;
    return Num::Unknown;
}

// Value of `k` as a double, when some double equals it.
inline Num real_key(const NumTypes& t, py::handle k, double& out) {
    PyObject* o = k.ptr();
    if (PyBool_Check(o) || py::isinstance(k, t.np_bool)) {
        out = kit::truthy(k) ? 1.0 : 0.0;
        return Num::Value;
    }
    if (PyLong_Check(o) || py::isinstance(k, t.np_integer)) {
        py::object i = kit::steal(PyNumber_Index(o));
        double d = PyLong_AsDouble(i.ptr());
        if (d == -1.0 && PyErr_Occurred()) {  // beyond every double
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return Num::None;
        }
        // exact only: Python compares an int and a float without rounding
        py::float_ back(d);
        int eq = PyObject_RichCompareBool(i.ptr(), back.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return Num::None;
        out = d + 0.0;
        return Num::Value;
    }
    if (PyFloat_Check(o) || py::isinstance(k, t.np_f32) || py::isinstance(k, t.np_f16)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isnan(d)) return Num::None;
        out = d + 0.0;  // -0.0 equals 0.0
        return Num::Value;
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return Num::None;
    return Num::Unknown;
}

// Values of a payload column as a one-dimensional buffer of T; sizes are
// taken from the buffer obtained, never from what the column says of itself.
template <typename T>
kit::carray<T> column_buffer(const py::object& values) {
    kit::carray<T> a = kit::as_array<T>(values);
    if (a.ndim() != 1)
        kit::raise(PyExc_ValueError, kit::fmt("a payload column must give one-dimensional values, got {} dimensions",
                                              a.ndim()));
    return a;
}

// A buffer read beside another must have as many values.
inline void check_size(py::ssize_t got, py::ssize_t expected) {
    if (got != expected)
        kit::raise(PyExc_ValueError,
                   kit::fmt("a payload column gave {} values where {} were expected", got, expected));
}

// Two payload columns read side by side must hold one value per record.
inline void check_same_length(const py::object& a, const py::object& a_name, const py::object& b,
                              const py::object& b_name) {
    Py_ssize_t na = kit::len(a), nb = kit::len(b);
    if (na != nb)
        kit::raise(PyExc_ValueError,
                   kit::fmt("Payload columns {!r} and {!r} differ in length: {} and {} values", a_name, b_name, na, nb));
}

template <typename K>
void map_buffer(const K* v, size_t n, const std::unordered_map<K, int32_t>& table, int32_t* codes) {
    if (table.empty()) {
        for (size_t i = 0; i < n; ++i) codes[i] = -1;
        return;
    }
    if (table.size() == 1) {
        const K key = table.begin()->first;
        const int32_t c = table.begin()->second;
        for (size_t i = 0; i < n; ++i) codes[i] = v[i] == key ? c : -1;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        auto it = table.find(v[i] + K(0));
        codes[i] = it == table.end() ? -1 : it->second;
    }
}

// Classes through pandas' `==`, one comparison per class.
inline Codes classify_generic(const py::object& series, const Classes& c) {
    size_t n = static_cast<size_t>(kit::len(series));
    Codes codes(static_cast<py::ssize_t>(n));
    int32_t* out = codes.mutable_data();
    std::fill(out, out + n, -1);
    for (size_t k = 0; k < c.reps.size(); ++k) {
        py::object eq = series.attr("__eq__")(c.reps[k]);
        if (eq.is(py::reinterpret_borrow<py::object>(Py_NotImplemented))) continue;
        auto m = column_buffer<bool>(
            eq.attr("to_numpy")(py::arg("dtype") = kit::builtin("bool"), py::arg("na_value") = false));
        check_size(m.size(), static_cast<py::ssize_t>(n));
        const bool* mp = m.data();
        kit::NoGil nogil(n);
        for (size_t i = 0; i < n; ++i)
            if (mp[i] && out[i] < 0) out[i] = static_cast<int32_t>(k);
    }
    return codes;
}

// Strong references to the values of an object column, all taken before any
// Python code runs: a value's __hash__ or __eq__ may replace cells of the
// column (freeing what they held) or give it another buffer.
inline std::vector<py::object> held_values(const py::object& values) {
    auto a = column_buffer<py::object>(values);
    const size_t n = static_cast<size_t>(a.size());
    PyObject* const* v = reinterpret_cast<PyObject* const*>(a.data());
    std::vector<py::object> held;
    held.reserve(n);
    for (size_t i = 0; i < n; ++i) held.push_back(py::reinterpret_borrow<py::object>(v[i] ? v[i] : Py_None));
    return held;
}

// Classes of an object array, element by element; false when a value is
// unhashable (pandas then compares).
inline bool classify_objects(const py::object& values, const Classes& c, Codes& codes) {
    const std::vector<py::object> v = held_values(values);
    const size_t n = v.size();
    codes = Codes(static_cast<py::ssize_t>(n));
    int32_t* out = codes.mutable_data();
    PyObject* d = c.lookup.ptr();
    kit::Pulse pulse;
    for (size_t i = 0; i < n; ++i) {
        PyObject* hit = PyDict_GetItemWithError(d, v[i].ptr());
        if (hit) {
            out[i] = static_cast<int32_t>(PyLong_AsLong(hit));
        } else if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        } else {
            out[i] = -1;
        }
        pulse.tick();
    }
    return true;
}

// Classes of a numeric column over its values read as K (`dtype`), keys read
// by `key_of`; false when a key is a number of another kind (pandas then compares).
template <typename K, typename KeyOf>
bool classify_numbers(const kit::Module& M, const py::object& series, const Classes& c, const py::object& dtype,
                      KeyOf key_of, Codes& codes) {
    NumTypes t(M);
    std::unordered_map<K, int32_t> table;
    for (size_t k = 0; k < c.reps.size(); ++k) {
        K v;
        Num r = key_of(t, c.reps[k], v);
        if (r == Num::Unknown) return false;
        if (r == Num::Value) table.emplace(v, static_cast<int32_t>(k));
    }
    auto vals = column_buffer<K>(series.attr("to_numpy")(py::arg("dtype") = dtype));
    const size_t m = static_cast<size_t>(vals.size());
    codes = Codes(static_cast<py::ssize_t>(m));
    const K* vp = vals.data();
    int32_t* out = codes.mutable_data();
    kit::NoGil nogil(m);
    map_buffer<K>(vp, m, table, out);
    return true;
}

// codes[i]: the class of the stored key equal to value i of `series`, or -1.
inline Codes classify(const kit::Module& M, const py::object& series, const Classes& c) {
    py::object np = M.g("np");
    py::object dtype = series.attr("dtype");
    size_t n = static_cast<size_t>(kit::len(series));
    if (c.reps.empty()) {
        Codes codes(static_cast<py::ssize_t>(n));
        std::fill(codes.mutable_data(), codes.mutable_data() + n, -1);
        return codes;
    }
    if (py::isinstance(dtype, np.attr("dtype"))) {
        std::string kind = py::str(dtype.attr("kind"));
        int itemsize = dtype.attr("itemsize").cast<int>();
        Codes codes;
        if (kind == "i" || kind == "b" || (kind == "u" && itemsize < 8)) {
            if (classify_numbers<int64_t>(M, series, c, np.attr("int64"), int_key, codes)) return codes;
        } else if (kind == "f" && itemsize <= 8) {
            if (classify_numbers<double>(M, series, c, np.attr("float64"), real_key, codes)) return codes;
        } else if (kind == "O") {
            if (classify_objects(series.attr("to_numpy")(), c, codes)) return codes;
        }
        return classify_generic(series, c);
    }
    py::object pd = M.g("pd");
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        // classes of the categories, then of the codes
        py::object cats = dtype.attr("categories");
        std::string kind = py::str(cats.attr("dtype").attr("kind"));
        if (kind == "i" || kind == "u" || kind == "f" || kind == "b" || kind == "O") {
            Codes per_cat = classify(M, pd.attr("Series")(cats.attr("to_numpy")()), c);
            auto cc = column_buffer<int64_t>(
                series.attr("cat").attr("codes").attr("to_numpy")(py::arg("dtype") = np.attr("int64")));
            const size_t m = static_cast<size_t>(cc.size());
            const int64_t n_cats = static_cast<int64_t>(per_cat.size());
            Codes codes(static_cast<py::ssize_t>(m));
            const int32_t* pc = per_cat.data();
            const int64_t* cp = cc.data();
            int32_t* out = codes.mutable_data();
            bool in_range = true;
            {
                kit::NoGil nogil(m);
                for (size_t i = 0; i < m && in_range; ++i) {
                    in_range = cp[i] < n_cats;
                    out[i] = cp[i] < 0 || !in_range ? -1 : pc[cp[i]];
                }
            }
            if (!in_range) kit::raise(PyExc_ValueError, std::string("category code out of range"));
            return codes;
        }
    } else if (py::isinstance(dtype, pd.attr("StringDtype"))) {
        Codes codes;
        if (classify_objects(series.attr("to_numpy")(py::arg("dtype") = kit::builtin("object")), c, codes))
            return codes;
    }
    return classify_generic(series, c);
}

// Writes the integer 1 into column `id` of every result row whose "scoring_id"
// occurs among the payload rows selected by `rows`, in one assignment.
inline void mark(const py::object& result_df, const py::object& scoring_ids, const py::array& rows,
                 const py::object& id) {
    py::object ids = scoring_ids.attr("to_numpy")()[rows];
    py::object hit = result_df["scoring_id"].attr("isin")(ids);
    result_df.attr("loc")[py::make_tuple(hit, id)] = py::int_(1);
}

}  // namespace key_match
