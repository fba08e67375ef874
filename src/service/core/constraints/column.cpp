// Statistics of one training column, as the distribution constraints read
// them: the column's name, its 25th, 50th and 75th percentiles, and the row
// count of each of its values.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(column, m) {
    kit::Module M(m);

    kit::Class c(M, "DataColumn", {},
                 "Statistics of one training column: `name` (its label in the training frame), "
                 "`percentiles` ([p25, p50, p75]) and `value_counts` (a pandas Series of row counts "
                 "indexed by value).");
    c.method("__init__", "self, name, percentiles=None, value_counts=None",
             [](py::object self, py::object name, py::object percentiles, py::object value_counts) {
                 self.attr("name") = name;
                 self.attr("percentiles") = percentiles;
                 self.attr("value_counts") = value_counts;
             });
    c.finish();
}
