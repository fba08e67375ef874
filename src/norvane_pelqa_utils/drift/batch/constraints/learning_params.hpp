// Refusals of the learning parameters of a learning run: each names the
// parameter, the value given and what the parameter takes.
#pragma once

#include "kit.hpp"

#include <cmath>

namespace learning_params {
namespace py = pybind11;

// TypeError "<what> must be <rule>, not <value> (<type>)".
[[noreturn]] inline void wrong_type(const py::handle& what, const py::handle& rule, const py::handle& value) {
    kit::raise(PyExc_TypeError,
               kit::fmt("{} must be {}, not {!r} ({})", what, rule, value, py::str(Py_TYPE(value.ptr())->tp_name)));
}

// ValueError "<what> must be <rule>, not <value>".
[[noreturn]] inline void wrong_value(const py::handle& what, const py::handle& rule, const py::handle& value) {
    kit::raise(PyExc_ValueError, kit::fmt("{} must be {}, not {!r}", what, rule, value));
}

// The value as a float; anything that is no real number raises TypeError,
// a number too large for a float ValueError.
inline py::float_ as_float(const py::handle& value, const py::handle& what, const py::handle& rule) {
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
    const double t = PyFloat_AsDouble(value.ptr());
    if (t == -1.0 && PyErr_Occurred()) {
        const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError);
        if (!too_large && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        if (too_large) wrong_value(what, rule, value);
        wrong_type(what, rule, value);
    }
    return py::float_(t);
}

// A real number (no boolean): a Python or NumPy integer or float; not a
// NumPy duration, whose type NumPy counts among its integers.
inline bool real(const kit::Module& M, const py::handle& value) {
    PyObject* v = value.ptr();
    if (PyBool_Check(v)) return false;
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    py::object np = M.g("np");
    if (py::isinstance(value, np.attr("timedelta64"))) return false;
    return py::isinstance(value, np.attr("integer")) || py::isinstance(value, np.attr("floating"));
}

// Whether a real number (as `real` takes it) is finite.
inline bool finite(const py::handle& value) {
    if (PyLong_Check(value.ptr())) return true;
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isfinite(x);
}

// A real number that is finite and positive; TypeError or ValueError otherwise.
inline void check_positive(const kit::Module& M, const py::handle& value, const py::handle& what,
                           const py::handle& rule) {
    if (!real(M, value)) wrong_type(what, rule, value);
    if (!finite(value) || !kit::truthy(kit::gt(value, py::int_(0)))) wrong_value(what, rule, value);
}

// A NumPy boolean, integer or floating-point number as the Python bool, int
// or float of its value, which a stored set's JSON document can hold; any
// other value as it is.
inline py::object python_scalar(const kit::Module& M, const py::handle& value) {
    py::object np = M.g("np");
    if (!py::isinstance(value, np.attr("generic"))) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, np.attr("bool_"))) return py::bool_(kit::truthy(value));
    if (py::isinstance(value, np.attr("timedelta64"))) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, np.attr("integer"))) return kit::steal(PyNumber_Index(value.ptr()));
    if (py::isinstance(value, np.attr("floating"))) return kit::steal(PyNumber_Float(value.ptr()));
    return py::reinterpret_borrow<py::object>(value);
}

// The value with its NumPy numbers made Python ones by python_scalar, also
// inside dictionaries (keys too), lists and tuples: a new container where
// anything in it changes, else the given object. A container that holds
// itself ends in RecursionError.
inline py::object python_values(const kit::Module& M, const py::handle& value) {
    PyObject* v = value.ptr();
    const bool dict = PyDict_Check(v), list = PyList_Check(v), tuple = PyTuple_Check(v);
    if (!dict && !list && !tuple) return python_scalar(M, value);
    if (Py_EnterRecursiveCall(" while reading learning parameters")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    bool changed = false;
    auto plain = [&](const py::handle& item) {
        py::object out = python_values(M, item);
        changed = changed || !out.is(item);
        return out;
    };
    py::object out;
    if (dict) {
        py::dict d;
        for (py::handle item : py::list(value.attr("items")())) {
            auto [key, entry] = kit::unpack2(item);
            d[plain(key)] = plain(entry);
        }
        out = d;
    } else {
        py::list items;
        for (py::handle item : py::list(py::reinterpret_borrow<py::object>(value))) items.append(plain(item));
        out = tuple ? py::object(py::tuple(items)) : py::object(items);
    }
    return changed ? out : py::reinterpret_borrow<py::object>(value);
}

}  // namespace learning_params
