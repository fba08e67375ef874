// What the constraint checks require of the payload columns they read: one
// column per label, and numbers where values are compared with numbers.
// Shared by the service-core and the batch checks.
#pragma once

#include "key_match.hpp"
#include "kit.hpp"

#include <string>
#include <vector>

namespace payload_columns {
namespace py = pybind11;

// The labels that name more than one column of a frame, with their counts.
// Nothing is counted when the frame's labels are unique (pandas keeps that
// answer), so checking a frame of unique labels costs one attribute lookup.
class Repeats {
public:
    explicit Repeats(const py::object& frame) {
        py::object columns = py::getattr(frame, "columns", py::none());
        if (columns.is_none() || kit::truthy(columns.attr("is_unique"))) return;
        for (py::handle label : columns) {
            PyObject* seen = PyDict_GetItemWithError(counts_.ptr(), label.ptr());
            if (!seen && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();  // an unhashable label: pandas answers for it as before
                continue;
            }
            py::int_ n(seen ? PyLong_AsSsize_t(seen) + 1 : 1);
            if (PyDict_SetItem(counts_.ptr(), label.ptr(), n.ptr()) < 0) throw py::error_already_set();
        }
    }

    bool any() const { return PyDict_GET_SIZE(counts_.ptr()) > 0; }

    // ValueError naming `label` when it names more than one column.
    void check(const py::handle& label) const {
        if (!any()) return;
        PyObject* seen = PyDict_GetItemWithError(counts_.ptr(), label.ptr());
        if (!seen) {
            if (!PyErr_Occurred()) return;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        Py_ssize_t n = PyLong_AsSsize_t(seen);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (n > 1)
            kit::raise(PyExc_ValueError,
                       kit::fmt("The payload has {} columns named {!r}: a column the check reads must occur once", n,
                                label));
    }

    // The same for each label of a list or tuple (a constraint's `columns`);
    // anything else names no column here.
    void check_all(const py::handle& labels) const {
        if (!any() || !(PyList_Check(labels.ptr()) || PyTuple_Check(labels.ptr()))) return;
        py::object held = py::reinterpret_borrow<py::object>(labels);
        for (py::handle label : py::tuple(held)) check(label);
    }

private:
    py::dict counts_;
};

namespace detail {

// repr() of a payload value, cut to a readable length; its type's name when
// it has no repr.
inline std::string shown(PyObject* v) {
    PyObject* r = PyObject_Repr(v);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::string("a value");
    }
    std::string text = py::reinterpret_steal<py::str>(r).cast<std::string>();
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

}  // namespace detail

// The first value of a payload column, missing ones aside, that cannot be
// compared with a number; a null object when there is none. Columns of
// NumPy integers, floats or booleans hold none.
inline py::object first_non_number(const py::object& series, const py::object& dtype) {
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_GetLength(kind.ptr()) == 1) {
        const Py_UCS4 k = PyUnicode_ReadChar(kind.ptr(), 0);
        if (k == 'i' || k == 'u' || k == 'f' || k == 'b') return py::object();
    }
    std::vector<py::object> values =
        key_match::held_values(series.attr("to_numpy")(py::arg("dtype") = kit::builtin("object")));
    auto missing = key_match::column_buffer<bool>(
        series.attr("isna")().attr("to_numpy")(py::arg("dtype") = kit::builtin("bool")));
    if (static_cast<size_t>(missing.size()) != values.size()) return py::object();
    const bool* m = missing.data();
    py::float_ zero(0.0);
    kit::Pulse pulse;
    for (size_t i = 0; i < values.size(); ++i) {
        pulse.tick();
        PyObject* v = values[i].ptr();
        if (m[i] || PyFloat_Check(v) || PyLong_Check(v)) continue;
        PyObject* r = PyObject_RichCompare(v, zero.ptr(), Py_LT);
        if (r) {
            Py_DECREF(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return values[i];
    }
    return py::object();
}

// Given the TypeError `caught` that comparing `series` (the payload column
// `label`) with numbers raised: when the column holds a value that is no
// number, raises a TypeError naming the column, that value and the column's
// dtype, with `caught` as its context. Returns, for the caller to raise
// `caught` itself, when the column holds none or cannot be read.
inline void explain_not_numbers(py::error_already_set& caught, const py::handle& label, const py::object& series) {
    py::object dtype, value;
    try {
        dtype = py::getattr(series, "dtype", py::none());
        if (dtype.is_none()) return;
        value = first_non_number(series, dtype);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    if (!value) return;
    kit::raise_in_context(PyExc_TypeError,
                          kit::fmt("Payload column {!r} holds {} ({}) where numbers are expected (dtype {}): {}", label,
                                   detail::shown(value.ptr()), Py_TYPE(value.ptr())->tp_name, dtype, caught.value()),
                          caught);
}

// body(), whose TypeError, when the column `label` holds a value that is no
// number, becomes the TypeError that names them.
template <typename F>
auto comparing(const py::handle& label, const py::object& series, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError)) explain_not_numbers(e, label, series);
        throw;
    }
}

}  // namespace payload_columns
