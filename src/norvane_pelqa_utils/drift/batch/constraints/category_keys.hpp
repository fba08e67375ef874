// Stored category keys against the values of a payload column, for the batch
// categorical checks. A value matches a key when its text (pandas' astype(str))
// is the key; failing that, a number matches a key that is the text of the same
// number. A float, on either side, also stands for the float32 value it prints
// as when it is a float32 value widened to double (as a Spark float column
// gives its values), so 0.10000000149011612 and 0.1 are one category. Texts are
// never read as numbers, nor are booleans.
#pragma once

#include "kit.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace category_keys {
namespace py = pybind11;

// The double read from the shortest text of `x` as a float32, when `x` is a
// finite float32 value and that text reads as another double; NaN otherwise.
inline double printed_float32(double x) {
    if (!(std::fabs(x) <= FLT_MAX)) return NAN;
    const float f = static_cast<float>(x);
    if (static_cast<double>(f) != x) return NAN;
    char buf[64];
    auto written = std::to_chars(buf, buf + sizeof buf, f);
    if (written.ec != std::errc()) return NAN;
    double p = NAN;
    auto read = std::from_chars(buf, written.ptr, p);
    if (read.ec != std::errc() || read.ptr != written.ptr || p == x) return NAN;
    return p;
}

// The number a key stands for when it is the text Python gives that number:
// str() of an integer ("1", "-3") or repr() of a finite float ("1.0", "0.1",
// "1e+20"). Any other key ("01", "1.50", " 1", "nan", "True", a non-text)
// stands for none (a null object).
inline py::object number_of_key(const py::handle& key) {
    PyObject* k = key.ptr();
    if (!PyUnicode_Check(k) || PyUnicode_READY(k) < 0 || !PyUnicode_IS_ASCII(k)) return py::object();
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k, &n);
    if (!s) throw py::error_already_set();
    if (n == 0 || n > 4000) return py::object();
    if (static_cast<Py_ssize_t>(std::strlen(s)) != n) return py::object();  // an embedded NUL

    const Py_ssize_t sign = s[0] == '-' ? 1 : 0;
    Py_ssize_t digits = 0;
    while (sign + digits < n && s[sign + digits] >= '0' && s[sign + digits] <= '9') ++digits;
    if (digits > 0 && sign + digits == n) {
        if (s[sign] == '0' && (digits > 1 || sign)) return py::object();  // "01", "-0"
        PyObject* number = PyLong_FromString(s, nullptr, 10);
        if (!number) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(number);
    }

    char* end = nullptr;
    double x = PyOS_string_to_double(s, &end, nullptr);
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    if (end != s + n || !std::isfinite(x)) return py::object();
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    const bool canonical = std::strcmp(text, s) == 0;
    PyMem_Free(text);
    return canonical ? py::object(py::float_(x)) : py::object();
}

// Keys numbered in order of first appearance (their classes), with the
// numbers they stand for.
class Table {
public:
    explicit Table(const kit::Module& M)
        : np_integer_(M.g("np").attr("integer")), np_floating_(M.g("np").attr("floating")) {
        if (!PyType_Check(np_integer_.ptr()) || !PyType_Check(np_floating_.ptr()))
            throw std::runtime_error("numpy.integer and numpy.floating must be types");
    }

    // The class of a key (as given, compared as a dictionary compares keys);
    // a key not seen before gets the next class.
    int32_t add(const py::handle& key) {
        int32_t known = lookup(texts_, key.ptr());
        if (known >= 0) return known;
        const int32_t id = classes_;
        py::int_ value(id);
        if (PyDict_SetItem(texts_.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        ++classes_;
        py::object number = number_of_key(key);
        if (number) {
            keep_first(number, value);
            if (PyFloat_CheckExact(number.ptr())) {
                double p = printed_float32(PyFloat_AS_DOUBLE(number.ptr()));
                if (!std::isnan(p)) keep_first(py::float_(p), value);
            }
        }
        return id;
    }

    size_t size() const { return static_cast<size_t>(classes_); }

    // The class of each row of a payload column, -1 for a row of no key.
    // Numbers and booleans are factorized first (floats by their bits, so
    // -0.0 and 0.0 keep their own texts) and only the distinct values are
    // turned into text; texts are looked up as they are; other dtypes are
    // converted by pandas itself.
    std::vector<int32_t> rows(const kit::Module& M, const py::object& series) const {
        py::object np = M.g("np");
        py::object pd = M.g("pd");
        py::object object_type = kit::builtin("object");
        py::object dtype = series.attr("dtype");
        std::vector<int32_t> out;
        if (py::isinstance(dtype, np.attr("dtype")) && kit::truthy(dtype.attr("isnative"))) {
            const std::string kind = py::str(dtype.attr("kind"));
            const int itemsize = dtype.attr("itemsize").cast<int>();
            const bool floating = kind == "f" && (itemsize == 2 || itemsize == 4 || itemsize == 8);
            if (kind == "i" || kind == "u" || kind == "b" || floating) {
                py::object values = series.attr("to_numpy")();
                if (floating) values = values.attr("view")(kit::fmt("i{}", itemsize));
                else if (kind == "b") values = values.attr("view")("u1");
                auto [codes_obj, uniques] = kit::unpack2(pd.attr("factorize")(values));
                if (floating || kind == "b") uniques = uniques.attr("view")(dtype);
                py::object texts = pd.attr("Series")(uniques).attr("astype")(kit::builtin("str"));
                std::vector<int32_t> of_unique;
                if (!object_rows(M, texts.attr("to_numpy")(py::arg("dtype") = object_type), false, of_unique))
                    throw std::runtime_error("unexpected text conversion of a payload column");
                if (kind != "b") numbers_of_misses(M, uniques.attr("tolist")(), of_unique);
                auto codes = kit::as_array<int64_t>(codes_obj);
                const int64_t* cp = codes.data();
                const size_t n = static_cast<size_t>(codes.size());
                const int64_t nu = static_cast<int64_t>(of_unique.size());
                out.resize(n);
                for (size_t i = 0; i < n; ++i) out[i] = (cp[i] >= 0 && cp[i] < nu) ? of_unique[cp[i]] : -1;
                return out;
            }
            if (kind == "O" && object_rows(M, series.attr("to_numpy")(), true, out)) return out;
        }
        py::object texts = series.attr("astype")(kit::builtin("str"));
        if (!object_rows(M, texts.attr("to_numpy")(py::arg("dtype") = object_type), false, out))
            throw std::runtime_error("unexpected text conversion of a payload column");
        numbers_of_misses(M, series.attr("astype")(object_type).attr("to_numpy")(py::arg("dtype") = object_type),
                          out);
        return out;
    }

private:
    static int32_t lookup(const py::dict& d, PyObject* key) {
        PyObject* hit = PyDict_GetItemWithError(d.ptr(), key);
        if (hit) {
            long c = PyLong_AsLong(hit);
            if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<int32_t>(c);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }

    void keep_first(const py::object& number, const py::object& value) {
        PyObject* r = PyDict_SetDefault(numbers_.ptr(), number.ptr(), value.ptr());
        if (!r) throw py::error_already_set();
    }

    int32_t of_double(double x) const {
        if (!std::isfinite(x)) return -1;
        int32_t c = lookup(numbers_, py::float_(x).ptr());
        if (c < 0) {
            double p = printed_float32(x);
            if (!std::isnan(p)) c = lookup(numbers_, py::float_(p).ptr());
        }
        return c;
    }

    // The class of a payload value that is a number (a Python or NumPy integer
    // or float, never a boolean); -1 for anything else.
    int32_t of_number(PyObject* v) const {
        if (PyBool_Check(v)) return -1;
        if (PyFloat_Check(v)) return of_double(PyFloat_AS_DOUBLE(v));
        const bool np_int = PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_integer_.ptr()));
        if (PyLong_Check(v) || np_int) return lookup(numbers_, kit::steal(PyNumber_Index(v)).ptr());
        if (PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_floating_.ptr()))) {
            double x = PyFloat_AsDouble(v);
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return of_double(x);
        }
        return -1;
    }

    // A private copy of a one-dimensional object array, or a null object. The
    // copy holds a reference to every value for as long as it lives, so code
    // that a value runs (__hash__, __eq__, __str__) cannot free what is being
    // read, whatever it does to the caller's array.
    static std::optional<kit::carray<py::object>> private_objects(const kit::Module& M, const py::object& values) {
        py::object given = M.g("np").attr("asarray")(values);
        if (!py::isinstance<py::array>(given)) return std::nullopt;
        py::array a = py::reinterpret_borrow<py::array>(given);
        if (a.ndim() != 1 || a.dtype().kind() != 'O') return std::nullopt;
        py::object copy = a.attr("copy")();
        if (!py::isinstance<py::array>(copy)) return std::nullopt;
        return kit::as_array<py::object>(copy);
    }

    static PyObject* item(const kit::carray<py::object>& a, size_t i) {
        PyObject* v = reinterpret_cast<PyObject* const*>(a.data())[i];
        return v ? v : Py_None;
    }

    // Classes of the values of an object array, each value taken as pandas'
    // astype(str) takes it: a text as it is, anything else through str();
    // with `numbers`, a number of no key by its value. False when `values` is
    // no one-dimensional object array.
    bool object_rows(const kit::Module& M, const py::object& values, bool numbers, std::vector<int32_t>& out) const {
        auto held = private_objects(M, values);
        if (!held) return false;
        const kit::carray<py::object>& a = *held;
        const size_t n = static_cast<size_t>(a.size());
        numbers = numbers && PyDict_GET_SIZE(numbers_.ptr()) > 0;
        out.resize(n);
        for (size_t i = 0; i < n; ++i) {
            PyObject* v = item(a, i);
            int32_t c;
            if (PyUnicode_Check(v)) {
                c = lookup(texts_, v);
            } else {
                py::object text = kit::steal(PyObject_Str(v));
                c = lookup(texts_, text.ptr());
            }
            if (c < 0 && numbers) c = of_number(v);
            out[i] = c;
        }
        return true;
    }

    // Fills the rows of no key whose value (in `values`, one per row) is a number.
    void numbers_of_misses(const kit::Module& M, const py::object& values, std::vector<int32_t>& classes) const {
        if (PyDict_GET_SIZE(numbers_.ptr()) == 0) return;
        bool any = false;
        for (int32_t c : classes) any = any || c < 0;
        if (!any) return;
        auto held = private_objects(M, M.g("np").attr("asarray")(values, py::arg("dtype") = kit::builtin("object")));
        if (!held) throw std::runtime_error("unexpected object conversion of a payload column");
        const kit::carray<py::object>& a = *held;
        if (static_cast<size_t>(a.size()) != classes.size())
            kit::raise(PyExc_ValueError, "the values of a payload column changed in number while it was read");
        for (size_t i = 0; i < classes.size(); ++i)
            if (classes[i] < 0) classes[i] = of_number(item(a, i));
    }

    py::object np_integer_, np_floating_;
    py::dict texts_;    // key -> class
    py::dict numbers_;  // number -> class of the first key standing for it
    int32_t classes_ = 0;
};

}  // namespace category_keys
