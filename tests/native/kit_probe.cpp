// Test-only module: exercises toolkit features that no shipped module shows yet.
#include "kit.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

namespace py = pybind11;
using kit::Args;

namespace {
// A native error type with a translator of its own.
struct Refused {};
}  // namespace

// Registration runs top to bottom, but the bodies of make_class, register and the other functions
// run only when called, so make_class can look up Base with M.g even though Base is registered
// after it.
PYBIND11_MODULE(_kit_probe, m) {
    kit::Module M(m);
    // Only a thrown Refused is turned into PermissionError("refused") here; any other exception
    // leaves this catch and goes on to the other translators, and a null pointer is skipped.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Refused&) {
            PyErr_SetString(PyExc_PermissionError, "refused");
        }
    });
    M.import("numpy", "np");
    M.import("warnings");
    // RandomizedSearchCV must be imported before the Search class below, which names it as its
    // base through M.g.
    M.import_from("sklearn.model_selection", {"RandomizedSearchCV"});

    kit::Class s(M, "Search", {M.g("RandomizedSearchCV")}, "Random search made natively.");
    s.method("__init__",
             "self, estimator, param_distributions, n_iter=10, scoring=None, n_jobs=None, refit=True, "
             "cv=None, verbose=0, pre_dispatch='2*n_jobs', random_state=None, error_score=np.nan, "
             "return_train_score=False",
             [](const kit::Names& n) {
                 // Each keyword is looked up in the signature once, at registration, so the
                 // returned body only indexes the call's arguments.
                 std::vector<kit::Arg> keywords;
                 for (const char* name : {"n_iter", "scoring", "n_jobs", "refit", "cv", "verbose", "pre_dispatch",
                                          "random_state", "error_score", "return_train_score"})
                     keywords.push_back(n(name));
                 return [self = n("self"), estimator = n("estimator"), space = n("param_distributions"),
                         keywords](const kit::Ctx& M, Args& a) {
                     py::dict kw;
                     // Each dict key is read back from the signature by the argument's index, so
                     // n_iter, for example, is passed as n_iter=10 when the caller leaves it out.
                     for (kit::Arg k : keywords) kw[py::str(a.sig->params[k.index].name)] = a[k];
                     // estimator and param_distributions go to the parent __init__ by position and
                     // every other parameter by keyword.
                     M.super(a[self]).attr("__init__")(a[estimator], a[space], **kw);
                 };
             });
    s.finish();

    // A class built at call time, with every body taking the context.
    M.def("make_class", "name: str", [](const kit::Ctx& M, py::object name) {
        // The base is found by name at call time, and a new class is built on every call, even for
        // a repeated name.
        kit::Class k(M, py::str(name).cast<std::string>().c_str(), {M.g("Base")});
        k.method("__init__", "self, size", [](const kit::Ctx& M, py::object self, py::object size) {
            // Base.__init__ runs first, so every instance also gets based = True.
            M.super(self).attr("__init__")();
            self.attr("_size") = size;
        });
        k.property(
            "size", [](py::object self) { return self.attr("_size"); },
            [](const kit::Ctx& M, py::object self, py::object value) {
                // The comparison result is a Python object tested for truth; a size of -1 raises
                // ValueError and leaves _size as it was.
                if (kit::truthy(kit::lt(value, py::int_(0)))) kit::raise(PyExc_ValueError, "size must not be negative");
                self.attr("_size") = value;
                // set_by records the name of the context's class.
                self.attr("set_by") = M.cls.attr("__name__");
            });
        return k.finish();
    });
    kit::Class base(M, "Base");
    base.method("__init__", "self", [](py::object self) { self.attr("based") = true; });
    base.finish();

    // Registration mistakes, made at call time: each raises ImportError.
    M.def("register", "mistake: str", [](const kit::Ctx& M, py::object which) {
        // At most one branch matches; an unknown string registers no method before finish.
        std::string mistake = py::str(which);
        kit::Class k(M, "Faulty");
        // arity: the body takes one parameter where the signature declares two.
        if (mistake == "arity") k.method("f", "self, x", [](py::object self) { return self; });
        if (mistake == "ctx arity") k.method("f", "self", [](const kit::Ctx&, py::object s, py::object) { return s; });
        if (mistake == "name")
            k.method("f", "self, x", [](const kit::Names& n) {
                // name: the body asks for y, which the signature lacks.
                return [y = n("y")](const kit::Ctx&, Args& a) { return a[y]; };
            });
        if (mistake == "annotation") k.method("f", "self, column: DataColumn", [](py::object, py::object c) { return c; });
        if (mistake == "twice") k.method("f", "self, x, x", [](py::object, py::object, py::object) {});
        // order: a parameter without a default follows one with a default.
        if (mistake == "order") k.method("f", "self, x=1, y", [](py::object, py::object, py::object) {});
        if (mistake == "default") k.method("f", "self, x=undefined_name", [](py::object, py::object) {});
        if (mistake == "no self") k.method("f", "", []() {});
        return k.finish();
    });

    M.def("import_names", "module: str, names: list", [](const kit::Ctx& M, py::object module, py::object names) {
        std::string mod = py::str(module);
        // Names are imported one call at a time, so a failing name stops the loop after the
        // earlier ones are already imported.
        for (py::handle n : names) {
            std::string name = py::str(n);
            M.import_from(mod.c_str(), {name.c_str()});
        }
    });
    M.def("compare", "a, b, op: str", [](py::object a, py::object b, py::object op) -> py::object {
        std::string o = py::str(op);
        if (o == "==") return kit::eq(a, b);
        if (o == "!=") return kit::ne(a, b);
        if (o == "<") return kit::lt(a, b);
        if (o == "<=") return kit::le(a, b);
        if (o == ">") return kit::gt(a, b);
        if (o == ">=") return kit::ge(a, b);
        // Any op other than the six above is treated as "in", testing whether a is contained in b.
        return py::bool_(kit::contains(b, a));  // "in"
    });
    M.def("entered", "cm, fail: str = ''", [](py::object cm, py::object fail) {
        py::list seen;
        // An empty fail runs the block without error; a non-empty string raises ValueError inside
        // it; None passes the truth test below and throws a native out_of_range instead.
        kit::with(cm, [&](py::object value) {
            seen.append(value);
            if (kit::truthy(fail)) kit::raise(PyExc_ValueError, fail);
            if (kit::truthy(kit::eq(fail, py::none()))) throw std::out_of_range("native");
        });
        // "after" is appended only when the block finished without an exception.
        seen.append("after");
        return seen;
    });
    M.def("closed", "obj, fail: str = ''", [](py::object obj, py::object fail) {
        kit::closing(obj, [&] {
            if (kit::truthy(fail)) kit::raise(PyExc_ValueError, fail);
        });
    });
    M.def("is_own", "name: str, home=None", [](const kit::Ctx& M, py::object name, py::object home) {
        // Without home, the check is made against the module's own name.
        std::string n = py::str(name), h = home.is_none() ? M.name : std::string(py::str(home));
        return M.is_own(n.c_str(), h.c_str());
    });
    // A new function with defaults whose references the collector has dropped,
    // as when it frees a cycle the function is part of.
    M.def("collected_function", "", [](const kit::Ctx& M) {
        // The defaults include a mutable list and a keyword-only tuple, so tp_clear below has
        // references to drop.
        py::object fn = kit::make_function(M, "gone", "gone", "a, b=[], *, c=()",
                                           kit::to_body([](py::object a, py::object, py::object) { return a; }),
                                           nullptr, false);
        // A negative result from tp_clear means Python has set an error, which is raised from
        // here.
        if (Py_TYPE(fn.ptr())->tp_clear(fn.ptr()) < 0) throw py::error_already_set();
        return fn;
    });
    // body() inside the toolkit's warning-silencing block of the given warnings module
    M.def("ignoring", "warnings, body", [](py::object warnings, py::object body) {
        py::object result;
        // result stays empty if body raises, since the assignment never runs.
        kit::ignoring_warnings(warnings, [&] { result = body(); });
        return result;
    });
    // started(), then a loop of `seconds` that only ticks a Pulse, or that sleeps in
    // turns of a millisecond with the GIL released
    M.def("ticking", "started, seconds", [](py::object started, py::object seconds) {
        started();
        kit::Pulse pulse;
        // seconds is converted to a C++ double, so a value that cannot be cast fails before the
        // loop starts.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds.cast<double>());
        while (std::chrono::steady_clock::now() < end) pulse.tick();
    });
    M.def("released", "started, seconds", [](py::object started, py::object seconds) {
        started();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds.cast<double>());
        while (std::chrono::steady_clock::now() < end) {
            // The NoGil is made and destroyed on every turn, so it spans only that turn's
            // millisecond of sleep.
            kit::NoGil nogil(kit::NoGil::threshold);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    M.def("count", "iterable", [](py::object iterable) {
        py::object it = kit::iter(iterable), item;
        Py_ssize_t n = 0;
        while (kit::next(it, item)) ++n;
        return n;
    });

    M.def("plain_column", "series, floats=False", [](py::object series, py::object floats) {
        // floats picks NullableInts::Float64, otherwise NullableInts::Int64.
        return kit::plain_column(series, kit::truthy(floats) ? kit::NullableInts::Float64 : kit::NullableInts::Int64);
    });
    M.def("plain_frame", "frame, floats=False", [](py::object frame, py::object floats) {
        return kit::plain_frame(frame, kit::truthy(floats) ? kit::NullableInts::Float64 : kit::NullableInts::Int64);
    });
    M.def("plain_values", "obj", [](py::object obj) {
        py::object values = kit::plain_values(obj);
        // A null result from plain_values is returned as None.
        return values ? values : py::none();
    });

    M.def("own_objects", "values", [](py::object values) { return kit::own_objects(values); });

    kit::Class c(M, "Shape");
    c.method("__init__", "self, size: float = 1.0", [](py::object self, py::object size) { self.attr("size") = size; });
    c.class_method("make", "cls, size: float", [](py::object cls, py::object size) { return cls(size); });
    c.static_method("twice", "x: float", [](py::object x) { return py::float_(2.0 * x.cast<double>()); });
    // whether the converted buffer suits a double* (and what it holds)
    c.static_method("as_doubles", "values", [](py::object values) {
        auto a = kit::as_f64(values);
        // The check uses the data address of the converted buffer, and the tuple carries both the
        // flag and the buffer.
        bool aligned = reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
        return py::make_tuple(aligned, a);
    });
    c.method("describe", "self, *parts, sep: str = ', ', **extra", [](Args& a) {
        // describe("a", "b", sep="-", k=1) gives ("a-b", {"k": 1}): sep joins the *parts tuple and
        // extra holds the remaining keywords.
        return py::make_tuple(a["sep"].attr("join")(a["parts"]), a["extra"]);
    });
    c.method("shared", "self, bucket=[]", [](py::object, py::object bucket) {
        // The list passed in is changed in place and returned.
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
        // pybind11 turns out_of_range, bad_alloc, invalid_argument and runtime_error into
        // IndexError, MemoryError, ValueError and RuntimeError; Refused goes through the local
        // translator; any unlisted kind throws runtime_error.
        if (k == "value") throw py::value_error("bad value");
        if (k == "interrupt") kit::raise(PyExc_KeyboardInterrupt);
        if (k == "index") throw std::out_of_range("bad index");
        if (k == "memory") throw std::bad_alloc();
        if (k == "argument") throw std::invalid_argument("bad argument");
        if (k == "refused") throw Refused();
        if (k == "int") throw 42;
        throw std::runtime_error("native failure");
    });
    // The getter always throws an int, which is not a std::exception.
    c.property("broken", [](py::object) -> py::object { throw 42; });
    c.finish();
}
