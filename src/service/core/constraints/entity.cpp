// Service-core constraint set: the distribution constraints learnt from one
// training frame, with their JSON document.
#include "kit.hpp"

#include <unordered_set>

namespace py = pybind11;

namespace {

// Keys and scalars of these types are kept as they are, bool passing as an int subclass; anything
// else is turned into its str by the copy below.
bool is_json_key(const py::handle& k) {
    return k.is_none() || PyUnicode_Check(k.ptr()) || PyLong_Check(k.ptr()) || PyFloat_Check(k.ptr());
}

// A JSON-ready copy: NumPy scalars become Python numbers, tuples lists, and
// keys and values the encoder cannot write (dates, decimals...) become text.
// As the JSON encoder does, a container that holds itself is refused and
// nesting deeper than the interpreter's recursion limit raises RecursionError.
class Plain {
public:
    explicit Plain(py::handle np_generic) : np_generic_(np_generic) {}

    py::object operator()(const py::handle& v) {
        if (PyDict_Check(v.ptr())) {
            Open open(*this, v.ptr());
            py::dict out;
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                // held: a key's or value's own code may change the dictionary
                py::object key = py::reinterpret_borrow<py::object>(item.first);
                py::object value = py::reinterpret_borrow<py::object>(item.second);
                // A NumPy scalar key is unwrapped with item() first, so np.int64(3) becomes the
                // key 3; only a key still unwritable after that is replaced by the text of the
                // original key, and keys that end up equal collapse, the later value winning.
                py::object plain_key = py::isinstance(key, np_generic_) ? key.attr("item")() : key;
                if (!is_json_key(plain_key)) plain_key = py::str(key);
                out[plain_key] = (*this)(value);
            }
            return out;
        }
        // Tuples and lists both come out as new lists, each element copied recursively.
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            Open open(*this, v.ptr());
            py::list out;
            for (auto item : v) out.append((*this)(item));
            return out;
        }
        py::object value = py::reinterpret_borrow<py::object>(v);
        // Scalars follow the same order as keys: unwrap a NumPy scalar, then fall back to str for
        // anything not None, str, int or float.
        if (py::isinstance(value, np_generic_)) value = value.attr("item")();
        if (!is_json_key(value)) return py::str(value);
        return value;
    }

private:
    // A container being copied, for as long as it is.
    class Open {
    public:
        Open(Plain& p, PyObject* o) : p_(p), o_(o) {
            // Identity is tracked only along the path being copied: the destructor removes the
            // container again, so one list appearing twice side by side is copied twice without
            // error.
            if (!p_.open_.insert(o_).second) kit::raise(PyExc_ValueError, std::string("Circular reference detected"));
            // The destructor does not run when the constructor throws, so the entry just inserted
            // is removed here before the RecursionError propagates.
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
                p_.open_.erase(o_);
                throw py::error_already_set();
            }
        }
        ~Open() {
            Py_LeaveRecursiveCall();
            p_.open_.erase(o_);
        }
        // A copy would leave the recursion counter and erase the entry twice.
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        Plain& p_;
        PyObject* o_;
    };

    py::handle np_generic_;
    std::unordered_set<PyObject*> open_;
};

// The private attribute `__ids` of DataConstraintSet, under Python's name mangling.
const char* const IDS = "_DataConstraintSet__ids";

// The ids of the set's constraints, kept beside them as (list, set of ids);
// rebuilt when the list was replaced or changed length behind the set's back.
py::set known_ids(const py::object& self) {
    py::object constraints = self.attr("constraints");
    py::object kept = py::getattr(self, IDS, py::none());
    // The kept set is reused only if it was built for this very list object and still holds as
    // many ids as the list has entries; appending to or reassigning `constraints` directly forces
    // a rebuild.
    if (PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kept);
        if (pair[0].ptr() == constraints.ptr() && PySet_CheckExact(pair[1].ptr()) &&
            kit::len(pair[1]) == kit::len(constraints))
            return py::reinterpret_borrow<py::set>(pair[1]);
    }
    py::set ids;
    for (auto constraint : constraints) {
        py::object id = py::getattr(constraint, "id", py::none());
        // Entries without a text id contribute nothing, so they are never reported as duplicates.
        if (PyUnicode_Check(id.ptr())) ids.add(id);
    }
    py::setattr(self, IDS, py::make_tuple(constraints, ids));
    return ids;
}

// A constraint's id keys its column of the result frame and its violation
// record: text, not the record-id column's name, and not yet in the set.
void check_new_id(const py::set& ids, const py::object& id) {
    if (!PyUnicode_Check(id.ptr())) kit::raise(PyExc_ValueError, kit::fmt("Constraint id must be text, got {!r}", id));
    // key_match::mark selects result rows by result_df["scoring_id"] and writes into the column
    // named by the id, so this id would overwrite the record ids.
    if (PyUnicode_CompareWithASCIIString(id.ptr(), "scoring_id") == 0)
        kit::raise(PyExc_ValueError,
                   kit::fmt("Constraint id {!r} is reserved: the result frame holds the record ids under it", id));
    if (ids.contains(id)) kit::raise(PyExc_ValueError, kit::fmt("Duplicate constraint id {!r}", id));
}

[[noreturn]] void malformed(const py::object& id, const py::object& what) {
    kit::raise(PyExc_ValueError, kit::fmt("Constraint {!r}: {}", id, what));
}

py::str type_name(const py::handle& o) { return py::str(Py_TYPE(o.ptr())->tp_name); }

// What every kind reads from an entry, checked before the kind reads it.
void check_entry(const py::object& entry) {
    // Read through get, so a missing key yields None and fails the type checks below with a named
    // message rather than a KeyError.
    py::object get = entry.attr("get");
    py::object id = get("id");
    py::object content = get("content");
    if (!PyDict_Check(content.ptr()))
        malformed(id, kit::fmt("\"content\" must be a dictionary, not {}", type_name(content)));
    py::object columns = get("columns");
    if (!PyList_Check(columns.ptr()) || kit::len(columns) == 0)
        malformed(id, py::str("\"columns\" must be a non-empty list"));
    py::object kind = get("kind");
    // Only the two known kinds fix a column count: kind "two_column" with columns ["a"] fails with
    // "names 2 columns, got 1", while any other kind skips the count check.
    Py_ssize_t expected = kind.equal(py::str("single_column")) ? 1 : kind.equal(py::str("two_column")) ? 2 : 0;
    if (expected && kit::len(columns) != expected)
        malformed(id, kit::fmt("a {} constraint names {} columns, got {}", kind, expected, kit::len(columns)));
    py::object rare = py::reinterpret_borrow<py::dict>(content).attr("get")("rare_combinations");
    // Only a list of combinations is inspected and non-dictionary members are skipped; in each
    // dictionary a missing "target_values" reads as None and is refused.
    if (PyList_Check(rare.ptr()))
        for (auto combination : rare) {
            if (!PyDict_Check(combination.ptr())) continue;
            py::object targets = py::reinterpret_borrow<py::dict>(combination).attr("get")("target_values");
            if (!PyList_Check(targets.ptr()))
                malformed(id, kit::fmt("\"target_values\" must be a list, not {}", type_name(targets)));
        }
}

}  // namespace

PYBIND11_MODULE(entity, m) {
    kit::Module M(m);
    M.import("numpy", "np");
    M.import_from("service.core.constraints.value_spread_rule", {"NumericDistributionConstraint"});
    M.import_from("service.core.constraints.group_spread_rule", {"CategoricalNumericDistributionConstraint"});
    M.import_from("service.core.constraints.pair_mix_rule", {"CatCatDistributionConstraint"});

    kit::Class c(M, "DataConstraintSet", {},
                 "The service-core distribution constraints learnt from one training frame. Its truth value says "
                 "whether it holds any constraint.");

    c.method("__init__", "self", [](py::object self) { self.attr("constraints") = py::list(); });

    c.method("add_constraint", "self, constraint", [](py::object self, py::object constraint) {
        py::set ids = known_ids(self);
        py::object id = constraint.attr("id");
        check_new_id(ids, id);
        self.attr("constraints").attr("append")(constraint);
        // The returned set is the one cached beside the list, so adding here keeps its size equal
        // to the list's and the cache valid; the id is checked before appending, so a rejected
        // constraint leaves the list unchanged.
        ids.add(id);
    });

    // Also serves as the truth value: an empty set is false.
    c.method("__len__", "self", [](py::object self) { return py::int_(kit::len(self.attr("constraints"))); });

    c.method("__iter__", "self", [](py::object self) { return kit::iter(self.attr("constraints")); });

    c.method("to_json", "self", [](const kit::Ctx& M, py::object self) {
        py::object generic = M.g("np").attr("generic");
        py::list entries;
        // A fresh Plain per constraint, so its open-container set starts empty each time.
        for (auto constraint : self.attr("constraints")) entries.append(Plain(generic)(constraint.attr("to_json")()));
        py::dict doc;
        doc["constraints"] = entries;
        return doc;
    });

    // Only three of the names in ConstraintName are loadable; any other name raises before its
    // entry is checked or a constraint is built.
    c.class_method("from_json", "cls, json_obj: dict", [](const kit::Ctx& M, py::object cls, py::object json_obj) {
        py::dict kinds;
        kinds["value_spread_rule"] = M.g("NumericDistributionConstraint");
        kinds["group_spread_rule"] = M.g("CategoricalNumericDistributionConstraint");
        kinds["pair_mix_rule"] = M.g("CatCatDistributionConstraint");
        // cls() rather than a fixed class, so a subclass loads into its own type.
        py::object result = cls();
        for (auto entry : json_obj["constraints"]) {
            py::object name = entry["name"];
            if (!kit::contains(kinds, name)) kit::raise(PyExc_ValueError, kit::fmt("Unknown constraint name {!r}", name));
            check_entry(py::reinterpret_borrow<py::object>(entry));
            py::object constraint = kinds[name]();
            constraint.attr("from_json")(entry);
            // Going through add_constraint applies the id rules, so a document with a repeated id
            // or the id "scoring_id" raises after the earlier entries were already added to the
            // result.
            result.attr("add_constraint")(constraint);
        }
        return result;
    });

    c.finish();
}
