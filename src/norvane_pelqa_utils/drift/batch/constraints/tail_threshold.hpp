// The tail discard threshold of a learning run: a real number from 0 up to,
// not including, the share at which its tail statistics would be the
// summary's own 25% and 75%.
#pragma once

#include "kit.hpp"
#include "learning_params.hpp"

namespace tail_threshold {
namespace py = pybind11;

// The low tail is the summary's own 25% from this share on.
constexpr double LIMIT = 0.25;

inline py::str rule() {
    return kit::fmt("a number from 0 up to, not including, {} (where its tail statistics would be the summary's "
                    "own 25% and 75%)",
                    py::float_(LIMIT));
}

// The value as a float; anything that is no real number raises TypeError
// naming the parameter.
inline py::float_ as_float(const py::handle& value) {
    return learning_params::as_float(value, py::str("tail_discard_threshold"), rule());
}

[[noreturn]] inline void refuse(const py::handle& value) {
    learning_params::wrong_value(py::str("tail_discard_threshold"), rule(), value);
}

// The value as a float within its range; ValueError otherwise.
inline py::float_ checked(const py::handle& value) {
    py::float_ f = as_float(value);
    const double t = PyFloat_AS_DOUBLE(f.ptr());
    if (!(t >= 0 && t < LIMIT)) refuse(value);
    return f;
}

}  // namespace tail_threshold
