// Conversion and decision helpers of the batch data constraints.
#include "kit.hpp"
#include "override_rule.hpp"

namespace py = pybind11;

PYBIND11_MODULE(constraint_utils, m) {
    m.doc() =
        "Conversion and decision helpers of the batch data constraints.\n"
        "\n"
        "- get_tail_thresholds(t): the names under which Spark's DataFrame.summary\n"
        "  reports the t and the 1 - t percentiles ('1%' and '99%' for 0.01), low first.\n"
        "- get_limits_with_buffer(min, max): (min - b, max + b) with\n"
        "  b = RANGE_BUFFER_CONSTANT * (max - min).\n"
        "- get_processed_key(value): str(value), the text pandas' astype(str) gives.\n"
        "- get_primitive_value(value): a plain int or float as it is, a NumPy scalar\n"
        "  through .item().\n"
        "- get_max_bins_for_column(column_name, approx_count, max_ranges_modifier):\n"
        "  int(m * approx_count[column_name]); m is the modifier, or, when it is a\n"
        "  dictionary, its entry for the column (0.01 when it has none).\n"
        "- check_user_override(column_names, constraint_kind, user_overrides): a tuple of\n"
        "  two bools (learn the distribution constraint, learn the range constraint);\n"
        "  ConstraintKind.SINGLE_COLUMN.value is the single-column kind, any other text a\n"
        "  two-column one. Entries {'constraint_type': 'single'|'double', 'features',\n"
        "  'learn_distribution_constraint', 'learn_range_constraint'}: names match\n"
        "  without regard to case, the first matching 'single' entry decides, the last\n"
        "  matching 'double' entry decides, and a flag that is absent, None or equal to\n"
        "  True means yes.";
    kit::Module M(m);
    // Both names are fetched from the module globals through M.g inside the functions, on each
    // call, so the constants module stays the one source of the buffer share and of the
    // single-column kind.
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ConstraintKind", "RANGE_BUFFER_CONSTANT"});

    M.def("get_tail_thresholds", "threshold: float", [](py::object threshold) {
        const double t = threshold.cast<double>();
        py::list names;
        // Ten significant digits hide any tiny rounding error in t * 100 or (1 - t) * 100 while
        // keeping Spark's labels. 0.01 gives '1%' and '99%'; 0.025 gives '2.5%' and '97.5%'.
        names.append(kit::fmt("{:.10g}%", py::float_(t * 100.0)));
        names.append(kit::fmt("{:.10g}%", py::float_((1.0 - t) * 100.0)));
        return names;
    }, "Names of the threshold and the 1 - threshold percentiles in Spark's DataFrame.summary, low first.");

    M.def("get_limits_with_buffer", "min, max", [](const kit::Ctx& M, py::object lo, py::object hi) {
        // Python's number protocol is used, so ints, floats and NumPy scalars keep their own
        // arithmetic. Example: min 10 and max 30 give width 20, buffer 0.05 * 20 = 1.0 and limits
        // (9.0, 31.0). If min exceeds max, the width is negative and both limits move inward.
        py::object width = kit::steal(PyNumber_Subtract(hi.ptr(), lo.ptr()));
        py::object buffer = kit::steal(PyNumber_Multiply(M.g("RANGE_BUFFER_CONSTANT").ptr(), width.ptr()));
        return py::make_tuple(kit::steal(PyNumber_Subtract(lo.ptr(), buffer.ptr())),
                              kit::steal(PyNumber_Add(hi.ptr(), buffer.ptr())));
    }, "(min - buffer, max + buffer), the buffer being RANGE_BUFFER_CONSTANT times the range's width.");

    M.def("get_processed_key", "value", [](py::object value) { return kit::steal(PyObject_Str(value.ptr())); },
          "The text under which a category's content is stored: str(value), as pandas' astype(str) gives it.");

    M.def("get_primitive_value", "value, /", [](py::object value) -> py::object {
        PyTypeObject* t = Py_TYPE(value.ptr());
        // Only these exact built-in types pass through unchanged. Any other object, a subclass of
        // int or float included, must provide item(), as NumPy scalars do.
        if (t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type) return value;
        return value.attr("item")();
    }, "A plain int or float as it is; a NumPy number as the plain number.");

    M.def("get_max_bins_for_column", "column_name, approx_count, max_ranges_modifier",
          [](py::object column_name, py::object approx_count, py::object modifier) {
              // A dictionary modifier is replaced by its entry for the column, or by 0.01 when the
              // column has none. Example: approx_count {'a': 5000} with modifier 0.02 gives
              // int(100.0) = 100, and with {} it gives int(50.0) = 50. int() truncates, so 0.01 *
              // 150 gives 1.
              if (PyDict_Check(modifier.ptr())) modifier = modifier.attr("get")(column_name, py::float_(0.01));
              py::object count = kit::steal(PyObject_GetItem(approx_count.ptr(), column_name.ptr()));
              return kit::builtin("int")(kit::steal(PyNumber_Multiply(modifier.ptr(), count.ptr())));
          },
          "Bin limit of a column: int(modifier * approx_count[column_name]); a dictionary modifier gives "
          "the column's entry, or 0.01.");

    M.def("check_user_override", "column_names: list, constraint_kind: str, user_overrides: list",
          [](const kit::Ctx& M, py::object column_names, py::object constraint_kind, py::object user_overrides) {
              // The single-column kind is handed over as its text value, which is the form
              // constraint_kind arrives in; any other text counts as two-column.
              py::object single = M.g("ConstraintKind").attr("SINGLE_COLUMN").attr("value");
              return override_rule::check(column_names, constraint_kind, user_overrides, single);
          },
          "(learn the distribution constraint, learn the range constraint) for the columns, by the "
          "user overrides.");
}
