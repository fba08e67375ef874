// Batch constraint set: the learnt columns and constraints of one dataset, in
// the order they were added, with the constraints JSON document.
#include "kit.hpp"

#include <string>

namespace py = pybind11;

namespace {

// An interned name: attribute lookups then match by pointer and use the
// type's method cache.
py::object interned(const char* name) { return kit::steal(PyUnicode_InternFromString(name)); }

// Takes ownership of the new reference returned by PyObject_GetAttr.
py::object get_attr(const py::handle& obj, const py::handle& name) {
    return kit::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void set_item(const py::dict& d, const py::handle& key, const py::handle& value) {
    // PyDict_SetItem does not take ownership of its arguments. A negative result, for example from
    // an unhashable key, carries a pending error.
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Uses the same message the interpreter raises for the same situation.
[[noreturn]] void changed_size() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    throw py::error_already_set();
}

// fn(key, value) for each item of a mapping, in the mapping's own order.
template <typename F>
void each_item(const py::object& mapping, F&& fn) {
    PyObject* m = mapping.ptr();
    // Exact dicts are walked directly. A subclass falls to the generic paths below.
    if (PyDict_CheckExact(m)) {
        const Py_ssize_t size = PyDict_GET_SIZE(m);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(m, &pos, &k, &v)) {
            // The borrowed key and value are owned before fn runs, so fn changing the dict cannot
            // free them mid-call.
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object value = py::reinterpret_borrow<py::object>(v);
            fn(key, value);
            // Any change in size after a callback raises RuntimeError, as Python's own dict
            // iteration does.
            if (PyDict_GET_SIZE(m) != size) changed_size();
        }
        return;
    }
    if (PyODict_CheckExact(m)) {
        // Keys in the ordered dictionary's own order (its iterator reports
        // mutation); values from the underlying table while both orders agree
        // (they part only after move_to_end), else by lookup.
        py::object it = kit::steal(PyObject_GetIter(m));
        Py_ssize_t pos = 0;
        bool aligned = true;
        // PyIter_Next returns null both at the end and on error. The error case is checked after
        // the loop.
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object key = py::reinterpret_steal<py::object>(raw);
            py::object value;
            PyObject *k, *v;
            // Walks the hash table in step with the ordered iterator. At the first mismatched key
            // it switches to lookup for the rest.
            if (aligned && PyDict_Next(m, &pos, &k, &v) && k == raw)
                value = py::reinterpret_borrow<py::object>(v);
            else
                aligned = false;
            if (!value) {
                PyObject* found = PyDict_GetItemWithError(m, raw);
                if (!found) {
                    // A key the iterator produced but the table no longer holds raises KeyError.
                    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, raw);
                    throw py::error_already_set();
                }
                value = py::reinterpret_borrow<py::object>(found);
            }
            fn(key, value);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    // Any other mapping goes through items(), and each item must unpack into exactly two values.
    py::object it = kit::steal(PyObject_GetIter(mapping.attr("items")().ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto [key, value] = kit::unpack2(item);
        fn(key, value);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// fn(entry) for each entry of an iterable, until fn returns true. A list's
// entries are lent, not owned: fn takes a reference before it runs Python code.
template <typename F>
void each_entry(const py::object& seq, F&& fn) {
    if (PyList_CheckExact(seq.ptr())) {
        // the size is read anew: a lower() of some entry may change the list
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
            if (fn(PyList_GET_ITEM(seq.ptr(), i))) return;
        return;
    }
    py::object it = kit::steal(PyObject_GetIter(seq.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(raw);
        if (fn(entry.ptr())) return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Only an exact str is accepted. PyUnicode_READY guarantees the compact form whose byte data is
// read later.
bool ascii_text(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) return false;
    if (PyUnicode_READY(o) < 0) throw py::error_already_set();
    return PyUnicode_IS_ASCII(o);
}

// text.lower() == lowered, for an ASCII text and an already lowered ASCII text.
bool ascii_lower_equals(PyObject* text, const std::string& lowered) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Lengths are compared first, which also keeps the byte loop within both buffers.
    if (n != static_cast<Py_ssize_t>(lowered.size())) return false;
    const unsigned char* p = PyUnicode_1BYTE_DATA(text);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(lowered.data());
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned c = p[i];
        // The unsigned subtraction wraps for bytes below 'A', so only 'A' to 'Z' pass. For
        // example, 'a' - 'A' = 32, which is not below 26.
        if (c - 'A' < 26u) c += 32;
        if (c != q[i]) return false;
    }
    return true;
}

// a == b, as the interpreter evaluates it.
bool equal(const py::handle& a, const py::handle& b) { return kit::truthy(kit::eq(a, b)); }

// The constraints whose `attr` is `member` itself, under the set's keys.
py::dict select(const py::object& self, const char* attr, const py::object& member) {
    py::dict out;
    py::object name = interned(attr);
    each_item(self.attr("constraints"), [&](const py::object& key, const py::object& ct) {
        // Matching is by identity with the enum member, not by ==, and the set's own keys and
        // order are kept.
        if (get_attr(ct, name).is(member)) set_item(out, key, ct);
    });
    return out;
}

// The constraints naming `column` among their `columns`, ignoring case:
// ASCII texts on both sides are compared in place, anything else through
// its own lower().
py::dict for_column(const py::object& self, const py::object& column) {
    py::dict out;
    py::object columns_name = interned("columns");
    const bool exact = PyUnicode_CheckExact(column.ptr());
    // The byte fast path applies only when the column itself is an ASCII str.
    const bool ascii = exact && ascii_text(column.ptr());
    std::string folded;
    if (ascii) {
        const unsigned char* p = PyUnicode_1BYTE_DATA(column.ptr());
        // Lower-cases ASCII letters only. For example, "Age" becomes "age".
        folded.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(PyUnicode_GET_LENGTH(column.ptr())));
        for (char& ch : folded)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    // For a str column, lowered is computed at most once, and only when a non-ASCII or non-str
    // entry needs it. Any other column object is lowered again for every constraint.
    py::object lowered;  // column.lower(): once for a text, anew per constraint otherwise
    py::object lower_name = interned("lower");
    auto lower = [&](const py::handle& o) { return kit::steal(PyObject_CallMethodNoArgs(o.ptr(), lower_name.ptr())); };
    each_item(self.attr("constraints"), [&](const py::object& key, const py::object& ct) {
        if (!exact) lowered = lower(column);
        py::object names = get_attr(ct, columns_name);
        bool hit = false;
        // The callback stores its verdict in hit and returns it, so the walk stops at the first
        // match and hit keeps it.
        each_entry(names, [&](PyObject* raw) {
            // For example, an entry "AGE" matches the folded column "age" without any Python call.
            if (ascii && ascii_text(raw)) return hit = ascii_lower_equals(raw, folded);
            py::object entry = py::reinterpret_borrow<py::object>(raw);
            if (!lowered) lowered = lower(column);
            // Mixed or non-ASCII cases compare entry.lower() with column.lower() using Python ==.
            return hit = equal(lower(entry), lowered);
        });
        if (hit) set_item(out, key, ct);
    });
    return out;
}

// One row per generated query method: the method name, the constraint attribute tested, and the
// enum and member it must be.
struct Query {
    const char* operation;
    const char* attr;  // "kind" or "name"
    const char* enumeration;
    const char* member;
};

// Each row becomes a method returning select(...).
const Query kQueries[] = {
    {"single_column_constraints", "kind", "ConstraintKind", "SINGLE_COLUMN"},
    {"two_column_constraints", "kind", "ConstraintKind", "TWO_COLUMN"},
    {"get_label_mix_rules", "name", "ConstraintName", "LABEL_MIX_RULE"},
    {"get_value_span_rules", "name", "ConstraintName", "VALUE_SPAN_RULE"},
    {"get_pair_mix_rules", "name", "ConstraintName", "CAT_CAT_DISTRIBUTION_CONSTRAINT"},
    {"get_group_span_rules", "name", "ConstraintName", "CAT_NUM_RANGE_CONSTRAINT"},
};

// Name dispatch of get_constraints_for_name, in the order it is tested.
const std::pair<const char*, const char*> kDispatch[] = {
    {"LABEL_MIX_RULE", "get_label_mix_rules"},
    {"VALUE_SPAN_RULE", "get_value_span_rules"},
    {"CAT_NUM_RANGE_CONSTRAINT", "get_group_span_rules"},
    {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "get_pair_mix_rules"},
};

// Kinds the reader rebuilds, in the order they are tested.
const std::pair<const char*, const char*> kKinds[] = {
    {"VALUE_SPAN_RULE", "NumericRangeConstraint"},
    {"LABEL_MIX_RULE", "CategoricalDistributionConstraint"},
    {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "CatCatDistributionConstraint"},
    {"CAT_NUM_RANGE_CONSTRAINT", "CategoricalNumericRangeConstraint"},
};

}  // namespace

// The constraint classes are imported by name so from_json can rebuild each record kind.
PYBIND11_MODULE(entity, m) {
    kit::Module M(m);
    M.import("uuid");
    M.import_from("collections", {"OrderedDict"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule", {"CatCatDistributionConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.label_mix_rule", {"CategoricalDistributionConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.group_span_rule", {"CategoricalNumericRangeConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.column", {"DataColumn"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.value_span_rule", {"NumericRangeConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ColumnType", "ConstraintKind", "ConstraintName"});

    kit::Class c(M, "DataConstraintSet", {},
                 "This holds all statistical data constraints of a structured dataset. "
                 "The constraints are instances of DataConstraint. "
                 "It also holds information of all the columns in the dataset.");

    // Columns are keyed by name and constraints by id in insertion order. Re-adding a key replaces
    // its value but keeps its position.
    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        self.attr("id") = M.g("uuid").attr("uuid4")();
        // This ends in "batch", which from_json requires of any document it reads.
        self.attr("version") = "0.02_batch";
        self.attr("columns") = M.g("OrderedDict")();
        self.attr("constraints") = M.g("OrderedDict")();
        self.attr("summary_stats") = py::none();
        self.attr("user_inputs") = py::dict();
    });

    c.method("add_ctr", "self, ct", [](py::object self, py::object ct) {
        // Constraints not marked as learned are dropped without notice. This also applies to those
        // rebuilt by from_json.
        if (kit::truthy(ct.attr("constraint_learned"))) {
            py::object id = ct.attr("id");
            self.attr("constraints")[id] = ct;
        }
    });

    c.method("del_ctr", "self, id", [](py::object self, py::object id) {
        // A missing id raises KeyError from the mapping.
        if (PyObject_DelItem(self.attr("constraints").ptr(), id.ptr()) < 0) throw py::error_already_set();
    });

    c.method("add_cl", "self, cl", [](py::object self, py::object cl) {
        py::object name = cl.attr("name");
        // A second column with the same name replaces the first.
        self.attr("columns")[name] = cl;
    });

    c.method("del_cl", "self, name", [](py::object self, py::object name) {
        if (PyObject_DelItem(self.attr("columns").ptr(), name.ptr()) < 0) throw py::error_already_set();
    });

    for (const Query& q : kQueries) {
        // q is captured by value, and the enum member is looked up on every call.
        c.method(q.operation, "self", [q](const kit::Ctx& M, py::object self) {
            return select(self, q.attr, M.g(q.enumeration).attr(q.member));
        });
    }

    c.method("get_constraints_for_column", "self, column",
             [](py::object self, py::object column) { return for_column(self, column); });

    c.method("get_constraints_for_name", "self, name", [](const kit::Ctx& M, py::object self, py::object name) -> py::object {
        py::object names = M.g("ConstraintName");
        for (const auto& [member, query] : kDispatch)
            if (equal(name, names.attr(member))) return self.attr(query)();
        return py::none();
    });

    c.method("to_json", "self", [](py::object self) {
        py::dict doc;
        // str() turns the uuid object into its text form. from_json stores it back as that text.
        doc["id"] = py::str(self.attr("id"));
        doc["version"] = self.attr("version");
        py::list columns;
        for (auto cl : self.attr("columns").attr("values")()) columns.append(cl.attr("to_json")());
        doc["columns"] = columns;
        py::list constraints;
        for (auto ct : self.attr("constraints").attr("values")()) {
            py::object entry = ct.attr("to_json")();
            // Constraints whose to_json returns None are left out of the document.
            if (!entry.is_none()) constraints.append(entry);
        }
        doc["constraints"] = constraints;
        doc["user_inputs"] = self.attr("user_inputs");
        return doc;
    });

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        py::object get = json_obj.attr("get");
        // A missing version defaults to "", which fails the check.
        py::object ends = get("version", "").attr("endswith")("batch");
        if (!kit::truthy(ends))
            kit::raise(PyExc_Exception,
                       kit::fmt("This version of constraints json - {} - is not supported.", get("version")));
        self.attr("id") = get("id");
        self.attr("version") = get("version");
        self.attr("user_inputs") = get("user_inputs", py::dict());

        py::object add_cl = self.attr("add_cl");
        for (auto entry : get("columns", py::list())) {
            py::object entry_get = entry.attr("get");
            // The enum call rejects an unknown dtype value with ValueError before any column is
            // built.
            py::object dtype = M.g("ColumnType")(entry_get("dtype"));
            py::object cl = M.g("DataColumn")(entry_get("name"), dtype);
            // from_json may raise before add_cl, leaving the columns added so far in place.
            cl.attr("from_json")(entry);
            add_cl(cl);
        }

        py::object add_ctr = self.attr("add_ctr");
        for (auto entry : get("constraints", py::list())) {
            // An unknown name raises when converted. Known names without a row in kKinds are
            // skipped.
            py::object name = M.g("ConstraintName")(entry.attr("get")("name"));
            py::object names = M.g("ConstraintName");
            for (const auto& [member, kind] : kKinds) {
                if (!name.is(names.attr(member))) continue;
                py::object ct = M.g(kind)();
                ct.attr("from_json")(entry);
                // Kept only if the rebuilt constraint reports constraint_learned as true.
                add_ctr(ct);
                break;
            }
        }
    });

    c.finish();
}
