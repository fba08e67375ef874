// Column names as Spark takes them. Column expressions get every name quoted
// with back-quotes (a back-quote in the name doubled), so that a dot, a blank
// or a back-quote is part of the name and never read as syntax. Operations
// that read a name without taking quotes (the summary's own columns,
// Bucketizer's input column) get a name that is not plain under a plain
// temporary one.
#pragma once

#include "kit.hpp"

#include <string>

namespace spark_names {
namespace py = pybind11;

inline py::object quoted(const py::handle& name) {
    py::object text = kit::steal(PyObject_Str(name.ptr()));
    py::object doubled = text.attr("replace")("`", "``");
    return py::str("`") + doubled + py::str("`");
}

// The quoted form of every name of `names`.
inline py::list all_quoted(const py::handle& names) {
    py::list out;
    for (py::handle name : py::iter(names)) out.append(quoted(name));
    return out;
}

// Whether Spark reads a text name, unquoted, as that very name: no dot, no
// back-quote, not the star.
inline bool plain(const py::handle& name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    const std::string text = py::str(name);
    return !text.empty() && text != "*" && text.find('.') == std::string::npos &&
           text.find('`') == std::string::npos;
}

}  // namespace spark_names
