// LIME explanations of tabular rows from perturbations the caller scored
// beforehand, and the conversion of LIME's output into explanation records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "kit.hpp"

namespace py = pybind11;
using kit::contains;
using kit::steal;

namespace {

// Python's mangled prefix for LimeTabularExplainer's double-underscore methods: private_op(self,
// "predict_proba") reads self._LimeTabularExplainer__predict_proba, so an override on a subclass
// or on the instance is the one called.
constexpr const char* kOwner = "_LimeTabularExplainer__";
// The code of every per-row error record; kErrorMessage's {0} receives the text of the exception
// that failed the row.
constexpr const char* kErrorCode = "QZTES1001E";
constexpr const char* kErrorMessage = "There was an error while computing the explanation. {0}";
constexpr const char* kNoLabelMessage = "Could not find explanation for the label {0}";
constexpr const char* kAllZeroMessage =
    "Local explanation could not be generated. An attempt to learn the model behavior around the transaction did "
    "not provide any meaningful insights.";
// {0} is the missing key and {1} one of the kRegressionNeeds or kClassificationNeeds phrases.
constexpr const char* kNoEntryMessage = "The scoring response has no '{0}': {1}";
constexpr const char* kRegressionNeeds =
    "a regression needs one prediction per perturbation, in the order LIME draws them.";
constexpr const char* kClassificationNeeds =
    "a classification needs one list of class probabilities per perturbation, in the order LIME draws them.";
constexpr const char* kTupleMessage =
    "The scoring response's '{0}' is a tuple, which cannot take the explained row's values: upload a list or a "
    "NumPy array.";
constexpr const char* kNoneEntry = "The scoring response's {0} entry {1} is None";
// {0} is the key, {1} the entry's position and {2} the offending value, shown with repr.
constexpr const char* kNotNumber = "The scoring response's {0} entry {1} holds {2!r}, which is not a number";
constexpr const char* kNotFinite = "The scoring response's {0} entry {1} holds {2!r}, which is not a finite number";
constexpr const char* kWidthMessage = "The scoring response's probabilities have {0} entries per perturbation but {1}";
constexpr const char* kEntryWidthMessage = "The scoring response's probabilities entry {0} has {1} entries but {2}";
constexpr const char* kModelClasses = "the model has {0} classes";
constexpr const char* kRowWidth = "the row's own probabilities have {0}";
constexpr const char* kRowWidthMessage = "The row's probabilities have {0} entries where the model has {1} classes";
constexpr const char* kProbabilityForm =
    "The scoring response's probabilities must be one list of class probabilities per perturbation";
constexpr const char* kPredictionForm = "The scoring response's predictions must be one number per perturbation";
// {0} is the number of entries held, {1} the key and {2} config.perturbations_count.
constexpr const char* kCountMessage =
    "The scoring response holds {0} {1} but {2} perturbations were configured: it needs one entry per "
    "perturbation, in the order LIME draws them.";

py::object private_op(const py::handle& self, const char* name) {
    return self.attr((std::string(kOwner) + name).c_str());
}

// `a op b` tested as the interpreter tests it.
bool holds(const py::handle& a, const py::handle& b, int op) { return kit::truthy(kit::compare(a, b, op)); }

// True when `self.<name>` is still the class's own operation `qualname`,
// bound to `self`.
bool uses_own(const kit::Ctx& M, const py::handle& self, const std::string& name, const char* qualname) {
    // Reading the attribute binds it; a function set on the instance is not a bound method and one
    // bound to another object fails the self test, and the function must also be this module's own
    // under that qualname.
    py::object bound = self.attr(name.c_str());
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           kit::is_ours(bound, M.name.c_str(), qualname);
}

bool is_member(const kit::Module& M, const py::handle& value, const char* enumeration, const char* member) {
    // Enumeration members are compared by identity; the enumeration is looked up in the module
    // globals at call time.
    return value.is(M.g(enumeration).attr(member));
}

// Runs `body`. An exception of the Exception family is caught and returned (a
// C++ exception counts as the Python exception it would become); interruption
// and interpreter exit pass on.
template <typename F>
std::optional<py::error_already_set> guarded(F&& body) {
    try {
        body();
        return std::nullopt;
    } KIT_CATCH_THREAD_EXIT catch (...) {
        py::error_already_set e = kit::as_python_error(std::current_exception());
        // KeyboardInterrupt, SystemExit and GeneratorExit derive from BaseException only and are
        // re-raised; anything derived from Exception, MemoryError included, is handed back.
        if (!e.matches(PyExc_Exception)) throw e;
        return e;
    }
}

// ------------------------------------------------------ prediction function scans

// First position of the largest element of a probability entry and whether
// that largest value occurs once, as max(), list.index() and list.count()
// give them. Only plain lists of Python ints, floats and NumPy float64s
// without NaN are scanned here (their comparisons have no side effects);
// false otherwise.
struct EntryMax {
    Py_ssize_t first = 0;
    bool unique = false;
};

// A Python float or a NumPy float64 (a float subclass whose comparisons are
// those of the doubles). A class made in Python may take NumPy's name, and
// its comparisons may run code, so only a static type counts.
bool is_real(PyObject* o) {
    if (PyFloat_CheckExact(o)) return true;
    return PyFloat_Check(o) && !PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE) &&
           std::strcmp(Py_TYPE(o)->tp_name, "numpy.float64") == 0;
}

bool plain_number(PyObject* o) {
    // NaN is refused: with it the running maximum and the equality count below would not agree
    // with max(), index() and count().
    if (is_real(o)) return !std::isnan(PyFloat_AS_DOUBLE(o));
    // Only exact ints: a bool, or any other int subclass, sends the entry to the Python path.
    return PyLong_CheckExact(o);
}

bool greater(PyObject* a, PyObject* b) {
    // Two reals compare as doubles; an int against a float, or two ints, goes through Python's
    // comparison, which is exact for large ints.
    if (is_real(a) && is_real(b)) return PyFloat_AS_DOUBLE(a) > PyFloat_AS_DOUBLE(b);
    return holds(a, b, Py_GT);
}

bool equal(PyObject* a, PyObject* b) {
    if (is_real(a) && is_real(b)) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b);
    return holds(a, b, Py_EQ);
}

bool scan_entry(PyObject* entry, EntryMax& out) {
    // A tuple, an array or a list subclass is left to the Python path.
    if (!PyList_CheckExact(entry)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(entry);
    // Every element is checked before anything is compared, so a false return leaves `out`
    // untouched.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain_number(PyList_GET_ITEM(entry, i))) return false;
    out = EntryMax{};
    // An empty list gives position 0, not unique; scan_probabilities handles that case itself.
    if (n == 0) return true;
    Py_ssize_t best = 0;
    // The strict comparison keeps the first of equal maxima: [0.2, 0.5, 0.5] gives best 1 and a
    // count of 2, so the entry is not unique and gets no label-map entry.
    for (Py_ssize_t i = 1; i < n; ++i)
        if (greater(PyList_GET_ITEM(entry, i), PyList_GET_ITEM(entry, best))) best = i;
    // Without NaN the running maximum only grows, so no element before `best`
    // equals it: `best` is also list.index's answer.
    Py_ssize_t count = 0;
    PyObject* m = PyList_GET_ITEM(entry, best);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (equal(PyList_GET_ITEM(entry, i), m)) ++count;
    out.first = best;
    out.unique = count == 1;
    return true;
}

// The label-map entries of one call, in position order, and the derived
// predictions when the caller uploaded none.
struct ProbaScan {
    // Each pair is (label-map key, position of the unique maximum); `derived` holds, per non-empty
    // entry, the position of its first maximum.
    std::vector<std::pair<py::object, Py_ssize_t>> entries;
    py::list derived;
};

// One pass over the probability entries (and the uploaded predictions, when
// `predictions` is given). Returns false, having changed nothing, when the
// data is not plain enough for the native scan.
bool scan_probabilities(const py::handle& probabilities, const py::handle& predictions, bool derive, ProbaScan& out) {
    // Only an exact list of probabilities is scanned natively; anything else is left to the Python
    // path.
    if (!PyList_CheckExact(probabilities.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(probabilities.ptr());
    if (!derive && !PyList_CheckExact(predictions.ptr())) return false;
    // Uploaded predictions map labels only when there is one per probability entry, as
    // __set_label_map requires; otherwise the scan succeeds with nothing to apply. Deriving always
    // maps.
    const bool label_map = derive || PyList_GET_SIZE(predictions.ptr()) == n;
    ProbaScan scan;
    if (!label_map) {
        out = std::move(scan);
        return true;
    }
    bool empty_entry = false;
    // Sizes are read anew at every step, and entries held, so that nothing
    // can pull a list from under the scan.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(probabilities.ptr()); ++i) {
        // A predictions list that shrank during the scan gives up rather than read past its end.
        if (!derive && i >= PyList_GET_SIZE(predictions.ptr())) return false;
        py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(probabilities.ptr(), i));
        py::object prediction =
            derive ? py::object() : py::reinterpret_borrow<py::object>(PyList_GET_ITEM(predictions.ptr(), i));
        EntryMax em;
        // Returning here discards the partial scan: `out` keeps what it had.
        if (!scan_entry(entry.ptr(), em)) return false;
        if (PyList_GET_SIZE(entry.ptr()) == 0) {
            empty_entry = true;  // skipped by the label map; fails a derivation
            continue;
        }
        // The first maximum is derived even when tied, matching entry.index(max(entry)): [0.5,
        // 0.5] derives 0.
        if (derive) scan.derived.append(py::int_(em.first));
        if (em.unique) {
            // When deriving, the key is the derived position itself; otherwise it is the uploaded
            // prediction at the same position, so duplicate predictions overwrite one another when
            // applied.
            py::object key = derive ? py::object(py::int_(em.first)) : std::move(prediction);
            scan.entries.emplace_back(std::move(key), em.first);
        }
    }
    // An empty entry can give no derived prediction; the ValueError carries max()'s own message,
    // so the native and Python paths fail alike.
    if (derive && empty_entry) kit::raise(PyExc_ValueError, "max() arg is an empty sequence");
    out = std::move(scan);
    return true;
}

// numpy.asarray(probabilities) for a rectangular list of plain lists of
// Python ints and floats or NumPy float64s (float64 when any float is
// present, else int64, as NumPy infers); None for anything else, which NumPy
// then converts itself.
py::object plain_array(const py::handle& probabilities) {
    if (!PyList_CheckExact(probabilities.ptr())) return py::none();
    const Py_ssize_t n = PyList_GET_SIZE(probabilities.ptr());
    // An empty list, an empty first entry or ragged entries leave the conversion to NumPy.
    if (n == 0) return py::none();
    PyObject* head = PyList_GET_ITEM(probabilities.ptr(), 0);
    if (!PyList_CheckExact(head) || PyList_GET_SIZE(head) == 0) return py::none();
    const Py_ssize_t width = PyList_GET_SIZE(head);
    bool any_float = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GET_ITEM(probabilities.ptr(), i);
        if (!PyList_CheckExact(entry) || PyList_GET_SIZE(entry) != width) return py::none();
        for (Py_ssize_t j = 0; j < width; ++j) {
            PyObject* v = PyList_GET_ITEM(entry, j);
            // One float anywhere makes the whole array float64: [[1, 0.5], [0, 1]] gives float64
            // [[1.0, 0.5], [0.0, 1.0]], while [[1, 0], [0, 1]] gives int64.
            if (is_real(v)) {
                any_float = true;
            } else if (PyLong_CheckExact(v)) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
                if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
                // An int outside the 64-bit range leaves the choice of dtype to NumPy.
                if (overflow) return py::none();
            } else {
                return py::none();
            }
        }
    }
    // The shapes are checked again while filling, in case allocating the
    // array let other code touch the lists.
    auto fill = [&](auto* out, auto convert) {
        // The list and each entry must still have the sizes counted above; a false return drops
        // the array and NumPy converts instead.
        if (PyList_GET_SIZE(probabilities.ptr()) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* entry = PyList_GET_ITEM(probabilities.ptr(), i);
            if (!PyList_CheckExact(entry) || PyList_GET_SIZE(entry) != width) return false;
            for (Py_ssize_t j = 0; j < width; ++j) {
                PyObject* v = PyList_GET_ITEM(entry, j);
                if (!is_real(v) && !PyLong_CheckExact(v)) return false;
                *out++ = convert(v);
            }
        }
        // A failed conversion reports through the Python error state, which is raised right after
        // filling.
        return !PyErr_Occurred();
    };
    if (any_float) {
        py::array_t<double> a({n, width});
        bool ok = fill(a.mutable_data(), [](PyObject* v) {
            return is_real(v) ? PyFloat_AS_DOUBLE(v) : static_cast<double>(PyLong_AsLongLong(v));
        });
        if (PyErr_Occurred()) throw py::error_already_set();
        return ok ? py::object(std::move(a)) : py::none();
    }
    py::array_t<std::int64_t> a({n, width});
    bool ok = fill(a.mutable_data(), [](PyObject* v) { return static_cast<std::int64_t>(PyLong_AsLongLong(v)); });
    if (PyErr_Occurred()) throw py::error_already_set();
    return ok ? py::object(std::move(a)) : py::none();
}

void apply_label_map(const py::object& label_map, const ProbaScan& scan) {
    // Entries are applied in position order, so a key seen twice keeps the later position, as the
    // Python loop in __set_label_map does.
    for (const auto& [key, position] : scan.entries) label_map[key] = py::int_(position);
}

// numpy.unique(numpy.asarray(values)).tolist(), natively for plain ints,
// floats and texts; every other mix goes through NumPy.
py::list distinct(const kit::Module& M, const std::vector<py::object>& values) {
    // No values give an empty list without calling NumPy.
    if (values.empty()) return py::list();
    bool all_int = true, all_num = true, all_str = true;
    std::vector<long long> ints;
    // Ints go into both vectors, so a mix of ints and floats is sorted as doubles, as NumPy
    // promotes such a mix to float64.
    std::vector<double> reals;
    for (const py::object& v : values) {
        PyObject* o = v.ptr();
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            // An int beyond 64 bits leaves the whole mix to NumPy.
            if (overflow) all_int = all_num = false;
            ints.push_back(x);
            reals.push_back(static_cast<double>(x));
            all_str = false;
        } else if (PyFloat_CheckExact(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            // NaN and negative zero keep NumPy's own handling.
            if (std::isnan(d) || (d == 0 && std::signbit(d))) all_num = false;
            reals.push_back(d);
            all_int = all_str = false;
        } else if (PyUnicode_CheckExact(o)) {
            // PyUnicode_FindChar gives -1 when the text holds no NUL character and -2 on error.
            Py_ssize_t nul = PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1);
            if (nul == -2) throw py::error_already_set();
            if (nul != -1) all_str = false;  // NumPy drops trailing NULs
            all_int = all_num = false;
        } else {
            all_int = all_num = all_str = false;
        }
        // The scan stops as soon as no native path is left.
        if (!all_int && !all_num && !all_str) break;
    }
    py::list out;
    // [3, 1, 3] gives [1, 3], as Python ints.
    if (all_int) {
        std::sort(ints.begin(), ints.end());
        ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
        for (long long x : ints) out.append(py::int_(x));
    } else if (all_num) {
        std::sort(reals.begin(), reals.end());
        reals.erase(std::unique(reals.begin(), reals.end()), reals.end());
        for (double d : reals) out.append(py::float_(d));
    } else if (all_str) {
        std::vector<py::object> texts(values);
        bool failed = false;
        // The comparison cannot throw through std::stable_sort, so a failure is recorded and
        // raised once the sort is over.
        auto less = [&](const py::object& a, const py::object& b) {
            int c = PyUnicode_Compare(a.ptr(), b.ptr());
            if (c == -1 && PyErr_Occurred()) failed = true;
            return c < 0;
        };
        std::stable_sort(texts.begin(), texts.end(), less);
        if (failed) throw py::error_already_set();
        // Neighbouring equal texts are dropped after sorting, leaving one of each.
        for (size_t i = 0; i < texts.size(); ++i)
            if (i == 0 || PyUnicode_Compare(texts[i - 1].ptr(), texts[i].ptr()) != 0) out.append(texts[i]);
    } else {
        // Any other mix, such as texts with numbers or bools, is converted and deduplicated by
        // NumPy itself.
        py::list as_list;
        for (const py::object& v : values) as_list.append(v);
        py::object np = M.g("np");
        return np.attr("unique")(np.attr("asarray")(as_list)).attr("tolist")();
    }
    return out;
}

// ------------------------------------------------------------ uploaded scores

bool is_array(const py::handle& v, bool one_dimensional) {
    // A 0-d array is a scalar and does not count here.
    if (!py::isinstance<py::array>(v)) return false;
    const py::ssize_t ndim = py::reinterpret_borrow<py::array>(v).ndim();
    return one_dimensional ? ndim == 1 : ndim > 0;
}

// ndarray.tolist(), whatever a subclass makes of its own tolist.
py::object array_list(const kit::Module& M, const py::handle& array) {
    // Calling the unbound ndarray.tolist gives Python scalars and nested lists.
    return M.g("np").attr("ndarray").attr("tolist")(array);
}

// A row's class probabilities in the form of an uploaded entry: a tuple or a
// one-dimensional NumPy array gives the list of its numbers.
py::object row_probabilities(const kit::Module& M, const py::object& probabilities) {
    // Each conversion makes a new list; any other value, a list included, comes back as the same
    // object.
    if (PyTuple_Check(probabilities.ptr())) return steal(PySequence_List(probabilities.ptr()));
    if (is_array(probabilities, true)) return array_list(M, probabilities);
    return probabilities;
}

// The upload a call works on: the caller's dictionary itself or, when it holds
// NumPy arrays or pandas objects under "predictions" or "probabilities", a
// copy with those taken as lists (a pandas object by position, as the array
// of its values). Predictions of more than one dimension (a regressor's
// (n, 1) output) stay an array, a private copy, which LIME reads as before.
// The caller's lists are shared, its arrays and pandas objects left unchanged.
py::object call_upload(const kit::Module& M, const py::object& response) {
    // A non-dictionary upload is used as it is; its get() then serves the prediction function's
    // lookups.
    if (!PyDict_Check(response.ptr())) return response;
    py::object work;
    for (const char* key : {"predictions", "probabilities"}) {
        py::object entry = response.attr("get")(key);
        if (py::object values = kit::plain_values(entry)) entry = values;
        if (!is_array(entry, false)) continue;
        // The caller's dictionary is copied once, at the first entry that needs converting; the
        // copy is shallow, so entries not converted stay shared.
        if (!work) work = steal(PyDict_Copy(response.ptr()));
        // Probabilities always become lists; predictions become lists when one-dimensional, and a
        // multi-dimensional array becomes a new array, so writing its row 0 changes only the copy.
        const bool as_list = std::strcmp(key, "probabilities") == 0 || is_array(entry, true);
        work[key] = as_list ? array_list(M, entry) : M.g("np").attr("array")(entry);
    }
    // With nothing to convert the caller's own dictionary is used, so position 0 of its lists is
    // overwritten in place.
    return work ? work : response;
}

// entry[0] = value, refusing a missing or a tuple entry with the reason.
void put_first(const py::object& entry, const char* key, const char* needs, const py::object& value) {
    // A missing entry arrives as None from get(); the TypeError names the key and what the problem
    // type needs.
    if (kit::is_none(entry)) kit::raise(PyExc_TypeError, kit::fmt(kNoEntryMessage, key, needs));
    if (PyTuple_Check(entry.ptr())) kit::raise(PyExc_TypeError, kit::fmt(kTupleMessage, key));
    // Item assignment changes the uploaded list or array in place; every call of the prediction
    // function rewrites position 0.
    entry[py::int_(0)] = value;
}

// A regressor's prediction in the form of the uploaded ones: a one-element
// list when they are (a column of predictions as JSON holds it), so that the
// list stays one column; the number itself otherwise.
py::object upload_form(const py::object& predictions, const py::object& value) {
    if (!PyList_Check(predictions.ptr())) return value;
    const Py_ssize_t n = PyList_GET_SIZE(predictions.ptr());
    if (n == 0) return value;
    // Position 1 sets the form because position 0 is rewritten on every call: with predictions
    // [[9.0], [2.5], [3.1]] and a prediction of 4.0 the result is [4.0].
    PyObject* sample = PyList_GET_ITEM(predictions.ptr(), n > 1 ? 1 : 0);  // position 0 is the row's own
    if (!PyList_Check(sample) || PyList_GET_SIZE(sample) != 1) return value;
    py::list column;
    column.append(value);
    return std::move(column);
}

// What an uploaded score is: a Python or NumPy integer or finite
// floating-point number, an infinite one, or anything else (NaN included).
enum class Score { Finite, Infinite, NotNumber };

Score score_kind(const kit::Module& M, const py::handle& v) {
    double d;
    // PyFloat_Check admits float subclasses, NumPy's float64 among them.
    if (PyFloat_Check(v.ptr())) {
        d = PyFloat_AS_DOUBLE(v.ptr());
    } else {
        // Python ints, bool among them, and NumPy integers always count as finite.
        if (PyLong_Check(v.ptr())) return Score::Finite;
        py::object np = M.g("np");
        if (py::isinstance(v, np.attr("integer"))) return Score::Finite;
        if (!py::isinstance(v, np.attr("floating"))) return Score::NotNumber;
        // Other NumPy floats, such as float32, are read through their float conversion.
        d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    if (std::isnan(d)) return Score::NotNumber;
    return std::isinf(d) ? Score::Infinite : Score::Finite;
}

// The fault of a score that is no finite number, naming the entry.
std::optional<py::str> score_fault(const kit::Module& M, const char* key, size_t entry, const py::handle& v) {
    switch (score_kind(M, v)) {
        case Score::Finite: return std::nullopt;
        // An entry holding inf is reported as not finite, one holding NaN or text as not a number.
        case Score::Infinite: return kit::fmt(kNotFinite, key, entry, v);
        default: return kit::fmt(kNotNumber, key, entry, v);
    }
}

// The items of a list, a tuple or a one-dimensional array; nothing for
// anything else.
std::optional<py::list> items_of(const kit::Module& M, const py::handle& v) {
    // A list or tuple is copied, so reading the copy is not affected by changes to the original.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return py::list(steal(PySequence_List(v.ptr())));
    if (is_array(v, true)) return py::list(array_list(M, v));
    return std::nullopt;
}

// len(obj), or -1 for an object without a length (TypeError); other errors
// pass on.
Py_ssize_t length_or_none(const py::object& obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) {
        // Only the "no length" TypeError is swallowed; any other failure of __len__ is raised.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return n;
}

// How many classes the model has, as the configuration tells: two for a
// binary problem, else as many as the training statistics' class labels
// (two or more); -1 when it does not tell.
Py_ssize_t model_classes(const kit::Module& M, const py::object& config) {
    // A binary problem has two classes whatever the statistics say.
    if (is_member(M, config.attr("problem_type"), "ProblemType", "BINARY")) return 2;
    py::object stats = kit::attr_or_none(config, "training_stats");
    // When the statistics or their class_labels give no length the count is unknown (-1), and a
    // count under two is treated the same.
    const Py_ssize_t n = length_or_none(kit::attr_or_none(stats, "class_labels"));
    return n >= 2 ? n : -1;
}

// What is wrong with the scores of the perturbations (positions 1 on; 0 is
// the row's own): the first entry that is not a list of `width` numbers,
// `width` being the model's classes or, when their count is unknown, the
// row's own probabilities (`reference` says which). An entry given as a NumPy
// array is not one: the scoring cannot read it.
std::optional<py::str> probabilities_fault(const kit::Module& M, const py::list& entries, Py_ssize_t expected,
                                           const py::str& reference) {
    const char* key = "probabilities";
    // Position 0 is skipped because it holds the row's own values, written by the prediction
    // function.
    for (size_t i = 1; i < entries.size(); ++i) {
        py::object entry = entries[i];
        if (kit::is_none(entry)) return kit::fmt(kNoneEntry, key, i);
        // An array entry is refused outright as the wrong form; other entries are read as lists of
        // their items.
        std::optional<py::list> items = is_array(entry, false) ? std::nullopt : items_of(M, entry);
        if (!items) return py::str(kProbabilityForm);
        const auto width = static_cast<Py_ssize_t>(items->size());
        if (expected >= 0 && width != expected) {
            // When every entry from position 1 has the same wrong width the message speaks of the
            // whole upload: with three classes expected and every entry of two, "have 2 entries
            // per perturbation but the model has 3 classes"; otherwise the first wrong entry is
            // named.
            bool uniform = true;
            for (size_t j = 1; j < entries.size() && uniform; ++j) {
                std::optional<py::list> other = items_of(M, entries[j]);
                uniform = other && static_cast<Py_ssize_t>(other->size()) == width;
            }
            if (uniform) return kit::fmt(kWidthMessage, width, reference);
            return kit::fmt(kEntryWidthMessage, i, width, reference);
        }
        // Each item is then checked to be a finite number; the first failure is reported.
        for (py::handle x : *items)
            if (auto fault = score_fault(M, key, i, x)) return fault;
    }
    return std::nullopt;
}

// The same for a regressor's predictions: one number per perturbation, or
// one one-element list each (the form of position 1).
std::optional<py::str> predictions_fault(const kit::Module& M, const py::list& entries) {
    const char* key = "predictions";
    // Position 1 sets the expected form: when it is a one-element list every entry must be one,
    // else every entry must be a bare number.
    bool column = false;
    if (entries.size() > 1) {
        py::object sample = entries[1];
        column = PyList_Check(sample.ptr()) && PyList_GET_SIZE(sample.ptr()) == 1;
    }
    for (size_t i = 1; i < entries.size(); ++i) {
        py::object entry = entries[i];
        if (kit::is_none(entry)) return kit::fmt(kNoneEntry, key, i);
        std::optional<py::list> items = items_of(M, entry);
        // items_of also accepts tuples and arrays, so a one-element tuple counts as the column
        // form and a bare number breaks it.
        if (column != static_cast<bool>(items) || (items && items->size() != 1)) return py::str(kPredictionForm);
        py::object x = items ? py::object((*items)[0]) : entry;
        if (auto fault = score_fault(M, key, i, x)) return fault;
    }
    return std::nullopt;
}

// Why the call's upload cannot serve a LIME run: the entry the problem type
// needs holds another number of scores than the configured perturbations,
// the row's own probabilities are not one per class of the model, or a score
// is not in the form of the row's own; nothing otherwise. Asked only once a
// run has failed.
std::optional<py::str> upload_fault(const kit::Module& M, const py::object& self, bool classification) {
    py::object response = kit::attr_or_none(self, "scoring_response");
    // Without a dictionary upload no fault is found and the original error is raised.
    if (!PyDict_Check(response.ptr())) return std::nullopt;
    const char* key = classification ? "probabilities" : "predictions";
    py::object entry = response.attr("get")(key);
    py::int_ held;
    // The count is the list's length or an array's first dimension; any other form gives no fault.
    if (PyList_Check(entry.ptr()))
        held = py::int_(PyList_GET_SIZE(entry.ptr()));
    else if (is_array(entry, false))
        held = py::int_(py::reinterpret_borrow<py::array>(entry).shape(0));
    else
        return std::nullopt;
    py::object configured = self.attr("config").attr("perturbations_count");
    // The comparison is Python's, so a count configured as 100.0 equals 100 entries.
    if (!holds(held, configured, Py_EQ)) return kit::fmt(kCountMessage, held, key, configured);
    // A copy of the entries: reading them may run code of their own.
    py::list entries = PyList_Check(entry.ptr()) ? py::list(steal(PySequence_List(entry.ptr())))
                                                 : py::list(array_list(M, entry));
    if (!classification) return predictions_fault(M, entries);
    // The row's own probability width, or -1 when self.probability has no length.
    const Py_ssize_t row = length_or_none(kit::attr_or_none(self, "probability"));
    const Py_ssize_t classes = model_classes(M, self.attr("config"));
    // Without a known class count the row's own width is the reference; when that is also unknown
    // (-1) only the values of each entry are checked.
    if (classes < 0) return probabilities_fault(M, entries, row, kit::fmt(kRowWidth, row));
    // The row's own width is tested first: with two probabilities and three classes, the row's
    // mismatch is reported before any of the upload's.
    if (row >= 0 && row != classes) return kit::fmt(kRowWidthMessage, row, classes);
    return probabilities_fault(M, entries, classes, kit::fmt(kModelClasses, classes));
}

// ------------------------------------------------------------ row preparation

// Per cell of `column`: whether it holds a value that is present and one of
// `known`. A value that cannot be hashed is not known.
py::object known_cells(const kit::Module& M, const py::object& column, const py::object& known) {
    // isna() gives one flag per cell; cells are read through tolist() so each value is a Python
    // object.
    py::list missing = column.attr("isna")().attr("tolist")();
    py::list values = column.attr("tolist")();
    if (missing.size() != values.size())
        kit::raise(PyExc_ValueError, "The column's missing-value mask does not fit it.");
    py::list keep;
    for (size_t i = 0; i < values.size(); ++i) {
        bool kept = false;
        py::object v = values[i];
        if (!kit::truthy(missing[i])) {
            // Hashing first: a list in a cell would make the membership test raise TypeError.
            if (PyObject_Hash(v.ptr()) == -1) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
            } else {
                kept = contains(known, v);
            }
        }
        keep.append(py::bool_(kept));
    }
    py::object np = M.g("np");
    // The result is a boolean mask for Series.where: True keeps the cell, False takes the
    // replacement.
    return np.attr("asarray")(keep, py::arg("dtype") = np.attr("bool_"));
}

// ------------------------------------------------------------ response helpers

py::object element(const py::handle& pair, Py_ssize_t i) { return steal(PySequence_GetItem(pair.ptr(), i)); }

// The column of `columns` whose name is not a text and whose text is `name`
// (LIME writes the column 0 as 0=value, and as "0" when other names are
// texts); nothing when there is none.
std::optional<py::object> column_named(const py::object& columns, const py::object& name) {
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    for (py::handle c : columns)
        if (!PyUnicode_Check(c.ptr()) && holds(py::str(c), name, Py_EQ)) return py::reinterpret_borrow<py::object>(c);
    return std::nullopt;
}

// One LIME run on a fresh explainer; the response reads the state the
// run's scoring left.
py::object run(const kit::Ctx& M, const py::object& self, const py::object& explainer, const py::object& transaction,
               const py::object& num_features, bool classification, bool positive_regressor) {
    py::object config = self.attr("config");
    py::dict kwargs;
    kwargs["data_row"] = transaction.attr("row");
    // LIME calls the bound private method, so each call fills possible_predictions and label_map
    // on self before the response below reads them.
    kwargs["predict_fn"] = private_op(self, "predict_proba");
    kwargs["num_features"] = num_features;
    kwargs["num_samples"] = config.attr("perturbations_count");
    // Labels are given only to a classification: the position of the row's largest probability.
    if (classification) kwargs["labels"] = transaction.attr("get_labels")();
    // A new positive-coefficients model is made for every run that asks for one.
    if (positive_regressor) kwargs["model_regressor"] = M.g("PositiveCoefficientsRegressor")();
    py::object lime_explanation;
    try {
        lime_explanation = explainer.attr("explain_instance")(**kwargs);
    } catch (py::error_already_set& e) {
        // LIME fails on scores that do not match its samples: say so. Running
        // out of memory is no fault of the upload.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        // The upload is examined only after a failure; a failure it cannot explain is raised as
        // LIME raised it.
        std::optional<py::str> fault = upload_fault(M, self, classification);
        if (!fault) throw;
        kit::raise_in_context(PyExc_ValueError, *fault, e);
    }
    // The response takes the current possible_predictions and label_map objects, after the
    // prediction function has updated them.
    return M.g("LimeTabularResponse")(lime_explanation, transaction, config, self.attr("possible_predictions"),
                                      self.attr("label_map"));
}

}  // namespace

PYBIND11_MODULE(grid_teller, m) {
    m.doc() =
        "LIME explanations of tabular rows from perturbations scored beforehand.\n\n"
        "LimeTabularExplainer(explain_config).explain(data_rows, scoring_response) prepares the rows (configured\n"
        "columns only, those of pandas' extension dtypes read as the NumPy columns of their values; a missing\n"
        "numeric value takes the training maximum, a missing or unseen category the least frequent training\n"
        "category, whatever the column's dtype (a value that cannot be hashed is unseen); categorical columns\n"
        "encoded by LabelEncoder codes, i.e. positions in the sorted categories) and explains each row with real\n"
        "LIME, returning one dumped record per row; a row that fails gives an error record with the code\n"
        "QZTES1001E instead. A numeric feature without a training maximum keeps its missing values, and such a\n"
        "row fails into its error record.\n\n"
        "Every LIME run builds a fresh lime_tabular.LimeTabularExplainer from the training statistics with\n"
        "random_state 10 and asks for config.perturbations_count samples. LIME never sees the model: its\n"
        "prediction function answers with the caller's scoring_response ('predictions' and, for a classification,\n"
        "'probabilities': one entry per sample, in LIME's order), position 0 of each list being overwritten, in\n"
        "the caller's own lists, with the explained row's values (NumPy arrays, and pandas Series and DataFrames\n"
        "by position, are taken as lists once per call and left unchanged; a row's probabilities given as a tuple\n"
        "or a one-dimensional array are read as a list; a regressor's predictions given as one-element lists, a\n"
        "column as JSON holds it, keep that form, position 0 taking the row's prediction as a one-element list).\n"
        "An upload that lacks the entry its problem type needs, whose entries are not as many as\n"
        "config.perturbations_count, or whose entries are not one number (regression) or one list of as many\n"
        "numbers as the model has classes (classification: two for a binary problem, else as many as the training\n"
        "statistics' class labels, else as the row has probabilities) fails every row that reaches LIME with a\n"
        "message that says so; so do a row's own probabilities that are not one per class. With one configuration\n"
        "LIME draws the same samples for every row (position 0 is the row itself), so one upload serves every row\n"
        "and every retry; the exception is a run without discretisation and with sample_around_instance true,\n"
        "which samples around each row and so needs its own upload per row.\n\n"
        "To make the upload, run LIME once with the same arguments (the same statistics, keywords and\n"
        "random_state 10, the same num_samples) and a recording prediction function that keeps the rows it is\n"
        "given; score those rows with the model and upload the predictions and class probabilities in that order.\n"
        "Without discretisation LIME centres its samples at 0 with unit scale (the training statistics reach it\n"
        "only through the one-row zero array), so rows in raw units far from 0 get zero kernel weights unless the\n"
        "kernel is wide.\n\n"
        "A classification whose explained weights are dominated by negative ones is explained again with\n"
        "PositiveCoefficientsRegressor as LIME's local model and, when that fails and the configured feature\n"
        "selection is lasso_path, once more with the selection 'auto'; a failed retry keeps the first answer. The\n"
        "module globals lime_tabular, LabelEncoder and PositiveCoefficientsRegressor are read at call time.";
    kit::Module M(m);
    M.import("numpy", "np");
    M.import_from("collections", {"Counter"});
    M.import_from("lime", {"lime_tabular"});
    M.import_from("sklearn.preprocessing", {"LabelEncoder"});
    M.import_from("norvane_pelqa_utils.explainability.explainers.root_teller", {"BaseExplainer"});
    M.import_from("norvane_pelqa_utils.explainability.entity.explain_config", {"ExplainConfig"});
    M.import_from("norvane_pelqa_utils.explainability.entity.constants",
                  {"ProblemType", "InputDataType", "ExplanationType"});
    M.import_from("norvane_pelqa_utils.explainability.entity.transaction", {"Transaction"});
    M.import_from("norvane_pelqa_utils.explainability.utils.number_util", {"NumberUtil"});
    M.import_from("norvane_pelqa_utils.explainability.utils.feature_object_parser_util", {"FeatureObjectParserUtil"});
    M.import_from("norvane_pelqa_utils.explainability.entity.explain_response",
                  {"Prediction", "LimeExplanation", "LimeExplanationSchema", "Error", "ErrorTarget"});
    M.import_from("norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter",
                  {"PositiveCoefficientsRegressor"});

    // ================================================================ explainer
    kit::Class c(M, "LimeTabularExplainer", {M.g("BaseExplainer")}, "Class to compute lime explanation for structured data.");

    c.method("__init__", "self, explain_config", [](const kit::Ctx& M, py::object self, py::object explain_config) {
        M.super(self).attr("__init__")(explain_config);
        // possible_predictions is replaced on each prediction call, while label_map is only ever
        // written to and never cleared: its entries carry over from row to row and call to call.
        self.attr("possible_predictions") = py::list();
        self.attr("label_map") = py::dict();
    });

    c.method(
        "is_valid", "self",
        [](const kit::Ctx& M, py::object self) {
            py::object config = self.attr("config");
            // Both tests must pass: structured input and LIME among the configured explanation
            // types.
            if (!is_member(M, config.attr("input_data_type"), "InputDataType", "STRUCTURED")) return false;
            return contains(config.attr("explanation_types"), M.g("ExplanationType").attr("LIME"));
        },
        "Whether this explainer serves the configuration: structured input with LIME among the types.");

    c.method(
        "explain_data", "self, data_rows, scoring_response",
        [](const kit::Ctx& M, py::object self, py::object data_rows, py::object scoring_response) {
            py::list result;
            // Stored on self because LIME's prediction function reads it; each call replaces the
            // previous call's upload.
            self.attr("scoring_response") = call_upload(M, scoring_response);
            // All rows are prepared together, so the replacements and codes are the same for every
            // row.
            py::object prepared = private_op(self, "prepare_data")(py::arg("data_rows") = data_rows);
            // One dictionary per row, column name to value, in row order.
            py::object records = prepared.attr("to_dict")(py::arg("orient") = "records");
            py::object explain_row = private_op(self, "explain_row");
            kit::Pulse pulse;
            for (py::handle record : records) {
                // A row's ordinary errors become its error record inside explain_row, so one bad
                // row does not stop the batch.
                result.append(explain_row(record));
                pulse.tick();
            }
            return result;
        },
        "One dumped explanation record per prepared row, in row order.");

    c.method(
        "__explain_row", "self, data_row",
        [](const kit::Ctx& M, py::object self, py::object data_row) {
            py::object explanation;
            auto failure = guarded([&] {
                py::object config = self.attr("config");
                py::object transaction = M.g("Transaction")(config, data_row);
                py::int_ n(kit::len(config.attr("feature_columns")));
                py::object features_count = config.attr("features_count");
                // The count is the smaller of the number of feature columns and
                // config.features_count: 5 columns with a count of 10 give 5.
                py::object count = holds(n, features_count, Py_LT) ? py::object(n) : features_count;
                // PyNumber_Index demands an integer: a count configured as 3.0 raises TypeError,
                // which fails the row into its error record.
                py::object num_features = steal(PyNumber_Index(count.ptr()));
                // Stored for the prediction function, which writes it at position 0 of the
                // uploaded predictions.
                self.attr("prediction") = transaction.attr("prediction");
                py::object response;
                if (is_member(M, config.attr("problem_type"), "ProblemType", "REGRESSION")) {
                    response = private_op(self, "get_regression_explanation")(
                        py::arg("transaction") = transaction, py::arg("num_features") = num_features);
                } else {
                    // The row's probabilities in list form, written at position 0 of the uploaded
                    // probabilities.
                    self.attr("probability") = row_probabilities(M, transaction.attr("probabilities"));
                    response = private_op(self, "get_classification_explanation")(
                        py::arg("transaction") = transaction, py::arg("num_features") = num_features);
                }
                explanation = M.g("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
            });
            if (failure) {
                py::list vals;
                // The exception's text is both the message's {0} and the record's one value.
                vals.append(py::str(failure->value()));
                py::object target = M.g("ErrorTarget")("field", M.g("ExplanationType").attr("LIME").attr("value"));
                py::object error = M.g("Error")(py::arg("code") = kErrorCode,
                                                py::arg("message") = py::str(kErrorMessage).attr("format")(*vals),
                                                py::arg("target") = target, py::arg("vals") = vals);
                explanation = M.g("LimeExplanation")(py::arg("error") = error);
            }
            // A new schema dumps the record, success or error, into a plain dictionary.
            return M.g("LimeExplanationSchema")().attr("dump")(explanation);
        },
        "The dumped explanation of one row, or its error record.");

    c.method(
        "__get_regression_explanation", "self, transaction, num_features",
        [](const kit::Ctx& M, py::object self, py::object transaction, py::object num_features) {
            py::object explainer = private_op(self, "get_lime_explainer")("regression");
            return run(M, self, explainer, transaction, num_features, false, false);
        },
        "One LIME run with LIME's own local model.");

    c.method(
        "__get_classification_explanation", "self, transaction, num_features",
        [](const kit::Ctx& M, py::object self, py::object transaction, py::object num_features) {
            py::object get_explainer = private_op(self, "get_lime_explainer");
            py::object response = run(M, self, get_explainer("classification"), transaction, num_features, true, false);
            // Unless negative weights dominate, the first answer stands.
            if (!kit::truthy(response.attr("negative_weights_dominate")())) return response;
            py::object explainer = get_explainer("classification");
            // A failing retry leaves `response` unchanged, since the assignment never happens.
            auto failed = guarded([&] { response = run(M, self, explainer, transaction, num_features, true, true); });
            if (!failed) return response;
            py::object selection = self.attr("config").attr("feature_selection").attr("value");
            // The third attempt is made only when the configured selection is lasso_path.
            if (!holds(selection, py::str("lasso_path"), Py_EQ))
                return response;
            // Its failure is ignored too, leaving the answer of the first run.
            guarded([&] {
                py::object automatic = get_explainer("classification", py::arg("feature_selection") = "auto");
                response = run(M, self, automatic, transaction, num_features, true, true);
            });
            return response;
        },
        "LIME's explanation, again with the positive-coefficients model when negative weights dominate.");

    c.method(
        "__get_lime_explainer", "self, mode, feature_selection=None",
        [](const kit::Ctx& M, py::object self, py::object mode, py::object feature_selection) {
            py::object config = self.attr("config");
            py::object stats = config.attr("training_stats");
            py::object np = M.g("np");
            py::list zeros;
            // One all-zero row, as wide as the feature columns, is the only training data LIME
            // gets; the distributions come through training_data_stats.
            for (Py_ssize_t i = 0, n = kit::len(config.attr("feature_columns")); i < n; ++i) zeros.append(0.0);
            py::list rows;
            rows.append(zeros);
            // LIME names code k by the k-th category, so the categories go in the encoder's order.
            py::dict categorical_names;
            py::object encoder = M.g("LabelEncoder");
            for (py::handle item : stats.attr("cat_cols_encoding_map").attr("items")()) {
                // The keys are turned into ints with int(), and each category list is sorted by
                // LabelEncoder: {"2": ["b", "a"]} becomes {2: ["a", "b"]}.
                auto [key, categories] = kit::unpack2(item);
                categorical_names[kit::builtin("int")(key)] =
                    encoder().attr("fit")(categories).attr("classes_").attr("tolist")();
            }
            py::object selection =
                kit::truthy(feature_selection) ? feature_selection : config.attr("feature_selection").attr("value");
            return M.g("lime_tabular").attr("LimeTabularExplainer")(
                py::arg("training_data") = np.attr("asarray")(rows),
                py::arg("feature_names") = np.attr("asarray")(config.attr("feature_columns")),
                py::arg("categorical_features") = stats.attr("cat_col_indexes"),
                py::arg("categorical_names") = categorical_names, py::arg("mode") = mode,
                py::arg("random_state") = 10, py::arg("training_data_stats") = stats.attr("get_lime_stats")(),
                py::arg("discretize_continuous") = config.attr("discretize_continuous"),
                py::arg("discretizer") = config.attr("discretizer"),
                py::arg("sample_around_instance") = config.attr("sample_around_instance"),
                py::arg("kernel") = config.attr("kernel"), py::arg("kernel_width") = config.attr("kernel_width"),
                py::arg("feature_selection") = selection);
        },
        "A new LIME tabular explainer built from the configuration and its training statistics.");

    c.method(
        "__predict_proba", "self, data",
        [](const kit::Ctx& M, py::object self, py::object) {
            py::object config = self.attr("config");
            py::object response = self.attr("scoring_response");
            py::object predictions = response.attr("get")("predictions");
            py::object probabilities = response.attr("get")("probabilities");
            py::object np = M.g("np");
            if (is_member(M, config.attr("problem_type"), "ProblemType", "REGRESSION")) {
                // Position 0 takes the row's prediction in the uploaded form before the whole list
                // goes back to LIME.
                put_first(predictions, "predictions", kRegressionNeeds,
                          upload_form(predictions, self.attr("prediction")));
                return np.attr("asarray")(predictions);
            }
            put_first(probabilities, "probabilities", kClassificationNeeds, self.attr("probability"));
            // With no, or empty, uploaded predictions each perturbation's label is derived as the
            // position of its largest probability.
            const bool uploaded = kit::truthy(predictions);
            if (uploaded) put_first(predictions, "predictions", kClassificationNeeds, self.attr("prediction"));
            const std::string set_possible = std::string(kOwner) + "set_possible_predictions";
            const std::string set_label_map = std::string(kOwner) + "set_label_map";
            ProbaScan scan;
            // The class's own scans are fused while nobody has replaced them.
            if (uses_own(M, self, set_possible, "LimeTabularExplainer.__set_possible_predictions") &&
                uses_own(M, self, set_label_map, "LimeTabularExplainer.__set_label_map") &&
                scan_probabilities(probabilities, predictions, !uploaded, scan)) {
                py::object values = uploaded ? predictions : py::object(scan.derived);
                private_op(self, "set_possible_predictions")(values);
                apply_label_map(self.attr("label_map"), scan);
                py::object array = plain_array(probabilities);
                // A plain rectangular list is built natively, anything else by NumPy.
                return kit::is_none(array) ? np.attr("asarray")(probabilities) : array;
            }
            py::object values = predictions;
            if (!uploaded) {
                py::list derived;
                py::object max = kit::builtin("max");
                for (py::handle entry : probabilities) {
                    py::object index = entry.attr("index");
                    // entry.index(max(entry)) gives the first maximum: [0.1, 0.7, 0.2] gives 1.
                    derived.append(index(max(entry)));
                }
                values = derived;
            }
            // Both setters go through self, so a replacement of either is honoured.
            self.attr(set_possible.c_str())(values);
            self.attr(set_label_map.c_str())(values, probabilities);
            return np.attr("asarray")(probabilities);
        },
        "The predict probability function passed to LIME.");

    c.method(
        "__prepare_data", "self, data_rows",
        [](const kit::Ctx& M, py::object self, py::object data_rows) {
            py::object config = self.attr("config");
            py::object stats = config.attr("training_stats");
            py::object features = config.attr("feature_columns");
            py::list cols;
            for (py::handle f : features) cols.append(f);
            cols.append(config.attr("prediction_column"));
            // A classification also keeps the probability column; a missing column raises from
            // pandas.
            if (!is_member(M, config.attr("problem_type"), "ProblemType", "REGRESSION"))
                cols.append(config.attr("probability_column"));
            // A copy of the selection, its columns of pandas' extension dtypes
            // as the NumPy columns of their values: the caller's frame stays as
            // it is, and a category column is read as its values are.
            py::object data_df = kit::plain_frame(data_rows[cols].attr("copy")());
            py::object categorical = config.attr("categorical_columns");
            py::object nan = M.g("np").attr("nan");
            Py_ssize_t i = 0;
            for (py::handle f : features) {
                // The feature's position is the key of the statistics' per-feature maps.
                py::int_ position(i++);
                py::list to_replace;
                // NaN is always replaced; unseen categories join the list below.
                to_replace.append(nan);
                py::object value;
                if (contains(categorical, f)) {
                    py::object cat_counts = stats.attr("categorical_counts")[position];
                    py::object known = cat_counts.attr("keys")();
                    auto least = [&] {
                        // The least frequent training category: min over the counts' keys by
                        // count, the first in the map's order on ties.
                        return kit::builtin("min")(cat_counts, py::arg("key") = cat_counts.attr("get"));
                    };
                    try {
                        // Every distinct value that training never saw joins the values to
                        // replace.
                        for (py::handle v : data_df[f].attr("unique")())
                            if (!contains(known, v)) to_replace.append(v);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_TypeError)) throw;
                        // A value that cannot be hashed (a list in a cell) is
                        // unseen: the values are kept cell by cell.
                        data_df[f] = data_df[f].attr("where")(known_cells(M, data_df[f], known), least());
                        continue;
                    }
                    value = least();
                } else {
                    // Numeric features take the training maximum at this position.
                    value = stats.attr("maxs").attr("get")(position);
                    // Without a training maximum the missing values stay (a
                    // replacement without a value would copy a neighbour's).
                    if (kit::is_none(value)) continue;
                }
                // Every listed value becomes the same replacement: to_replace [nan, "z"] with "a"
                // turns both NaN and "z" into "a".
                data_df[f] = data_df[f].attr("replace")(to_replace, value);
            }
            py::dict encoders;
            // The dictionary is stored before it is filled, so self.cat_col_encoders is new even
            // if an encoding below fails.
            self.attr("cat_col_encoders") = encoders;
            for (py::handle item : stats.attr("cat_cols_encoding_map").attr("items")()) {
                auto [key, categories] = kit::unpack2(item);
                py::object le = M.g("LabelEncoder")().attr("fit")(categories);
                py::object name = features[kit::builtin("int")(key)];
                // LabelEncoder codes are positions in the sorted categories: with categories ["b",
                // "a"], "a" becomes 0 and "b" becomes 1.
                data_df[name] = le.attr("transform")(data_df[name]);
                encoders[name] = le;
            }
            return data_df;
        },
        "Fills missing numeric values with the training maximum and missing or unseen categories with the least "
        "frequent training category, then encodes the categorical columns.");

    c.method(
        "__set_possible_predictions", "self, predictions",
        [](const kit::Ctx& M, py::object self, py::object predictions) {
            std::vector<py::object> kept;
            // None predictions are dropped before the distinct values are taken.
            for (py::handle p : predictions)
                if (!kit::is_none(p)) kept.push_back(py::reinterpret_borrow<py::object>(p));
            py::list values = distinct(M, kept);
            self.attr("possible_predictions") = values;
            // A binary problem whose perturbations gave fewer than two distinct predictions takes
            // the training class labels instead: predictions all "yes" give class_labels.
            if (values.size() < 2 && is_member(M, self.attr("config").attr("problem_type"), "ProblemType", "BINARY"))
                self.attr("possible_predictions") = self.attr("config").attr("training_stats").attr("class_labels");
        },
        "Create list of possible prediction values from the scoring response of preturb points and class_labels "
        "from training data/stats if required");

    c.method(
        "__set_label_map", "self, predictions, probabilities",
        [](py::object self, py::object predictions, py::object probabilities) {
            // Nothing is mapped without predictions, or when their count differs from that of the
            // probability entries.
            if (!kit::truthy(predictions) || kit::len(probabilities) != kit::len(predictions)) return;
            py::object label_map = self.attr("label_map");
            ProbaScan scan;
            if (scan_probabilities(probabilities, predictions, false, scan)) {
                apply_label_map(label_map, scan);
                return;
            }
            py::object max = kit::builtin("max");
            py::int_ one(1);
            for (Py_ssize_t i = 0, n = kit::len(predictions); i < n; ++i) {
                py::object entry = probabilities[py::int_(i)];
                // Empty entries are skipped.
                if (!kit::truthy(entry)) continue;
                py::object m = max(entry);
                // Only a maximum that occurs once maps the prediction: [0.5, 0.5] maps nothing.
                if (!holds(entry.attr("count")(m), one, Py_EQ)) continue;
                // A prediction seen again overwrites its earlier position.
                label_map[predictions[py::int_(i)]] = entry.attr("index")(m);
            }
        },
        "Create label map with key value pairs of prediction and max probability index if max probability is unique");

    c.method(
        "__get_positive_features", "self, transaction, lime_response",
        [](py::object self, py::object transaction, py::object lime_response) {
            py::object config = self.attr("config");
            py::object names = private_op(self, "get_explanation_features")(lime_response.attr("predictions"));
            py::object stats = config.attr("training_stats");
            py::object stds = stats.attr("stds");
            py::list nudged;
            for (py::handle name : names) {
                py::object row = transaction.attr("row").attr("copy")();
                py::object position = config.attr("feature_columns").attr("index")(name);
                if (contains(config.attr("categorical_columns"), name)) {
                    py::list categories =
                        kit::builtin("list")(stats.attr("cat_cols_encoding_map")[kit::builtin("int")(position)]);
                    categories.attr("remove")(row[position]);
                    row[position] = categories[0];
                } else {
                    row[position] = steal(PyNumber_Add(
                        py::object(row[position]).ptr(),
                        steal(PyNumber_Multiply(py::object(stds[position]).ptr(), py::float_(0.1).ptr())).ptr()));
                }
                nudged.append(row);
            }
            kit::raise(PyExc_NotImplementedError,
                       kit::fmt("Scoring {} nudged rows needs the model's predict_proba, which the explainer does "
                                "not have: it answers only from the uploaded scores.",
                                kit::len(nudged)));
        },
        "Determine the positive features from the explanation features in lime response by scoring");

    c.method(
        "__get_explanation_features", "self, lime_predictions",
        [](py::object, py::object lime_predictions) {
            py::list names;
            for (py::handle prediction : lime_predictions) {
                py::object features = prediction.attr("explanation_features");
                // Predictions without features are skipped, and only the first with features
                // contributes its names.
                if (!kit::truthy(features)) continue;
                for (py::handle f : features) names.append(f.attr("feature_name"));
                break;
            }
            return names;
        },
        "The feature names of the first prediction that has explanation features.");

    py::object explainer_cls = c.finish();
    py::dict annotations;
    annotations["explain_config"] = M.g("ExplainConfig");
    explainer_cls.attr("__init__").attr("__annotations__") = annotations;

    // ================================================================= response
    kit::Class r(M, "LimeTabularResponse", {},
                 "Class representing the lime tabular response. It takes the raw lime explanation and convert to "
                 "required format.");

    r.method("__init__", "self, lime_explanation, transaction, config, possible_predictions, label_map",
             [](py::object self, py::object lime_explanation, py::object transaction, py::object config,
                py::object possible_predictions, py::object label_map) {
        self.attr("lime_explanation") = lime_explanation;
        self.attr("transaction") = transaction;
        self.attr("config") = config;
        self.attr("possible_predictions") = possible_predictions;
        self.attr("label_map") = label_map;
        // Weighted features come first: the predictions are built from them.
        self.attr("weighted_features") = self.attr("_LimeTabularResponse__get_weighted_features")();
        self.attr("predictions") = self.attr("_LimeTabularResponse__get_predictions")();
    });

    r.method(
        "negative_weights_dominate", "self",
        [](py::object self) {
            py::object positive = py::int_(0), negative = py::int_(0);
            py::int_ zero(0);
            for (py::handle wf : self.attr("weighted_features")) {
                py::object w = element(wf, 1);
                // A NaN weight is neither at least 0 nor below it and counts on neither side;
                // weights 0.3, -0.2 and -0.4 sum to 0.3 and 0.6, so negatives dominate.
                if (holds(w, zero, Py_GE))
                    positive = steal(PyNumber_Add(positive.ptr(), w.ptr()));
                else if (holds(w, zero, Py_LT))
                    negative = steal(PyNumber_Add(negative.ptr(), steal(PyNumber_Absolute(w.ptr())).ptr()));
            }
            return holds(negative, positive, Py_GT);
        },
        "Whether the negative weights together outweigh the others.");

    r.method("__get_weighted_features", "self", [](const kit::Ctx& M, py::object self) {
        py::object config = self.attr("config");
        py::object lime_explanation = self.attr("lime_explanation");
        py::object weighted;
        if (is_member(M, config.attr("problem_type"), "ProblemType", "REGRESSION")) {
            // A regression explanation is read under LIME's default label.
            weighted = lime_explanation.attr("as_list")();
        } else {
            py::object label = self.attr("_LimeTabularResponse__get_label")();
            try {
                weighted = lime_explanation.attr("as_list")(py::arg("label") = label);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyError)) throw;
                // A label LIME did not explain is reported as an Exception naming the label.
                kit::raise_in_context(PyExc_Exception, kit::fmt(kNoLabelMessage, label), e);
            }
        }
        weighted = self.attr("_LimeTabularResponse__get_updated_weighted_features")(weighted);
        // The check raises when every weight is zero.
        self.attr("_LimeTabularResponse__validate_feature_weights")(weighted);
        return weighted;
    });

    r.method("__get_predictions", "self", [](const kit::Ctx& M, py::object self) {
        py::list predictions;
        py::object transaction = self.attr("transaction");
        py::object features = self.attr("_LimeTabularResponse__get_explanation_from_weighted_features")();
        py::object prediction = M.g("Prediction");
        // The first prediction is always the row's own, with its features and probability.
        predictions.append(prediction(py::arg("value") = transaction.attr("prediction"),
                                      py::arg("explanation_features") = features,
                                      py::arg("probability") = transaction.attr("probability")));
        if (!is_member(M, self.attr("config").attr("problem_type"), "ProblemType", "REGRESSION")) {
            py::object others = self.attr("_LimeTabularResponse__get_others_label")();
            py::int_ one(1);
            // The second is the remainder of the probability, as a float: 0.75 gives 0.25.
            py::object rest =
                steal(PyNumber_Float(
                    steal(PyNumber_Subtract(one.ptr(), py::object(transaction.attr("probability")).ptr())).ptr()));
            predictions.append(prediction(py::arg("value") = others, py::arg("explanation_features") = py::none(),
                                          py::arg("probability") = rest));
        }
        return predictions;
    });

    r.method("__get_label", "self", [](py::object self) {
        py::object transaction = self.attr("transaction");
        py::object labels = transaction.attr("get_labels")();
        // A single label is used as it is; otherwise the label map decides, then LIME's first
        // available label.
        if (kit::len(labels) == 1) return py::object(labels[py::int_(0)]);
        py::object label = self.attr("label_map").attr("get")(transaction.attr("prediction"));
        if (kit::is_none(label)) label = self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
        return label;
    });

    r.method("__validate_feature_weights", "self, weighted_features", [](py::object, py::object weighted_features) {
        py::int_ zero(0);
        for (py::handle wf : weighted_features)
            if (!holds(element(wf, 1), zero, Py_EQ)) return;
        kit::raise(PyExc_Exception, kAllZeroMessage);
    });

    r.method("__get_explanation_from_weighted_features", "self", [](const kit::Ctx& M, py::object self) {
        py::object config = self.attr("config");
        py::object normalized = M.g("NumberUtil").attr("normalize_feature_weights")(self.attr("weighted_features"));
        py::object parser = M.g("FeatureObjectParserUtil");
        py::list features;
        for (py::handle item : normalized) {
            py::object pair = py::reinterpret_borrow<py::object>(item);
            py::object description = element(pair, 0);
            // LIME describes a feature whose name is not a text (a column
            // named 0) by the name itself: it is shown as its text.
            if (!PyUnicode_Check(description.ptr())) {
                description = py::str(description);
                pair = py::make_tuple(description, element(pair, 1));
            }
            // The feature name is the description's text before the first "=", stripped:
            // "colour=red" gives "colour".
            py::object name = description.attr("split")("=")[py::int_(0)].attr("strip")();
            py::object categorical_columns = config.attr("categorical_columns");
            // A name counts as categorical when it is a categorical column or the text of a
            // non-text one.
            bool categorical = contains(categorical_columns, name) || column_named(categorical_columns, name);
            features.append(parser.attr("get_feature_object")(
                py::arg("weighted_feature") = pair, py::arg("is_categorical") = py::bool_(categorical),
                py::arg("discretize_continuous") = config.attr("discretize_continuous")));
        }
        return features;
    });

    r.method("__get_others_label", "self", [](const kit::Ctx& M, py::object self) {
        py::object label = self.attr("transaction").attr("prediction");
        py::object result = py::str("Others");
        if (is_member(M, self.attr("config").attr("problem_type"), "ProblemType", "BINARY")) {
            py::object possible = self.attr("possible_predictions");
            // Only a binary problem whose row prediction is among the possible predictions names
            // the other one, the first that differs; any other case keeps "Others".
            if (contains(possible, label))
                for (py::handle p : possible)
                    if (holds(p, label, Py_NE)) {
                        result = py::reinterpret_borrow<py::object>(p);
                        break;
                    }
        }
        return result;
    });

    r.method("__get_updated_weighted_features", "self, weighted_feature_list", [](py::object self,
                                                                                   py::object weighted_feature_list) {
        py::object config = self.attr("config");
        // With discretisation the weights and their order are LIME's own.
        if (kit::truthy(config.attr("discretize_continuous"))) return weighted_feature_list;
        py::object feature_columns = config.attr("feature_columns");
        py::object set = kit::builtin("set");
        // The numeric columns are the feature columns less the categorical ones.
        py::object numeric =
            steal(PyNumber_Subtract(set(feature_columns).ptr(), set(config.attr("categorical_columns")).ptr()));
        py::object scaled_row = self.attr("lime_explanation").attr("domain_mapper").attr("scaled_row");
        py::list updated, keys;
        for (py::handle wf : weighted_feature_list) {
            py::object description = element(wf, 0);
            py::object pair = py::reinterpret_borrow<py::object>(wf);
            std::optional<py::object> column;
            if (contains(numeric, description))
                column = description;
            else
                column = column_named(numeric, description);
            if (column) {
                py::object position = feature_columns.attr("index")(*column);
                // A numeric feature's weight is multiplied by the row's scaled value at that
                // position: 0.2 with 1.5 gives 0.3.
                py::object w = steal(PyNumber_Multiply(element(wf, 1).ptr(), py::object(scaled_row[position]).ptr()));
                pair = py::make_tuple(description, w);
            }
            updated.append(pair);
            keys.append(steal(PyNumber_Absolute(element(pair, 1).ptr())));
        }
        // Largest absolute weight first; a stable sort keeps LIME's order among ties.
        py::object order = kit::builtin("sorted")(kit::builtin("range")(updated.size()),
                                                  py::arg("key") = keys.attr("__getitem__"), py::arg("reverse") = true);
        py::list result;
        for (py::handle i : order) result.append(updated[i]);
        return py::object(result);
    });

    r.finish();
}
