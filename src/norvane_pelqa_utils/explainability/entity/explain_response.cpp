// Explanation records: predictions with their weighted features, errors, and
// the schema that dumps a record as a JSON-ready dictionary.
#include "kit.hpp"

namespace py = pybind11;

namespace {

// Leaves Python's own containers and scalars as they are, turning NumPy
// scalars and arrays and tuples into plain values and lists.
py::object plain(const kit::Module& M, const py::handle& v) {
    // The recursion counter turns a list or dictionary that contains itself into a RecursionError
    // rather than a crash of the C stack; the Leave guard undoes the count on every return and
    // every exception, so each entry is matched by exactly one exit.
    if (Py_EnterRecursiveCall(" while dumping an explanation")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::object np = M.g("np");
    // A NumPy scalar's tolist() gives the matching Python scalar and an array's gives nested
    // lists, which are passed through again so that anything inside is converted too:
    // np.float32(0.5) becomes 0.5 and np.array([[1, 2]]) becomes [[1, 2]].
    if (py::isinstance(v, np.attr("generic")) || py::isinstance(v, np.attr("ndarray")))
        return plain(M, v.attr("tolist")());
    // Lists and tuples both come out as new lists, since JSON has no tuple; the caller's sequence
    // is not changed.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        py::list out;
        for (py::handle x : v) out.append(plain(M, x));
        return out;
    }
    if (PyDict_Check(v.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            // held: the key's item() may change the dictionary
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            py::object value = py::reinterpret_borrow<py::object>(item.second);
            // Only NumPy scalar keys are changed, to their Python values, so np.int64(3) and 3 end
            // up as the same key and the later one wins; values are converted in full.
            if (py::isinstance(key, np.attr("generic"))) key = key.attr("item")();
            out[key] = plain(M, value);
        }
        return out;
    }
    // Strings, numbers, None and any other object come back as themselves.
    return py::reinterpret_borrow<py::object>(v);
}

py::object dump_features(const kit::Module& M, const py::object& features) {
    // None stays None, so a prediction without features is told apart from one with an empty list,
    // which dumps as [].
    if (kit::is_none(features)) return py::none();
    py::list out;
    for (py::handle f : features) {
        py::dict d;
        // Any object with feature_name and weight attributes is read, not only an
        // ExplanationFeature.
        d["feature_name"] = plain(M, f.attr("feature_name"));
        d["weight"] = plain(M, f.attr("weight"));
        out.append(d);
    }
    return out;
}

py::object dump_error(const kit::Module& M, const py::object& error) {
    if (kit::is_none(error)) return py::none();
    py::dict d;
    d["code"] = plain(M, error.attr("code"));
    d["message"] = plain(M, error.attr("message"));
    py::object target = error.attr("target");
    // A missing target dumps as None, while a present one must have type and name attributes.
    if (kit::is_none(target)) {
        d["target"] = py::none();
    } else {
        py::dict t;
        t["type"] = plain(M, target.attr("type"));
        t["name"] = plain(M, target.attr("name"));
        d["target"] = t;
    }
    d["vals"] = plain(M, error.attr("vals"));
    return d;
}

}  // namespace

PYBIND11_MODULE(explain_response, m) {
    m.doc() =
        "Explanation records.\n\n"
        "- Prediction(value=, explanation_features=, probability=): one prediction of a record;\n"
        "  explanation_features is a list of ExplanationFeature or None.\n"
        "- ExplanationFeature(feature_name, weight): one weighted feature.\n"
        "- LimeExplanation(predictions=None, error=None): a row's record, its predictions or its error.\n"
        "- Error(code=, message=, target=, vals=) with ErrorTarget(type, name), e.g. ('field', 'lime').\n"
        "- LimeExplanationSchema().dump(explanation) returns a new JSON-ready dictionary with every field:\n"
        "  {'predictions': [{'value', 'probability', 'explanation_features': [{'feature_name', 'weight'}]\n"
        "  or None}] or None, 'error': {'code', 'message', 'target': {'type', 'name'} or None, 'vals'}\n"
        "  or None}; NumPy values become plain numbers and lists.";
    kit::Module M(m);
    M.import("numpy", "np");

    // The record classes only store their arguments, unchecked and unconverted; NumPy values
    // become plain ones only when the schema dumps them.
    kit::Class p(M, "Prediction", {}, "One prediction of an explanation record.");
    p.method("__init__", "self, value=None, explanation_features=None, probability=None",
             [](py::object self, py::object value, py::object explanation_features, py::object probability) {
                 self.attr("value") = value;
                 self.attr("explanation_features") = explanation_features;
                 self.attr("probability") = probability;
             });
    p.finish();

    kit::Class f(M, "ExplanationFeature", {}, "One feature of an explanation with its weight.");
    f.method("__init__", "self, feature_name, weight", [](py::object self, py::object name, py::object weight) {
        self.attr("feature_name") = name;
        self.attr("weight") = weight;
    });
    f.finish();

    kit::Class t(M, "ErrorTarget", {}, "What an error refers to: its kind and name.");
    t.method("__init__", "self, type, name", [](py::object self, py::object type, py::object name) {
        self.attr("type") = type;
        self.attr("name") = name;
    });
    t.finish();

    kit::Class e(M, "Error", {}, "An error record: code, message, target and the message's values.");
    e.method("__init__", "self, code=None, message=None, target=None, vals=None",
             [](py::object self, py::object code, py::object message, py::object target, py::object vals) {
                 self.attr("code") = code;
                 self.attr("message") = message;
                 self.attr("target") = target;
                 self.attr("vals") = vals;
             });
    e.finish();

    kit::Class l(M, "LimeExplanation", {}, "The explanation of one row: its predictions, or the error.");
    l.method("__init__", "self, predictions=None, error=None",
             [](py::object self, py::object predictions, py::object error) {
                 self.attr("predictions") = predictions;
                 self.attr("error") = error;
             });
    l.finish();

    kit::Class s(M, "LimeExplanationSchema", {}, "Writes an explanation as a JSON-ready dictionary.");
    s.method(
        "dump", "self, explanation",
        [](const kit::Ctx& M, py::object, py::object explanation) {
            // The record is read by attribute and never changed; both keys are always written,
            // each as None when the record has none.
            py::dict out;
            py::object predictions = explanation.attr("predictions");
            if (kit::is_none(predictions)) {
                out["predictions"] = py::none();
            } else {
                py::list list;
                // Any iterable of predictions is read once, in order, each needing value,
                // probability and explanation_features attributes.
                for (py::handle pr : predictions) {
                    py::dict d;
                    d["value"] = plain(M, pr.attr("value"));
                    d["probability"] = plain(M, pr.attr("probability"));
                    d["explanation_features"] = dump_features(M, pr.attr("explanation_features"));
                    list.append(d);
                }
                out["predictions"] = list;
            }
            out["error"] = dump_error(M, explanation.attr("error"));
            return out;
        },
        "A new JSON-ready dictionary with every field of the explanation.");
    s.finish();
}
