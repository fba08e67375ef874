// Layout of the drifted-transactions table: fixed record and result columns,
// then text "bitmap" columns that stand for the learnt constraints, with the
// map from each bitmap column to the constraint ids it covers.
#include "kit.hpp"

namespace py = pybind11;

namespace {

// Attribute name of the limit, also used in its error messages.
const char* const kLimit = "max_constraints_per_column";

// The bitmap column limit as a plain int: an integer (NumPy integers
// included, booleans not) of at least 1. A smaller value would make the
// column split loop run forever.
py::int_ checked_limit(const kit::Module& M, const py::handle& value) {
    PyObject* o = value.ptr();
    // bool is a subclass of int, so it is excluded explicitly.
    bool integer = PyLong_Check(o) && !PyBool_Check(o);
    // Other objects with __index__ count as integers only when registered as numbers.Integral; a
    // failing isinstance check propagates its error.
    if (!integer && !PyBool_Check(o) && PyIndex_Check(o)) {  // NumPy integers, not NumPy booleans
        int r = PyObject_IsInstance(o, M.g("Integral").ptr());
        if (r < 0) throw py::error_already_set();
        integer = r == 1;
    }
    if (!integer)
        kit::raise(PyExc_TypeError, kit::fmt("{} must be an integer, not {}", kLimit, Py_TYPE(o)->tp_name));
    // Converts the accepted value to a plain Python int.
    PyObject* i = PyNumber_Index(o);
    if (!i) throw py::error_already_set();
    py::int_ n = py::reinterpret_steal<py::int_>(i);
    // A failing comparison propagates its error; for example, 0 raises ValueError.
    int below = PyObject_RichCompareBool(n.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below) kit::raise(PyExc_ValueError, kit::fmt("{} must be at least 1, got {}", kLimit, n));
    return n;
}

// The limit for counting: values beyond the native range cover any count.
Py_ssize_t native_limit(const py::int_& n) {
    // A limit too large for Py_ssize_t is clamped to PY_SSIZE_T_MAX, which no dict length exceeds;
    // other conversion errors propagate.
    Py_ssize_t m = PyLong_AsSsize_t(n.ptr());
    if (m == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        m = PY_SSIZE_T_MAX;
    }
    return m;
}

// Ties one constraint kind to three names: the public method generate calls, the DataConstraintSet
// query that lists its constraints, and the ConstraintName member that names its bitmap columns.
struct Kind {
    const char* operation;  // public per-kind operation
    const char* getter;     // the set's query for the kind
    const char* member;     // ConstraintName member
};

// In the order generate lays out their bitmap columns.
const Kind kKinds[] = {
    {"set_label_mix_rules", "get_label_mix_rules", "LABEL_MIX_RULE"},
    {"set_value_span_rules", "get_value_span_rules", "VALUE_SPAN_RULE"},
    {"set_pair_mix_rules", "get_pair_mix_rules", "CAT_CAT_DISTRIBUTION_CONSTRAINT"},
    {"set_group_span_rules", "get_group_span_rules", "CAT_NUM_RANGE_CONSTRAINT"},
};

}  // namespace

PYBIND11_MODULE(schema, m) {
    kit::Module M(m);
    M.import("uuid");
    M.import_from("numbers", {"Integral"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.entity", {"DataConstraintSet"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ConstraintName", "DriftTableColumnType"});

    // ------------------------------------------------------------ TableColumn
    kit::Class tc(M, "TableColumn", {}, "One column of the drifted-transactions table.");

    // Stores the arguments unchanged; to_json reads col_type.value, so col_type must be a
    // DriftTableColumnType member by then.
    tc.method("__init__", "self, name: str, col_type=None, length=None, not_null=False, unique=False, default_value=None",
              [](py::object self, py::object name, py::object col_type, py::object length, py::object not_null,
                 py::object unique, py::object default_value) {
                  self.attr("name") = name;
                  self.attr("type") = col_type;
                  self.attr("length") = length;
                  self.attr("not_null") = not_null;
                  self.attr("unique") = unique;
                  self.attr("default_value") = default_value;
              });

    // Produces {name: {type, not_null, unique, length, default}}; length and default are left out
    // when None, and from_json then reads them back as None.
    tc.method("to_json", "self", [](py::object self) {
        py::dict inner;
        inner["type"] = self.attr("type").attr("value");
        inner["not_null"] = self.attr("not_null");
        inner["unique"] = self.attr("unique");
        py::object length = self.attr("length");
        if (!length.is_none()) inner["length"] = length;
        py::object default_value = self.attr("default_value");
        if (!default_value.is_none()) inner["default"] = default_value;
        py::dict out;
        out[self.attr("name")] = inner;
        return out;
    });

    // Reads only the inner dict; the name comes from the constructor, as
    // DriftedTransactionsSchema.from_json passes it. The type text is turned back into a
    // DriftTableColumnType member.
    tc.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        py::object get = json_obj.attr("get");
        self.attr("type") = M.g("DriftTableColumnType")(get("type"));
        self.attr("length") = get("length");
        self.attr("not_null") = get("not_null");
        self.attr("unique") = get("unique");
        self.attr("default_value") = get("default");
    });
    tc.finish();

    // ---------------------------------------------- DriftedTransactionsSchema
    kit::Class c(M, "DriftedTransactionsSchema", {},
                 "Columns of the drifted-transactions table and the bitmap that maps each bitmap column to the "
                 "ids of the constraints it covers.");
    // The name Python's private-name mangling gives __set_constraints_helper in this class, so the
    // per-kind methods can reach it through getattr.
    const std::string helper = c.mangle("__set_constraints_helper");

    // The limit is checked before any attribute is set, so a bad value leaves no half-built
    // instance; id stays None until generate runs.
    c.method("__init__", "self, max_constraints_per_column=1000000", [](const kit::Ctx& M, py::object self, py::object limit) {
        py::int_ n = checked_limit(M, limit);
        self.attr("id") = py::none();
        self.attr(kLimit) = n;
        self.attr("columns") = py::list();
        self.attr("bitmap") = py::dict();
        self.attr("categorical_distribution_columns") = py::list();
        self.attr("numeric_range_columns") = py::list();
        self.attr("catcat_distribution_columns") = py::list();
        self.attr("catnum_range_columns") = py::list();
    });

    c.method("generate", "self, record_id_column: str, record_timestamp_column: str = None, constraint_set=None",
             [](const kit::Ctx& M, py::object self, py::object record_id_column, py::object record_timestamp_column,
                py::object set) {
                 // The limit attribute can be reassigned after construction, so it is checked
                 // again; only the raising matters.
                 checked_limit(M, self.attr(kLimit));
                 // A missing constraint set gets a fresh uuid4 as its id.
                 self.attr("id") = set.is_none() ? M.g("uuid").attr("uuid4")() : set.attr("id");

                 py::object column = M.g("TableColumn");
                 py::object types = M.g("DriftTableColumnType");
                 py::object text = types.attr("STRING"), boolean = types.attr("BOOLEAN");
                 py::object columns = self.attr("columns");
                 // Fixed record and result columns in this order; the bitmap columns follow them.
                 columns.attr("append")(column(record_id_column, text, py::arg("length") = 1024,
                                               py::arg("not_null") = true, py::arg("unique") = true));
                 // Any falsy value, such as None or an empty text, leaves out the timestamp
                 // column.
                 if (kit::truthy(record_timestamp_column))
                     columns.attr("append")(column(record_timestamp_column, types.attr("TIMESTAMP"),
                                                   py::arg("not_null") = true));
                 columns.attr("append")(column("constraints_generation_id", text, py::arg("length") = 40,
                                               py::arg("not_null") = true));
                 columns.attr("append")(column("run_id", text, py::arg("length") = 40, py::arg("not_null") = true));
                 columns.attr("append")(column("is_model_drift", boolean, py::arg("not_null") = true,
                                               py::arg("default_value") = false));
                 columns.attr("append")(column("drift_model_confidence", types.attr("FLOAT")));
                 columns.attr("append")(column("is_data_drift", boolean, py::arg("not_null") = true,
                                               py::arg("default_value") = false));

                 // Each kind appends its bitmap columns in kKinds order; a None set gives every
                 // kind an empty dict, and so one column per kind.
                 for (const Kind& k : kKinds) self.attr(k.operation)(set);
             });

    for (const Kind& k : kKinds) {
        // helper is a local of the module initialiser, so it is captured by value along with the
        // Kind.
        c.method(k.operation, "self, constraint_set", [k, helper](const kit::Ctx& M, py::object self, py::object set) {
            // A None set stands for no constraints of any kind.
            py::object constraints = set.is_none() ? py::dict() : set.attr(k.getter)();
            self.attr(helper.c_str())(M.g("ConstraintName").attr(k.member), constraints);
        });
    }

    c.method("__set_constraints_helper", "self, constraint_name, constraints: dict",
             [](const kit::Ctx& M, py::object self, py::object name, py::object constraints) {
                 py::int_ limit = checked_limit(M, self.attr(kLimit));
                 const Py_ssize_t m = native_limit(limit);
                 // The number of constraints of this kind decides how many bitmap columns it
                 // needs.
                 Py_ssize_t count = kit::len(constraints);
                 py::object value = name.attr("value");
                 py::object column = M.g("TableColumn");
                 py::object text = M.g("DriftTableColumnType").attr("STRING");
                 py::object columns = self.attr("columns");
                 py::list names;
                 // Up to the limit, one column is named by the kind's ConstraintName value; beyond
                 // it, there is one column per started block of m, suffixed _000, _001 and so on.
                 // For example, 2,500 constraints with a limit of 1,000 take count through 2,500,
                 // 1,500 and 500, which gives columns _000 to _002.
                 if (count <= m) {
                     // Each bitmap column's length is the limit itself.
                     py::object col = column(value, text, py::arg("length") = limit);
                     columns.attr("append")(col);
                     names.append(col.attr("name"));
                 } else {
                     for (Py_ssize_t index = 0; count > 0; ++index, count -= m) {
                         py::object col = column(kit::fmt("{}_{:03d}", value, index), text,
                                                 py::arg("length") = limit);
                         columns.attr("append")(col);
                         names.append(col.attr("name"));
                     }
                 }
                 // The ids follow the dict's key order. sliced cuts them into chunks of the limit,
                 // and zip gives each column its chunk: 1,000, 1,000 and 500 ids for the three
                 // columns above.
                 py::list ids(constraints.attr("keys")());
                 py::dict entries;
                 if (PyList_GET_SIZE(ids.ptr()) > 0) {
                     // imported on first need, as the kinds without constraints never need it
                     py::object sliced = py::module_::import("more_itertools").attr("sliced");
                     entries = py::dict(kit::builtin("zip")(names, sliced(ids, limit)));
                 } else {
                     // No constraints: the single column maps to an empty list.
                     entries[value] = py::list();
                 }
                 // A kind's entries overwrite same-named entries already in the bitmap and add the
                 // rest.
                 self.attr("bitmap").attr("update")(entries);
             });

    c.method("to_json", "self", [](py::object self) {
        py::dict columns;
        // Each column's to_json is a one-key dict, so the updates merge into one mapping by name;
        // a repeated name keeps the last column.
        for (auto col : self.attr("columns")) columns.attr("update")(col.attr("to_json")());
        py::dict out;
        // The id is written as text, so a uuid4 becomes its string form.
        out["id"] = py::str(self.attr("id"));
        out["columns"] = columns;
        out["bitmap"] = self.attr("bitmap");
        return out;
    });

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        py::object get = json_obj.attr("get");
        self.attr("id") = get("id");
        // Rebuilds each column from its name and inner dict, then appends it to the existing list
        // in the mapping's order.
        py::object items = get("columns").attr("items")();
        py::object column = M.g("TableColumn");
        py::object columns = self.attr("columns");
        for (auto item : items) {
            auto [name, inner] = kit::unpack2(item);
            py::object col = column(name);
            col.attr("from_json")(inner);
            columns.attr("append")(col);
        }
        // The bitmap, like the id, is taken as read, without conversion.
        self.attr("bitmap") = get("bitmap");
    });

    c.finish();
}
