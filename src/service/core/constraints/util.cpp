// Distribution helpers of the service-core constraints: fitting, outlier
// removal and outlier tests, numeric ranges, user overrides.
#include "kit.hpp"
#include "outliers.hpp"
#include "override_rule.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace py = pybind11;

namespace {

// ------------------------------------------------------- object arithmetic

py::object add(py::handle a, py::handle b) { return kit::steal(PyNumber_Add(a.ptr(), b.ptr())); }
// The helpers apply Python's own `+`, `-`, `*` and `[]`. Results therefore keep the operands'
// types: a plain int, a NumPy scalar or a pandas object each follows its own arithmetic rules.
py::object sub(py::handle a, py::handle b) { return kit::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return kit::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
// An exact `str` is compared directly with the ASCII text. Any other object goes through the
// interpreter's `==` against a `str`, so its own `__eq__` decides.
bool equals(py::handle a, const char* text) {
    if (PyUnicode_CheckExact(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return kit::truthy(kit::compare(a, py::str(text), Py_EQ));
}
// This is `container[key]`, as the subscript operator does it. Dicts, lists, arrays and Series all
// work, and each raises its own error for a missing key.
py::object item(py::handle container, py::handle key) { return kit::steal(PyObject_GetItem(container.ptr(), key.ptr())); }


// ------------------------------------------------------- interval tests

enum class Family { Uniform, Beta, Norm, Expon };

// Objects the native paths need, kept for the life of the process.
struct Natives {
    // Compared by identity in fast_number and edge_for. Its instances are read with
    // PyFloat_AS_DOUBLE because the type is a float subclass.
    PyTypeObject* np_float64 = nullptr;
    // truth returns np_true or np_false when a NumPy float64 took part, so the result has the type
    // NumPy's own comparison would give.
    PyObject* np_true = nullptr;
    PyObject* np_false = nullptr;
};
// Filled once when the module is imported. The references are released from their holders and
// never dropped.
Natives nat;

// Uniform and beta start at loc. Norm starts at loc - 6*scale and expon at loc - 0.1*scale. For
// example, norm with loc 10 and scale 2 gives -2.
py::object lower_bound(Family f, py::handle loc, py::handle scale) {
    switch (f) {
        case Family::Uniform:
        case Family::Beta: return py::reinterpret_borrow<py::object>(loc);
        case Family::Norm: return sub(loc, mul(py::int_(6), scale));
        case Family::Expon: return sub(loc, mul(py::float_(0.1), scale));
    }
    // Reached only with a value outside the enumeration, since every member returns above.
    return py::none();
}

// Uniform and beta end at loc + scale. Norm ends at loc + 6*scale and expon at loc + 9.21*scale.
// For example, expon with loc 0 and scale 1 spans [-0.1, 9.21].
py::object upper_bound(Family f, py::handle loc, py::handle scale) {
    switch (f) {
        case Family::Uniform:
        case Family::Beta: return add(loc, scale);
        case Family::Norm: return add(loc, mul(py::int_(6), scale));
        case Family::Expon: return add(loc, mul(py::float_(9.21), scale));
    }
    return py::none();
}

// A plain float, or a NumPy float64 (flagged); with `ints`, also a plain int
// that a double holds exactly, which compares with a float as the double does.
bool fast_number(PyObject* o, double& d, bool& numpy, bool ints) {
    // Only an exact float qualifies here. Other float subclasses fall through to the object path.
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        numpy = false;
        return true;
    }
    if (Py_TYPE(o) == nat.np_float64) {
        d = PyFloat_AS_DOUBLE(o);  // a float subclass holding its double
        numpy = true;
        return true;
    }
    // Ints are accepted only for the value. Loc and scale are called with `ints` false, because
    // Python computes int bounds exactly, which double arithmetic would not reproduce.
    if (ints && PyLong_CheckExact(o)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        // A return of -1 with an error set means the conversion itself failed, so that error is
        // re-raised.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        // Every integer up to 2**53 in magnitude is an exact double. 2**53 + 1 would round to
        // 2**53, so it is sent to the object path.
        const long long lim = 1LL << 53;
        if (x > lim || x < -lim) return false;
        d = static_cast<double>(x);
        numpy = false;
        return true;
    }
    return false;
}

// The four objects are singletons, so a borrowed reference is enough.
py::object truth(bool b, bool numpy) {
    PyObject* r = numpy ? (b ? nat.np_true : nat.np_false) : (b ? Py_True : Py_False);
    return py::reinterpret_borrow<py::object>(r);
}

// value < L or value > U, returning the comparison that decided; U is formed
// only when the value is not below L.
py::object interval_outlier(Family f, py::handle value, py::handle loc, py::handle scale) {
    double v, l, s;
    bool nv, nl, ns;
    if (fast_number(value.ptr(), v, nv, true) && fast_number(loc.ptr(), l, nl, false) &&
        fast_number(scale.ptr(), s, ns, false)) {
        double lo, hi;
        // The upper bound involves loc and scale for every family. A NumPy bool is returned when
        // the value or an operand of the deciding bound was a float64.
        bool lo_np, hi_np = nl || ns;
        switch (f) {
            case Family::Uniform:
            case Family::Beta:
                // For uniform and beta the lower bound is loc alone, so only loc's type matters to
                // it.
                lo = l, hi = l + s, lo_np = nl;
                break;
            case Family::Norm:
                lo = l - 6.0 * s, hi = l + 6.0 * s, lo_np = nl || ns;
                break;
            default:
                // This branch handles Expon, the only member left.
                lo = l - 0.1 * s, hi = l + 9.21 * s, lo_np = nl || ns;
                break;
        }
        // A NaN value fails both comparisons and is reported as no outlier, matching Python's
        // float comparisons.
        if (v < lo) return truth(true, nv || lo_np);
        return truth(v > hi, nv || hi_np);
    }
    // The comparison result is returned as given, so its type (Python bool, np.bool_ or otherwise)
    // is preserved.
    py::object below = kit::compare(value, lower_bound(f, loc, scale), Py_LT);
    if (kit::truthy(below)) return below;
    return kit::compare(value, upper_bound(f, loc, scale), Py_GT);
}

// ------------------------------------------------------- vectorised form

// How a double v compares with a bound object B as the interpreter compares
// a float with it: `v < B` for the lower edge, `v > B` for the upper edge.
// False when B is of a type whose comparison this cannot reproduce.
bool edge_for(py::handle bound, bool upper, kernels::Edge& e) {
    // The edge records a double and a flag for whether equality also passes. A float or float64
    // bound gives a strict edge at its own value.
    PyObject* b = bound.ptr();
    if (PyFloat_CheckExact(b) || Py_TYPE(b) == nat.np_float64) {
        e = {PyFloat_AS_DOUBLE(b), false};
        return true;
    }
    // Bool is included because it is an int subclass compared exactly. Any other type makes the
    // caller fall back to per-value comparisons.
    if (!(PyLong_CheckExact(b) || PyBool_Check(b))) return false;
    // Integers compare exactly with floats: round to the nearest double and
    // make the edge inclusive on the side where rounding moved it.
    const double inf = std::numeric_limits<double>::infinity();
    double d = PyLong_AsDouble(b);
    // OverflowError means the integer lies beyond the double range; any other error is re-raised.
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        // The sign is taken by exact comparison, since `d` is unusable here.
        bool positive = kit::truthy(kit::compare(bound, py::int_(0), Py_GT));
        // beyond every finite double: only the infinity on its side passes it
        if (positive) e = {inf, upper};
        else e = {-inf, !upper};
        return true;
    }
    // Example: B = 2**53 + 1 rounds to d = 2**53 < B. As a lower edge it becomes inclusive, so v =
    // 2**53 counts as below, as Python's `2**53 < 2**53 + 1` says.
    py::float_ df(d);
    if (kit::truthy(kit::compare(df, bound, Py_EQ))) e = {d, false};
    else if (kit::truthy(kit::compare(df, bound, Py_LT))) e = {d, !upper};  // d < B
    else e = {d, upper};                                             // d > B
    return true;
}

// `replaced`: the module's test for this family when it is no longer its own;
// each value then goes through it, as the per-value dispatcher would call it.
py::array_t<bool> mask_of(py::handle values_obj, py::handle np, Family f, bool beta, py::handle loc,
                          py::handle scale, const py::object& replaced = py::object()) {
    // Ints, bools and NaN-bearing inputs all become float64. Input that cannot convert raises
    // NumPy's error here.
    py::object arr = np.attr("asarray")(values_obj, py::arg("dtype") = np.attr("float64"));
    // A 0-d or 2-D input raises ValueError naming its shape.
    if (py::cast<int>(arr.attr("ndim")) != 1)
        kit::raise(PyExc_ValueError, kit::fmt("values must be one-dimensional, got shape {}", arr.attr("shape")));
    auto v = kit::as_f64(arr);
    const auto n = static_cast<std::size_t>(v.shape(0));
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* o = out.mutable_data();
    const double* x = v.data();
    // Beta records have no loc or scale, and is_distribution_outlier returns False for them, so
    // the mask is all false.
    if (beta) {
        std::fill(o, o + n, false);
        return out;
    }
    // Each element is passed as a plain Python float, with loc and scale as keywords, exactly as
    // the dispatcher calls a replaced test.
    if (replaced) {
        kit::Pulse pulse;
        for (std::size_t i = 0; i < n; ++i) {
            o[i] = kit::truthy(replaced(py::float_(x[i]), py::arg("loc") = loc, py::arg("scale") = scale));
            pulse.tick();
        }
        return out;
    }
    // The lower bound is formed before anything else, so an error in forming it propagates at
    // once, even for empty input.
    py::object lo = lower_bound(f, loc, scale);
    // The upper bound is formed only for values not below the lower one, so an
    // error in forming it counts only when such a value exists.
    py::object hi;
    bool hi_failed = false;
    py::object hi_error;
    try {
        hi = upper_bound(f, loc, scale);
    } catch (py::error_already_set& err) {
        // Only Exception subclasses are deferred. Others, such as KeyboardInterrupt, propagate
        // immediately.
        if (!err.matches(PyExc_Exception)) throw;
        hi_failed = true;
        hi_error = py::reinterpret_borrow<py::object>(err.value());
    }
    kernels::Edge el, eh;
    // The kernels are used only when each needed bound compares like a double. After a failed
    // upper bound, only the lower one is needed.
    bool fast = edge_for(lo, false, el) && (hi_failed || edge_for(hi, true, eh));
    if (fast) {
        // Every value must be below the lower bound; otherwise the deferred error is raised, as
        // the scalar test would raise on such a value. Empty input returns an empty mask.
        if (hi_failed) {
            bool all_below;
            {
                // The scope closes before kit::raise, which needs the interpreter lock back.
                kit::NoGil nogil(n);
                kernels::below(x, n, el, o);
                all_below = std::all_of(o, o + n, [](bool b) { return b; });
            }
            if (!all_below) kit::raise(py::type::of(hi_error), hi_error);
            return out;
        }
        kit::NoGil nogil(n);
        kernels::outside(x, n, el, eh, o);
        return out;
    }
    // Bounds of other types: the interpreter's own comparisons, value by value.
    kit::Pulse pulse;
    for (std::size_t i = 0; i < n; ++i) {
        pulse.tick();
        py::float_ val(x[i]);
        if (kit::truthy(kit::compare(val, lo, Py_LT))) {
            o[i] = true;
            continue;
        }
        if (hi_failed) kit::raise(py::type::of(hi_error), hi_error);
        o[i] = kit::truthy(kit::compare(val, hi, Py_GT));
    }
    return out;
}

// ------------------------------------------------------- the dispatcher

// The module's test for a family, by name.
const char* test_name(Family f) {
    // Beta never reaches this function, because both callers check it first.
    return f == Family::Expon ? "is_expon_outlier" : f == Family::Norm ? "is_norm_outlier" : "is_uniform_outlier";
}


// When `beta` is set, family, loc and scale are left unset.
struct Record {
    bool beta = false;
    Family family = Family::Uniform;
    py::object loc, scale;
};

// Reads a distribution record the way the per-value test does: name first,
// then "loc" and "scale" of its parameters.
Record read_record(py::handle distribution) {
    // Using `.get` means a missing name gives None and ends in the unknown-distribution error.
    // Missing parameters give an empty dict, so reading "loc" raises KeyError.
    py::object get = distribution.attr("get");
    py::object name = get("name");
    py::object parameters = get("parameters", py::dict());
    Record r;
    // Beta returns before the parameters are read, so beta records need no loc or scale.
    if (equals(name, "beta")) {
        r.beta = true;
        return r;
    }
    if (equals(name, "expon")) r.family = Family::Expon;
    else if (equals(name, "norm")) r.family = Family::Norm;
    else if (equals(name, "uniform")) r.family = Family::Uniform;
    else kit::raise(PyExc_Exception, kit::fmt("Unknown distribution {} encountered", name));
    r.loc = item(parameters, py::str("loc"));
    r.scale = item(parameters, py::str("scale"));
    return r;
}

}  // namespace

// The imported names become module globals that the functions read through M.g on each call.
// Rebinding a global, such as is_norm_outlier, therefore changes what later calls use.
PYBIND11_MODULE(util, m) {
    kit::Module M(m);
    M.import("warnings");
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import("scipy.stats", "st");
    M.import_from("service.core.constraints.constants", {"RANGE_BUFFER_CONSTANT"});

    {
        // These references stay held for the life of the process, backing the `nat` lookups.
        py::object np = M.g("np");
        py::object f64 = np.attr("float64");
        nat.np_float64 = reinterpret_cast<PyTypeObject*>(f64.release().ptr());
        nat.np_true = py::object(np.attr("True_")).release().ptr();
        nat.np_false = py::object(np.attr("False_")).release().ptr();
    }

    // ------------------------------------------------------------ fitting

    M.def("get_distribution_params", "distribution", [](const kit::Ctx& M, py::object distribution) {
        // For example, "a, b" becomes ["a", "b"]. Then loc is appended for discrete families, or
        // loc and scale for continuous ones, by membership in SciPy's name lists. Norm, which has
        // no shapes, gives ["loc", "scale"].
        py::list params;
        py::object shapes = distribution.attr("shapes");
        if (kit::truthy(shapes))
            for (py::handle piece : shapes.attr("split")(","))
                params.append(piece.attr("strip")());
        py::object name = distribution.attr("name");
        py::object st = M.g("st");
        auto among = [&](const char* family) {
            int r = PySequence_Contains(st.attr(family).attr("_distn_names").ptr(), name.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        if (among("_discrete_distns")) {
            params.append("loc");
        } else if (among("_continuous_distns")) {
            params.append("loc");
            params.append("scale");
        }
        return params;
    }, "Names of a SciPy distribution's parameters: shape names, then loc (and scale).");

    // Q1 and Q3 are taken as the first and last entries of `percentiles`. For [10, ..., 20], the
    // IQR is 10, the fences are -5 and 35, and a value of 40 is dropped.
    M.def("remove_outliers", "column, percentiles", [](py::object column, py::object percentiles) {
        py::object new_column = column.attr("copy")();
        py::object last = item(percentiles, py::int_(-1));
        py::object first = item(percentiles, py::int_(0));
        py::object iqr = sub(last, first);
        py::object lower = sub(first, mul(iqr, py::float_(1.5)));
        py::object upper = add(last, mul(iqr, py::float_(1.5)));
        py::object outside = kit::steal(PyNumber_Or(kit::compare(new_column, lower, Py_LT).ptr(), kit::compare(new_column, upper, Py_GT).ptr()));
        // select by position: labels may repeat; a missing value (NA too) is no outlier
        py::object flagged = outside.attr("to_numpy")(py::arg("dtype") = kit::builtin("bool"), py::arg("na_value") = false);
        // After inversion, `keep` is true for values inside the fences and for missing values.
        py::object keep = kit::steal(PyNumber_Invert(flagged.ptr()));
        return item(new_column, keep);
    }, "The column without the values outside its interquartile fences (a new Series).");

    // Each family is fitted and KS-tested. A family wins only with a p-value strictly above both
    // 0.05 and the best so far, so ties keep the earlier family. For p-values 0.03, 0.2 and 0.4,
    // norm wins; if none exceeds 0.05, the result is None.
    M.def("get_best_distribution", "column", [](const kit::Ctx& M, py::object column) -> py::object {
        py::object st = M.g("st");
        py::list candidates;
        candidates.append(st.attr("uniform"));
        candidates.append(st.attr("expon"));
        candidates.append(st.attr("norm"));
        py::object best, best_params;
        py::object best_p = py::float_(0.0);
        bool dist_found = false;
        for (py::handle dist : candidates) {
            try {
                // Warnings raised during fitting and testing are suppressed. An exception in
                // either is printed, and that family is skipped.
                kit::ignoring_warnings(M.g("warnings"), [&] {
                    py::object params = dist.attr("fit")(column);
                    py::object p = kit::unpack2(M.g("st").attr("kstest")(column, dist.attr("name"), py::arg("args") = params)).second;
                    if (kit::truthy(kit::gt(p, best_p)) && kit::truthy(kit::gt(p, py::float_(0.05)))) {
                        best = py::reinterpret_borrow<py::object>(dist);
                        best_params = params;
                        best_p = p;
                        dist_found = true;
                    }
                });
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                kit::print(e.value());
            }
        }
        if (!dist_found) return py::none();
        py::dict result;
        result["name"] = best.attr("name");
        // The names come through the module global and are zipped with the fitted tuple. For these
        // three families that yields {"loc": ..., "scale": ...}.
        py::object names = M.g("get_distribution_params")(best);
        result["parameters"] = kit::builtin("dict")(kit::builtin("zip")(names, best_params));
        result["p-value"] = best_p;
        return result;
    }, "The best fit among the uniform, exponential and normal distributions, or None.");

    // ------------------------------------------------------------ outlier tests

    M.def("get_min_max_buffer", "col_min, col_max", [](const kit::Ctx& M, py::object col_min, py::object col_max) {
        // The span is scaled by RANGE_BUFFER_CONSTANT. It is ceiled and cast to int only when the
        // types of both bounds are NumPy integer subtypes.
        py::object buffer = mul(M.g("RANGE_BUFFER_CONSTANT"), sub(col_max, col_min));
        py::object np = M.g("np");
        py::object issubdtype = np.attr("issubdtype");
        if (kit::truthy(issubdtype(py::type::of(col_min), np.attr("integer"))) &&
            kit::truthy(issubdtype(py::type::of(col_max), np.attr("integer"))))
            buffer = np.attr("ceil")(buffer).attr("astype")(kit::builtin("int"));
        return buffer;
    }, "Widening of a learnt range on each side: 5% of its span (ceiled for integer bounds).");

    // The buffer comes through the module global. The upper edge is formed only when the value is
    // not below the lower one.
    M.def("is_min_max_outlier", "value, col_min, col_max", [](const kit::Ctx& M, py::object value, py::object col_min, py::object col_max) {
        py::object buffer = M.g("get_min_max_buffer")(col_min, col_max);
        py::object below = kit::compare(value, sub(col_min, buffer), Py_LT);
        if (kit::truthy(below)) return below;
        return kit::compare(value, add(col_max, buffer), Py_GT);
    }, "Whether the value lies outside [col_min - buffer, col_max + buffer].");
    // `f` is captured by value, so each of the four registered tests keeps its own family.
    auto interval = [&M](const char* name, Family f) {
        return M.def(name, "value, loc, scale", [f](py::object value, py::object loc, py::object scale) {
            return interval_outlier(f, value, loc, scale);
        }, "Whether the value lies outside the distribution's non-outlier interval (bounds pass).");
    };
    interval("is_uniform_outlier", Family::Uniform);
    interval("is_norm_outlier", Family::Norm);
    interval("is_beta_outlier", Family::Beta);
    interval("is_expon_outlier", Family::Expon);

    // Keys and value are compared as text: the value 1 matches the key "1", but 1.0 does not. A
    // result of True means an outlier.
    M.def("is_categorical_outlier", "value, frequency_distribution: dict", [](py::object value, py::object freq) {
        py::str text(value);
        for (py::handle key : freq.attr("keys")())
            if (kit::truthy(kit::compare(py::str(key), text, Py_EQ))) return false;
        return true;
    }, "True when the value's text matches the text of no learnt category.");

    M.def("is_distribution_outlier", "value, distribution: dict", [](const kit::Ctx& M, py::object value, py::object distribution) -> py::object {
        Record r = read_record(distribution);
        if (r.beta) return py::bool_(false);
        const char* name = test_name(r.family);
        py::object fn = M.g(name);
        // While the global is still this module's own test, it is skipped and the shared native
        // code runs directly. A replacement is called with keywords instead.
        if (kit::is_ours(fn, M.name.c_str(), name)) return interval_outlier(r.family, value, r.loc, r.scale);
        return fn(value, py::arg("loc") = r.loc, py::arg("scale") = r.scale);
    }, "Whether the value lies outside the non-outlier range of a distribution record.");

    // ------------------------------------------------------------ numeric ranges

    M.def("get_numeric_ranges", "data, buffer=0.1", [](const kit::Ctx& M, py::object data, py::object buffer) {
        // Example: [1, 2, 3, 50, 51] with buffer 0.1 gives a span of 50 and a threshold of 5. The
        // gaps [0, 1, 1, 47, 1] cut at position 3, giving [1..3] and [50, 51]. Both exceed the
        // count limit of 0.025.
        py::object np = M.g("np");
        py::object new_data = data.attr("dropna")().attr("sort_values")().attr("values");
        py::object last = item(new_data, py::int_(-1));
        py::object threshold = mul(buffer, sub(last, item(new_data, py::int_(0))));
        int is_int = PyObject_IsSubclass(new_data.attr("dtype").attr("type").ptr(), np.attr("integer").ptr());
        if (is_int < 0) throw py::error_already_set();
        if (is_int) threshold = np.attr("ceil")(threshold);
        // The leading 0 aligns ndiff[i] with the gap before element i, so the nonzero positions
        // are the split points.
        py::object ndiff = np.attr("insert")(np.attr("diff")(new_data), 0, 0);
        py::object cuts = item(np.attr("nonzero")(kit::compare(ndiff, threshold, Py_GT)), py::int_(0));
        py::object ranges = np.attr("split")(new_data, cuts);
        // A run is kept only if its count is strictly greater than 0.5% of the non-missing values.
        const double limit = 0.005 * static_cast<double>(kit::len(new_data));
        py::list result;
        for (py::handle val : ranges) {
            Py_ssize_t count = kit::len(val);
            if (!(static_cast<double>(count) > limit)) continue;
            py::dict entry;
            entry["min"] = M.g("get_primitive_value")(np.attr("min")(val));
            entry["max"] = M.g("get_primitive_value")(np.attr("max")(val));
            entry["count"] = py::int_(count);
            result.append(entry);
        }
        return result;
    }, "Runs of close values of a numeric Series, each as {'min', 'max', 'count'}.");

    M.def("get_primitive_value", "num, /",
          [](py::object num) -> py::object {
              PyTypeObject* t = Py_TYPE(num.ptr());
              // The check is by exact type, so int and float subclasses also go through `.item()`.
              if (t == &PyLong_Type || t == &PyFloat_Type) return num;
              return num.attr("item")();
          },
          "A plain int or float as it is; a NumPy number as the plain number.");

    // ------------------------------------------------------------ user overrides

    M.def("check_user_override", "column_names: list, constraint_kind: str, user_overrides: list",
          [](py::object column_names, py::object constraint_kind, py::object user_overrides) {
              // The override_rule check is given the "single_column" kind.
              return override_rule::check(column_names, constraint_kind, user_overrides, py::str("single_column"));
          },
          "(learn the distribution constraint, learn the range constraint) for the columns, by the "
          "user overrides.");

    // ------------------------------------------------------------ vectorised outlier test

    M.def("distribution_outlier_mask", "values, distribution: dict", [](const kit::Ctx& M, py::object values, py::object distribution) {
        Record r = read_record(distribution);
        py::object replaced;
        if (!r.beta) {
            const char* name = test_name(r.family);
            py::object fn = M.g(name);
            // A replaced test is handed to mask_of, so each value still goes through the
            // replacement.
            if (!kit::is_ours(fn, M.name.c_str(), name)) replaced = fn;
        }
        return mask_of(values, M.g("np"), r.family, r.beta, r.loc, r.scale, replaced);
    },
          "Outlier flags of many values against one distribution record: a NumPy bool array\n"
          "equal, element by element, to is_distribution_outlier(float(v), distribution).\n"
          "values is any one-dimensional array-like, read as float64; the bounds are formed once.");
}
