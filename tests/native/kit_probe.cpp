// Test-only module: exercises toolkit features that no shipped module shows yet.
#include "kit.hpp"

#include <cstdint>

namespace py = pybind11;
using kit::Args;

namespace {
// A native error type with a translator of its own.
struct Refused {};
}  // namespace

PYBIND11_MODULE(_kit_probe, m) {
    kit::Module M(m);
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Refused&) {
            PyErr_SetString(PyExc_PermissionError, "refused");
        }
    });
    M.import("numpy", "np");
    M.import("warnings");
    M.import_from("sklearn.model_selection", {"RandomizedSearchCV"});

    kit::Class s(M, "Search", {M.g("RandomizedSearchCV")}, "Random search made natively.");
    auto search = s.ref();
    s.method("__init__",
             "self, estimator, param_distributions, n_iter=10, scoring=None, n_jobs=None, refit=True, "
             "cv=None, verbose=0, pre_dispatch='2*n_jobs', random_state=None, error_score=np.nan, "
             "return_train_score=False",
             [search](Args& a) {
                 py::object parent = kit::super(*search, a[0]);
                 parent.attr("__init__")(a[1], a[2], py::arg("n_iter") = a[3], py::arg("scoring") = a[4],
                                         py::arg("n_jobs") = a[5], py::arg("refit") = a[6], py::arg("cv") = a[7],
                                         py::arg("verbose") = a[8], py::arg("pre_dispatch") = a[9],
                                         py::arg("random_state") = a[10], py::arg("error_score") = a[11],
                                         py::arg("return_train_score") = a[12]);
             });
    s.finish();

    kit::Class c(M, "Shape");
    c.method("__init__", "self, size: float = 1.0", [](py::object self, py::object size) { self.attr("size") = size; });
    c.class_method("make", "cls, size: float", [](py::object cls, py::object size) { return cls(size); });
    c.static_method("twice", "x: float", [](py::object x) { return py::float_(2.0 * x.cast<double>()); });
    // whether the converted buffer suits a double* (and what it holds)
    c.static_method("as_doubles", "values", [](py::object values) {
        auto a = kit::as_f64(values);
        bool aligned = reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
        return py::make_tuple(aligned, a);
    });
    c.method("describe", "self, *parts, sep: str = ', ', **extra", [](Args& a) {
        return py::make_tuple(a["sep"].attr("join")(a["parts"]), a["extra"]);
    });
    c.method("shared", "self, bucket=[]", [](py::object, py::object bucket) {
        bucket.attr("append")(1);
        return bucket;
    });
    c.method("keys", "self, mapping: dict", [](py::object, py::object mapping) { return py::list(mapping); });
    c.method("__hidden", "self", [](py::object) { return py::str("hidden"); });
    c.method("rounded", "self, x, digits", [](py::object, py::object x, py::object d) {
        return kit::round(x, d.cast<int>());
    });
    c.method("shout", "self, text", [](py::object, py::object text) {
        kit::warn(PyExc_UserWarning, kit::fmt("careful: {}", text));
    });
    c.method("say", "self, items: list", [](py::object, py::object items) {
        kit::print(kit::fmt("items {} of shape {}", items, py::make_tuple(2, 3)));
    });
    c.method("fail", "self, kind", [](py::object, py::object kind) {
        std::string k = py::str(kind);
        if (k == "value") throw py::value_error("bad value");
        if (k == "interrupt") kit::raise(PyExc_KeyboardInterrupt);
        if (k == "index") throw std::out_of_range("bad index");
        if (k == "memory") throw std::bad_alloc();
        if (k == "argument") throw std::invalid_argument("bad argument");
        if (k == "refused") throw Refused();
        if (k == "int") throw 42;
        throw std::runtime_error("native failure");
    });
    c.property("broken", [](py::object) -> py::object { throw 42; });
    c.finish();
}
