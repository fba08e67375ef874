// Category columns as the batch constraints count them in Spark. A date or
// time column (Spark's date, timestamp and timestamp_ntz) is counted by the
// text of its values, the text Python and pandas print for a day or a naive
// time ("2024-01-01", "2024-01-01 09:30:00", a fraction of a second as six
// digits: "2024-01-01 09:30:00.500000"). Spark writes a timestamp in the
// session's time zone and a timestamp_ntz or a date as it is, so the
// machine's own zone plays no part, the two instants of a fall-back hour
// (one text) are one category, and times beyond pandas' range (0001-01-01,
// 9999-12-31) are counted like any other.
#pragma once

#include "kit.hpp"
#include "spark_names.hpp"

#include <string>

namespace category_columns {
namespace py = pybind11;

// The Spark type text of the frame's column `name` (read from its schema, no
// Spark job); "" when the frame has no such column.
inline std::string spark_type(const py::object& frame, const py::handle& name) {
    for (py::handle item : py::iter(frame.attr("dtypes"))) {
        auto [column, type] = kit::unpack2(item);
        if (kit::truthy(kit::eq(column, name)) && PyUnicode_Check(type.ptr())) return py::str(type);
    }
    return "";
}

inline bool is_time(const std::string& type) {
    return type == "date" || type == "timestamp" || type == "timestamp_ntz";
}

// Day-time intervals ("interval day to second" and the like), which reach
// pandas as durations.
inline bool is_duration(const std::string& type) {
    return type.rfind("interval ", 0) == 0 && type.find("year") == std::string::npos &&
           type.find("month") == std::string::npos;
}

// pyspark.sql.functions, imported when first needed.
inline py::object functions(const kit::Module& M) {
    return kit::builtin("__import__")("pyspark.sql.functions", M.ns, py::none(), py::make_tuple("col"), 0);
}

// The text of each value of the frame's date or time column `name`, as a
// column named `name`; null where the value is null. Spark's own text drops
// the trailing zeros of a fraction ("09:30:00.5"), which are added back.
inline py::object time_text(const kit::Module& M, const py::object& frame, const py::handle& name) {
    py::object F = functions(M);
    py::object text = frame[spark_names::quoted(name)].attr("cast")("string");
    py::object six_digits =
        F.attr("regexp_extract")(F.attr("concat")(text, F.attr("lit")("00000")), "^(.*\\.[0-9]{6})", 1);
    return F.attr("when")(text.attr("contains")("."), six_digits)
        .attr("otherwise")(text)
        .attr("alias")(kit::steal(PyObject_Str(name.ptr())));
}

// What to count the frame's category column `name` by: the text of its
// values for a date or time column (`texts` set true), else the column
// itself, by its quoted name; `type` is the column's Spark type text.
inline py::object counted(const kit::Module& M, const py::object& frame, const py::handle& name,
                          const std::string& type, bool& texts) {
    texts = is_time(type);
    if (texts) return time_text(M, frame, name);
    return spark_names::quoted(name);
}

// The same, the type read from the frame's schema.
inline py::object counted(const kit::Module& M, const py::object& frame, const py::handle& name, bool& texts) {
    return counted(M, frame, name, spark_type(frame, name), texts);
}

}  // namespace category_columns
