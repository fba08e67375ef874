// The JSON entry every service-core constraint kind writes.
#pragma once

#include "kit.hpp"

namespace constraint_record {
namespace py = pybind11;

// {"name", "id", "kind", "columns", "content"} of a constraint.
inline py::dict make(const py::object& self, const py::object& columns) {
    py::dict out;
    out["name"] = self.attr("name").attr("value");
    out["id"] = self.attr("id");
    out["kind"] = self.attr("kind").attr("value");
    out["columns"] = columns;
    out["content"] = self.attr("content");
    return out;
}

}  // namespace constraint_record
