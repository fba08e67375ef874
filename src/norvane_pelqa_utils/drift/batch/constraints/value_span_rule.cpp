// Numeric range constraint: the occupied buckets of one numeric continuous
// column, counted over Spark data, and the payload values that lie outside
// every merged, widened range rebuilt from them.
#include "../../../../service/core/constraints/constraint_record.hpp"
#include "../../../../service/core/constraints/payload_columns.hpp"
#include "bucket_ranges.hpp"
#include "kit.hpp"

#include <cmath>
#include <vector>

namespace py = pybind11;

namespace {

// The text a JSON document holds for a key of "ranges": a learnt constraint
// and its reloaded copy read their keys alike.
py::object key_text(const kit::Module& M, const py::handle& key) {
    // Turns a key into the text that JSON holds for it, so learnt keys (numbers) and reloaded keys
    // (strings) normalise the same way. For example, np.int64(5) becomes "5", 2.5 becomes "2.5",
    // and None becomes "null".
    PyObject* o = key.ptr();
    if (PyUnicode_Check(o)) return py::reinterpret_borrow<py::object>(key);
    if (o == Py_None) return py::str("null");
    py::object np = M.g("np");
    // Bool is tested before the integer branch because a Python bool is an int subclass and would
    // otherwise be written as 1 or 0.
    if (PyBool_Check(o) || py::isinstance(key, np.attr("bool_"))) return py::str(kit::truthy(key) ? "true" : "false");
    py::object number;
    if (PyLong_Check(o) || py::isinstance(key, np.attr("integer"))) {
        // PyNumber_Index turns a numpy integer into a Python int. Int's own repr then yields bare
        // digits, whatever the key's type.
        number = kit::steal(PyNumber_Index(o));
        return kit::steal(PyLong_Type.tp_repr(number.ptr()));
    }
    if (PyFloat_Check(o) || py::isinstance(key, np.attr("floating"))) {
        // numpy floats go through float() first. NaN and the infinities are spelled the way
        // Python's json module writes them, not as float's repr ("nan", "inf").
        number = kit::builtin("float")(key);
        double d = PyFloat_AsDouble(number.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isnan(d)) return py::str("NaN");
        if (std::isinf(d)) return py::str(d > 0 ? "Infinity" : "-Infinity");
        return kit::steal(PyFloat_Type.tp_repr(number.ptr()));
    }
    kit::raise(PyExc_TypeError, kit::fmt("keys must be str, int, float, bool or None, not {}",
                                         py::type::of(key).attr("__name__")));
}

// Every key as an integer; when one is no integer text, every key as a float.
py::list read_keys(const std::vector<py::object>& texts) {
    // Each text is converted with int() first, so ["0", "5"] gives [0, 5]. If any text fails
    // int(), as "0.5" or "NaN" do, all keys become floats: ["0.5", "1"] gives [0.5, 1.0]. Only
    // ValueError triggers this fallback; other errors propagate.
    py::object as_int = kit::builtin("int");
    py::list ints;
    try {
        for (const py::object& t : texts) ints.append(as_int(t));
        return ints;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    py::object as_float = kit::builtin("float");
    py::list floats;
    for (const py::object& t : texts) floats.append(as_float(t));
    return floats;
}

}  // namespace

// Registers NumericRangeConstraint. learn_constraints stores a dict in content["ranges"] that maps
// each occupied bucket's lower bound to its row count. _check_violations rebuilds ranges from that
// dict, whether it was just learnt or reloaded from JSON, and marks payload rows outside all of
// them.
PYBIND11_MODULE(value_span_rule, m) {
    kit::Module M(m);
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.column", {"DataColumn"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.span_kit", {"Range", "merge_ranges"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.base_rule", {"DataConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ConstraintKind", "ConstraintName"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils",
                  {"get_limits_with_buffer", "get_primitive_value"});
    M.logger();

    kit::Class c(M, "NumericRangeConstraint", {M.g("DataConstraint")},
                 "Occupied buckets of a numeric continuous column; payload values outside every merged\n"
                 "range of them are violations.");

    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("VALUE_SPAN_RULE"),
                                                M.g("ConstraintKind").attr("SINGLE_COLUMN"));
    });

    c.method(
        "learn_constraints", "self, column, training_data",
        [](const kit::Ctx& M, py::object self, py::object column, py::object training_data) {
            // The constraint covers exactly one column, the learnt one. _check_violations later
            // reads columns[0].
            py::object name = column.attr("name");
            py::list columns;
            columns.append(name);
            self.attr("columns") = columns;
            self.attr("generate_id")();
            py::object bucket = bucket_ranges::column_name(name);
            py::list pairs = bucket_ranges::pairs(column.attr("splits"));

            M.g("logger").attr("info")(kit::fmt("[SPARK-OP] Counting rows per bucket of column {}.", name));
            py::list by;
            by.append(bucket);
            py::object counts = bucket_ranges::counts(training_data, by, bucket);
            py::list index = counts[bucket].attr("tolist")();
            py::list rows = counts["count"].attr("tolist")();

            py::object as_int = kit::builtin("int");
            py::object make_range = M.g("Range"), primitive = M.g("get_primitive_value");
            py::dict ranges;
            // Each occupied bucket index selects its (low, high) pair from the column's splits.
            // The dict key is the range's min in primitive form, so two buckets with the same min
            // would keep only the last count.
            for (size_t i = 0; i < index.size(); ++i) {
                py::object pair = pairs.attr("__getitem__")(as_int(index[i]));
                py::object r = make_range(pair, as_int(rows[i]));
                ranges[primitive(r.attr("min"))] = r.attr("count");
            }
            // ranges is stored even when empty. constraint_learned stays unset in that case, which
            // leaves the constraint out.
            self.attr("content")["ranges"] = ranges;
            // no occupied bucket: nothing to keep, the set leaves the constraint out
            if (index.size() == 0) return;
            self.attr("constraint_learned") = true;
        },
        "Counts the training rows per occupied bucket of the column in one Spark job.");

    c.method(
        "_check_violations", "self, payload, result_df",
        [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) {
            py::object stored = self.attr("content")["ranges"];
            std::vector<py::object> texts;
            py::list counts;
            for (py::handle item : stored.attr("items")()) {
                auto [key, count] = kit::unpack2(item);
                texts.push_back(key_text(M, key));
                counts.append(count);
            }
            py::list keys = read_keys(texts);
            // one key: step 0, the range [k, k]
            py::object step = py::int_(0);
            // step is the smallest gap between consecutive stored keys. Keys [0, 10, 30] give
            // diffs [10, 20], so step is 10 and the ranges are [0,10], [10,20] and [30,40].
            if (keys.size() >= 2) step = M.g("np").attr("min")(M.g("np").attr("diff")(keys));
            py::object make_range = M.g("Range");
            py::list ranges;
            for (size_t i = 0; i < keys.size(); ++i) {
                py::object key = keys[i];
                ranges.append(make_range(py::make_tuple(key, key + step), counts[i]));
            }
            py::object merged = M.g("merge_ranges")(ranges, py::arg("discard") = true);

            py::object id = self.attr("id");
            // This lookup only makes a missing result column raise before any work; its value is
            // discarded.
            py::object column = result_df[id];  // a result frame without the column fails here, unchanged
            static_cast<void>(column);
            py::object inside = py::none();
            py::object name, given, values;
            for (py::handle r : merged) {
                bucket_ranges::Limits l = bucket_ranges::limits(M, r.attr("min"), r.attr("max"));
                // The payload column is read only once a merged range exists. With no ranges, the
                // payload is never indexed by name.
                if (!values) {
                    name = self.attr("columns")[py::int_(0)];
                    given = payload[name];
                    values = kit::plain_column(given);  // categories as the column of their values
                }
                // pandas between is inclusive at both ends, so a value equal to a widened limit
                // counts as inside. Each range's test is OR-ed into inside.
                py::object test = payload_columns::comparing(name, given, [&] { return values.attr("between")(l.lo, l.hi); });
                inside = inside.is_none() ? test : (inside | test);
            }
            // nullable dtypes test a missing value as <NA>: it lies in no range
            if (!inside.is_none() && !py::object(inside.attr("dtype")).equal(kit::builtin("bool")))
                inside = inside.attr("fillna")(false).attr("astype")(kit::builtin("bool"));
            // With no merged range at all, every payload row is a violation.
            py::object outside = inside.is_none()
                                     ? M.g("pd").attr("Series")(true, py::arg("index") = payload.attr("index"))
                                     : ~inside;
            // Result rows have to line up by label. Labels the payload lacks are filled with True,
            // so they count as violations.
            py::object index = result_df.attr("index");
            // result rows the payload lacks lie in no range
            if (!kit::truthy(outside.attr("index").attr("equals")(index)))
                outside = outside.attr("reindex")(index, py::arg("fill_value") = true);
            // True in the column named by the constraint's id marks a value outside every range.
            result_df[id] = outside;
        },
        "Marks, by row label, the payload values outside every merged range (True) in the\n"
        "constraint's result column.");

    // Serialisation passes the single-column list, so the record names the column that the ranges
    // belong to.
    c.method("to_json", "self",
             [](py::object self) { return constraint_record::make(self, self.attr("columns")); });

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        // Reloading is left entirely to the base class. Its keys may come back as strings, which
        // key_text and read_keys normalise at check time.
        M.super(self).attr("from_json")(json_obj);
    });

    // The class is complete only after finish; the methods registered above are attached to it
    // there.
    c.finish();
}
