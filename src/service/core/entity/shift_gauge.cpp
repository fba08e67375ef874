// Drift detection model: a meta-model that learns, from the training data and
// the client model's own scores, whether the client's prediction for a record
// is correct.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit.hpp"
#include "proba_rows.hpp"

namespace py = pybind11;
using kit::Args;

namespace {

const char* const PROBA_TYPE_MSG = "The probabilities output of score function is not of type numpy.ndarray.";
const char* const PROBA_SHAPE_MSG = "The shape of probabilities output of score function is {} but should be {}";
const char* const PROBA_CAST_MSG =
    "The probabilities output of score function is of type `{}` which can not be cast to float.";
const char* const PROBA_RANGE_MSG = "The probabilities output of score function does not lie between 0 and 1.";
const char* const PRED_TYPE_MSG = "The predictions output of score function is not of type numpy.ndarray.";
const char* const PRED_SHAPE_MSG = "The shape of predictions output of score function is {} but should be {}";
const char* const PRED_CAST_MSG =
    "The predictions output of score function is of type '{}' and can not be cast to training labels' type '{}'.";
const char* const PRED_CLASS_MSG = "The model predictions {} are different from class names {} in the training data";
const char* const OVERFIT_MSG =
    "There are no incorrect predictions from the client model. The client model seems to be over-fitted. "
    "Please retry this configuration after re-training client model.";
const char* const UNDERFIT_MSG =
    "There are no correct predictions from the client model. The client model seems to be under-fitted. "
    "Please retry this configuration after re-training client model.";
const char* const DIFF_COLUMN = "Probability Difference Between Top Two Classes";
const char* const PROBA_COLUMN = "Probability of Class '{}'";

// Raises `type(message)` with `caught` as its context (as raising inside an
// except clause does), and no cause.
[[noreturn]] void raise_in_context(py::handle type, const py::object& message, py::error_already_set& caught) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    py::object ctx = caught.value();
    PyException_SetContext(exc.ptr(), ctx.inc_ref().ptr());
    PyErr_Restore(py::reinterpret_borrow<py::object>(type).release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// `a, b = value`, with the interpreter's errors.
std::pair<py::object, py::object> unpack2(const py::handle& value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            kit::raise(PyExc_TypeError, kit::fmt("cannot unpack non-iterable {} object",
                                                 py::type::of(value).attr("__name__")));
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            kit::raise(PyExc_ValueError, kit::fmt("not enough values to unpack (expected 2, got {})", i));
        }
        items[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        kit::raise(PyExc_ValueError, std::string("too many values to unpack (expected 2)"));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

// `item in container`
bool contains(const py::handle& container, const py::handle& item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_native_f64(const py::array& a) {
    py::dtype d = a.dtype();
    if (d.kind() != 'f' || d.itemsize() != 8) return false;
    const char order = d.byteorder();
    const std::uint16_t probe = 1;
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    return order == '=' || order == '|' || order == (little ? '<' : '>');
}

bool is_ndarray(const kit::Module& M, const py::handle& v) {
    int r = PyObject_IsInstance(v.ptr(), M.g("np").attr("ndarray").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Type, shape and cast of the probabilities; returns the array to range-check
// (float64; the input itself when it already is one and `allow_same` holds).
py::object checked_probabilities(const kit::Module& M, const py::object& probabilities, const py::object& expected_rows,
                                Py_ssize_t n_labels, bool allow_same) {
    if (!is_ndarray(M, probabilities)) kit::raise(PyExc_Exception, std::string(PROBA_TYPE_MSG));
    py::object shape = probabilities.attr("shape");
    py::tuple expected = py::make_tuple(expected_rows, n_labels);
    if (shape.not_equal(expected)) kit::raise(PyExc_Exception, kit::fmt(PROBA_SHAPE_MSG, shape, expected));
    if (allow_same && is_native_f64(py::reinterpret_borrow<py::array>(probabilities))) return probabilities;
    try {
        return probabilities.attr("astype")(kit::builtin("float"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_in_context(PyExc_Exception, kit::fmt(PROBA_CAST_MSG, probabilities.attr("dtype").attr("name")), e);
    }
}

struct StridedF64 {
    const char* data;
    std::ptrdiff_t rs, cs;
    std::size_t rows, cols;
};

StridedF64 strided(const py::array& a) {
    StridedF64 s{static_cast<const char*>(a.data()), 0, 8, 0, 0};
    if (a.ndim() == 2) {
        s.rows = static_cast<std::size_t>(a.shape(0));
        s.cols = static_cast<std::size_t>(a.shape(1));
        s.rs = a.strides(0);
        s.cs = a.strides(1);
    }
    return s;
}

// What validating predictions needs of the training labels, worked out once.
struct LabelContext {
    py::object labels;        // the training_labels attribute
    Py_ssize_t count = 0;
    py::str classnames_dtype;
    bool text = false;        // compare lower-cased texts
    py::object compare_set;   // lower-cased texts, or the labels themselves
};

LabelContext label_context(const kit::Module& M, const py::object& self) {
    LabelContext c;
    c.labels = self.attr("training_labels");
    c.count = kit::len(c.labels);
    py::object name = M.g("np").attr("array")(c.labels).attr("dtype").attr("name");
    c.classnames_dtype = name.equal(py::str("object")) ? py::str("str") : py::str(name);
    if (c.count > 0) {
        c.text = py::object(M.g("pd").attr("Series")(c.labels).attr("dtype")).equal(py::str("object"));
        if (c.text) {
            py::list lowered;
            for (py::handle l : c.labels) lowered.append(py::str(l).attr("lower")());
            c.compare_set = lowered;
        } else {
            c.compare_set = c.labels;
        }
    }
    return c;
}

py::object checked_predictions(const kit::Module& M, const LabelContext& c, const py::object& predictions,
                               const py::object& expected_rows) {
    if (!is_ndarray(M, predictions)) kit::raise(PyExc_Exception, std::string(PRED_TYPE_MSG));
    py::object shape = predictions.attr("shape");
    py::tuple expected = py::make_tuple(expected_rows);
    if (shape.not_equal(expected)) kit::raise(PyExc_Exception, kit::fmt(PRED_SHAPE_MSG, shape, expected));
    py::object predictions_dtype = predictions.attr("dtype").attr("name");
    py::object cast;
    try {
        cast = predictions.attr("astype")(c.classnames_dtype);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_in_context(PyExc_Exception, kit::fmt(PRED_CAST_MSG, predictions_dtype, c.classnames_dtype), e);
    }
    if (c.count == 0) return cast;
    py::object predicted_classes = M.g("np").attr("unique")(cast);
    for (py::handle p : predicted_classes) {
        py::object probe = c.text ? py::object(py::str(p).attr("lower")()) : py::reinterpret_borrow<py::object>(p);
        if (!contains(c.compare_set, probe))
            kit::raise(M.g("DriftException"), kit::fmt(PRED_CLASS_MSG, predicted_classes, py::list(c.labels)));
    }
    return cast;
}

// True when `self.<name>` is the class's own method (not overridden).
bool own_method(const py::object& self, const py::object& cls, const char* name) {
    py::object bound = self.attr(name);
    if (!PyMethod_Check(bound.ptr())) return false;
    py::object fn = cls.attr(name);
    return PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr() && PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

py::object split_and_score(const kit::Module& M, const py::object& cls, Args& a) {
    py::object self = a[0], score = a[1], input_df = a[2], batch_obj = a[3], progress_bar = a[4];
    PyObject* index = PyNumber_Index(batch_obj.ptr());
    if (!index) throw py::error_already_set();
    const Py_ssize_t batch = py::reinterpret_steal<py::int_>(index).cast<Py_ssize_t>();
    if (batch < 1) kit::raise(PyExc_ValueError, kit::fmt("batch_size must be at least 1, got {}", batch_obj));
    const Py_ssize_t n = kit::len(input_df);
    py::object bar = M.g("tqdm")(py::arg("total") = n, py::arg("desc") = "Scoring training dataframe...",
                                 py::arg("file") = M.g("sys").attr("stdout"), py::arg("unit") = "rows",
                                 py::arg("dynamic_ncols") = true, py::arg("disable") = !kit::truthy(progress_bar));
    py::object probabilities = py::none(), predictions = py::none();
    try {
        const bool fast = own_method(self, cls, "_validate_score_probabilities") &&
                          own_method(self, cls, "_validate_score_predictions");
        py::object iloc = input_df.attr("iloc");
        LabelContext ctx;
        bool have_ctx = false;
        py::array_t<double> out;
        py::list chunks;
        Py_ssize_t start = 0, end = n < batch ? n : batch;
        while (start < n) {
            const Py_ssize_t rows = end - start;
            py::object result = score(iloc[py::slice(start, end, 1)]);
            auto [first, second] = unpack2(result);
            py::int_ rows_obj(rows);
            if (fast) {
                if (!have_ctx) {
                    ctx = label_context(M, self);
                    have_ctx = true;
                    out = py::array_t<double>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ctx.count)});
                }
                py::object src = checked_probabilities(M, first, rows_obj, ctx.count, true);
                StridedF64 s = strided(py::reinterpret_borrow<py::array>(src));
                double* dst = out.mutable_data() + static_cast<std::size_t>(start) * static_cast<std::size_t>(ctx.count);
                bool ok;
                {
                    py::gil_scoped_release nogil;
                    ok = kernels::copy_unit_interval(s.data, s.rs, s.cs, s.rows, s.cols, dst);
                }
                if (!ok) kit::raise(PyExc_Exception, std::string(PROBA_RANGE_MSG));
                chunks.append(checked_predictions(M, ctx, second, rows_obj));
            } else {
                py::object proba = self.attr("_validate_score_probabilities")(first, rows_obj);
                py::object preds = self.attr("_validate_score_predictions")(second, rows_obj);
                if (probabilities.is_none() && predictions.is_none()) {
                    probabilities = proba;
                    predictions = preds;
                } else {
                    probabilities = M.g("np").attr("vstack")(py::make_tuple(probabilities, proba));
                    predictions = M.g("np").attr("hstack")(py::make_tuple(predictions, preds));
                }
            }
            bar.attr("update")(py::arg("n") = rows);
            start = end;
            end = n < end + batch ? n : end + batch;
        }
        if (fast && have_ctx) {
            probabilities = out;
            predictions = kit::len(chunks) == 1 ? py::object(chunks[0]) : M.g("np").attr("concatenate")(chunks);
        }
    } catch (...) {
        try {
            bar.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    bar.attr("close")();
    return py::make_tuple(probabilities, predictions);
}

py::object probability_dataframe(const kit::Module& M, const py::object& self, const py::object& probabilities) {
    py::list names;
    for (py::handle label : self.attr("predicted_labels")) names.append(kit::fmt(PROBA_COLUMN, label));
    py::object frame = M.g("pd").attr("DataFrame")(probabilities, py::arg("columns") = names);
    bool native = false;
    if (is_ndarray(M, probabilities)) {
        py::array arr = py::reinterpret_borrow<py::array>(probabilities);
        native = arr.ndim() == 2 && arr.shape(1) >= 2 && is_native_f64(arr);
    }
    if (native) {
        auto p = kit::as_f64(probabilities);
        const std::size_t rows = static_cast<std::size_t>(p.shape(0)), cols = static_cast<std::size_t>(p.shape(1));
        py::array_t<double> gap(static_cast<py::ssize_t>(rows));
        {
            const double* src = p.data();
            double* dst = gap.mutable_data();
            py::gil_scoped_release nogil;
            kernels::top_two_gap(src, rows, cols, dst);
        }
        frame[DIFF_COLUMN] = gap;
    } else {
        py::object sorted = M.g("np").attr("sort")(probabilities, py::arg("axis") = -1);
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object last = sorted[py::make_tuple(all, py::slice(-1, PY_SSIZE_T_MAX, 1))];
        py::object second = sorted[py::make_tuple(all, py::slice(-2, -1, 1))];
        frame[DIFF_COLUMN] = last - second;
    }
    return frame;
}

py::object predicted_labels(const kit::Module& M, const py::object& self, const py::object& probabilities,
                            const py::object& predictions) {
    py::object labels = self.attr("training_labels");
    const Py_ssize_t k = kit::len(labels);
    py::list result;
    if (k == 0) return result;
    auto p = kit::as_f64(probabilities);
    if (p.ndim() != 2) kit::raise(PyExc_ValueError, std::string("probabilities must be a two-dimensional array"));
    const std::size_t rows_p = static_cast<std::size_t>(p.shape(0)), cols = static_cast<std::size_t>(p.shape(1));
    const std::size_t rows = std::min(rows_p, static_cast<std::size_t>(kit::len(predictions)));
    // Predictions coded once: equal values share a code (NaN gets -1).
    py::tuple factorized = M.g("pd").attr("factorize")(predictions);
    auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
    const std::size_t n_codes = static_cast<std::size_t>(kit::len(factorized[1]));
    std::vector<std::ptrdiff_t> slot_row;
    kernels::Placement stop;
    {
        const double* src = p.data();
        const std::int64_t* cd = codes.data();
        py::gil_scoped_release nogil;
        stop = kernels::place_labels(src, rows, cols, static_cast<std::size_t>(k), cd, n_codes, slot_row);
    }
    if (stop.stop == kernels::Placement::NoMaximum)
        kit::raise(PyExc_IndexError, std::string("index 0 is out of bounds for axis 0 with size 0"));
    if (stop.stop == kernels::Placement::OutOfSlots)
        kit::raise(PyExc_IndexError, std::string("list assignment index out of range"));
    std::vector<py::object> slots(static_cast<std::size_t>(k));
    for (std::size_t j = 0; j < slots.size(); ++j)
        if (slot_row[j] >= 0) slots[j] = predictions[py::int_(slot_row[j])];
    if (stop.stop == kernels::Placement::OneLeft) {
        // The one empty column takes the first training label not placed yet;
        // text labels are compared without regard to letter case.
        const bool text = py::object(M.g("pd").attr("Series")(labels).attr("dtype")).equal(py::str("object"));
        py::list held;
        for (auto& s : slots)
            if (s) held.append(text ? py::object(py::str(s).attr("lower")()) : s);
        py::object pick;
        for (py::handle label : labels) {
            py::object probe = text ? py::object(py::str(label).attr("lower")()) : py::reinterpret_borrow<py::object>(label);
            if (!contains(held, probe)) {
                pick = py::reinterpret_borrow<py::object>(label);
                break;
            }
        }
        if (pick)
            for (auto& s : slots)
                if (!s) {
                    s = pick;
                    break;
                }
    }
    for (auto& s : slots) {
        if (!s) s = kit::fmt("Missing Label {}", M.g("uuid").attr("uuid4")());
        result.append(s);
    }
    return result;
}

py::object balance_data(const kit::Module& M, const py::object& train, const py::object& train_y) {
    py::object pd = M.g("pd");
    const long long correct = py::int_(train_y.attr("__eq__")(1).attr("sum")());
    const long long incorrect = py::int_(train_y.attr("__eq__")(0).attr("sum")());
    if (incorrect == 0) kit::raise(M.g("DriftException"), std::string(OVERFIT_MSG));
    if (correct == 0) kit::raise(M.g("DriftException"), std::string(UNDERFIT_MSG));
    long long minority, big, small;
    if (correct > incorrect) {
        minority = 0, big = correct, small = incorrect;
    } else {
        minority = 1, big = incorrect, small = correct;
    }
    py::object mask = train_y.attr("__eq__")(minority);
    py::object supplemental_set = train.attr("iloc")[train_y[mask].attr("index")];
    py::list values;
    for (long long i = 0; i < small; ++i) values.append(minority);
    py::object supplemental_set_y = pd.attr("Series")(values);
    const long long repeat_num = static_cast<long long>(static_cast<double>(big) / static_cast<double>(small));
    const long long remaining_num = big - small * repeat_num;
    py::object new_train =
        train.attr("append")(supplemental_set.attr("sample")(remaining_num), py::arg("ignore_index") = true);
    py::object new_train_y =
        train_y.attr("append")(supplemental_set_y.attr("sample")(remaining_num), py::arg("ignore_index") = true);
    if (repeat_num > 1) {
        py::list copies, copies_y;
        for (long long i = 0; i < repeat_num - 1; ++i) {
            copies.append(supplemental_set);
            copies_y.append(supplemental_set_y);
        }
        new_train = new_train.attr("append")(copies, py::arg("ignore_index") = true);
        new_train_y = new_train_y.attr("append")(copies_y, py::arg("ignore_index") = true);
    }
    return py::make_tuple(new_train, new_train_y);
}

}  // namespace

PYBIND11_MODULE(shift_gauge, m) {
    kit::Module M(m);
    for (const char* name : {"io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid"}) M.import(name);
    M.import_from("enum", {"Enum"});
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import("sklearn");
    M.import("warnings");
    M.g("warnings").attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
    M.import_from("sklearn.ensemble", {"GradientBoostingClassifier"});
    M.import_from("sklearn.metrics", {"accuracy_score"});
    M.import_from("sklearn.model_selection",
                  {"ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split"});
    M.import_from("sklearn.preprocessing", {"LabelEncoder"});
    M.import_from("tqdm", {"tqdm"});

    // ------------------------------------------------------------ DriftDetectionModel
    kit::Class c(M, "DriftDetectionModel");
    auto model_cls = c.ref();
    c.attr("RANDOM_STATE", py::int_(111));
    M.g("np").attr("random").attr("seed")(111);

    c.method("__init__", "self, label_column, feature_columns, categorical_columns=[]",
             [M](py::object self, py::object label_column, py::object feature_columns, py::object categorical_columns) {
                 std::string version = py::str(M.g("sklearn").attr("__version__"));
                 if (version.rfind("0.24.", 0) != 0 && version.rfind("1.0.", 0) != 0)
                     kit::raise(M.g("DriftException"),
                                kit::fmt("Unsupported version {} of scikit-learn. Use a minor version of 1.0.x.",
                                         py::str(version)));
                 self.attr("label_column") = label_column;
                 self.attr("feature_columns") = feature_columns;
                 self.attr("categorical_columns") = categorical_columns;
                 if (categorical_columns.equal(py::none())) self.attr("categorical_columns") = py::list();
                 self.attr("categorical_map") = py::dict();
                 self.attr("training_labels") = py::list();
                 self.attr("predicted_labels") = py::list();
                 self.attr("ddm_features") = py::list();
                 self.attr("dd_model") = py::none();
                 self.attr("base_client_accuracy") = py::int_(0);
                 self.attr("base_predicted_accuracy") = py::int_(0);
             });

    c.method("_validate_score_probabilities", "self, probabilities, expected_rows",
             [M](py::object self, py::object probabilities, py::object expected_rows) -> py::object {
                 py::object cast = checked_probabilities(M, probabilities, expected_rows,
                                                         kit::len(self.attr("training_labels")), false);
                 StridedF64 s = strided(py::reinterpret_borrow<py::array>(cast));
                 bool ok;
                 {
                     py::gil_scoped_release nogil;
                     ok = kernels::all_unit_interval(s.data, s.rs, s.cs, s.rows, s.cols);
                 }
                 if (!ok) kit::raise(PyExc_Exception, std::string(PROBA_RANGE_MSG));
                 return cast;
             });

    c.method("_validate_score_predictions", "self, predictions, expected_rows",
             [M](py::object self, py::object predictions, py::object expected_rows) {
                 return checked_predictions(M, label_context(M, self), predictions, expected_rows);
             });

    c.method("_get_probability_dataframe", "self, probabilities",
             [M](py::object self, py::object probabilities) { return probability_dataframe(M, self, probabilities); });

    c.method("_get_predicted_labels", "self, probabilities, predictions",
             [M](py::object self, py::object probabilities, py::object predictions) {
                 return predicted_labels(M, self, probabilities, predictions);
             });

    c.method("_balance_data", "self, train, train_y",
             [M](py::object, py::object train, py::object train_y) { return balance_data(M, train, train_y); });

    c.method("_split_and_score", "self, score, input_df, batch_size, progress_bar",
             [M, model_cls](Args& a) { return split_and_score(M, *model_cls, a); });

    c.finish();

    // ------------------------------------------------------------ CustomRandomSearch
    kit::Class s(M, "CustomRandomSearch", {M.g("RandomizedSearchCV")});
    s.finish();

    // ------------------------------------------------------------ stages and errors
    py::object stage = M.enumeration("DriftModelStage", {{"READ_TRN_DATA", "READ_TRN_DATA"},
                                                          {"SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TRN_DATA"},
                                                          {"SCORE_SPLIT_TEST_DATA", "SCORE_SPLIT_TEST_DATA"},
                                                          {"CREATE_DRIFT_MODEL", "CREATE_DRIFT_MODEL"},
                                                          {"CREATE_OPTIMIZED_DRIFT_MODEL", "CREATE_OPTIMIZED_DRIFT_MODEL"},
                                                          {"STORE_DRIFT_MODEL", "STORE_DRIFT_MODEL"},
                                                          {"DRIFT_MODEL_COMPLETE", "DRIFT_MODEL_COMPLETE"},
                                                          {"DRIFT_MODEL_TRAINING_FAILED", "DRIFT_MODEL_TRAINING_FAILED"},
                                                          {"POORLY_TRAINED_DRIFT_MODEL", "POORLY_TRAINED_DRIFT_MODEL"}});
    stage.attr("__doc__") = "Enumerated type for different stages involved in drift model creation.";
    M.exception("DriftException");
}
