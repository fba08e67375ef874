// Value ranges of the batch range constraints, and the merging of close ranges.
//
// merge_ranges has two paths with the same results. The generic one runs the
// algorithm on Python objects (attribute reads, method calls, sorted, deepcopy).
// The native one runs when every item is exactly a Range whose bounds are plain
// numbers whose comparisons and sums a double reproduces exactly (Python int and
// NumPy int64 up to 2**52 in magnitude, Python float and NumPy float64 other
// than NaN) and whose counts are integers; it sorts and groups on doubles and
// touches Python objects only to copy the first range of each group, to carry
// over the maximum bound object and to add the counts in visiting order.
#include "kit.hpp"
#include "range_merge.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr long long kExactInt = 1LL << 52;  // sums of two stay exact in a double

enum class Num { Int, Float };

struct Scalars {
    py::object np_int64, np_float64, np_integer;
};

// A bound as a double, when that is exact for every comparison and sum the
// algorithm makes; false sends the caller to the generic path.
bool exact_number(PyObject* o, const Scalars& t, double& out, Num& kind) {
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == &PyFloat_Type || tp == reinterpret_cast<PyTypeObject*>(t.np_float64.ptr())) {
        out = PyFloat_AS_DOUBLE(o);  // np.float64 derives from float
        kind = Num::Float;
        return !std::isnan(out);
    }
    long long v;
    if (tp == &PyLong_Type) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
    } else if (tp == reinterpret_cast<PyTypeObject*>(t.np_int64.ptr())) {
        py::object as_int = kit::steal(PyNumber_Index(o));
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
    } else {
        return false;
    }
    if (v > kExactInt || v < -kExactInt) return false;
    out = static_cast<double>(v);
    kind = Num::Int;
    return true;
}

bool is_integer_count(PyObject* o, const Scalars& t) {
    if (PyLong_Check(o)) return true;
    int r = PyObject_IsInstance(o, t.np_integer.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object get(const py::handle& o, const char* name) { return o.attr(name); }

// The literal algorithm on Python objects.
py::object merge_generic(const kit::Module& M, py::object ranges, py::object buffer, py::object discard,
                         py::object is_integer) {
    auto bounds_of = [&](const char* name) {
        py::list out;
        for (py::handle r : ranges) out.append(r.attr(name));
        return out;
    };
    py::object global_min = kit::builtin("min")(bounds_of("min"));
    py::object global_max = kit::builtin("max")(bounds_of("max"));
    py::object threshold = buffer * (global_max - global_min);
    if (kit::truthy(is_integer)) threshold = kit::builtin("int")(M.g("np").attr("ceil")(threshold));

    py::object key = M.g("attrgetter")("min");
    py::list sorted_ranges = kit::builtin("sorted")(ranges, py::arg("key") = key);
    py::object deepcopy = M.g("deepcopy");
    py::list result;
    for (py::handle interval : sorted_ranges) {
        Py_ssize_t n = PyList_GET_SIZE(result.ptr());
        if (n == 0) {
            result.append(deepcopy(interval));
            continue;
        }
        py::object last = result[n - 1];
        if (!kit::truthy(last.attr("is_close_to")(interval, threshold)))
            result.append(deepcopy(interval));
        else
            last.attr("merge")(interval);
    }
    if (!kit::truthy(discard)) return std::move(result);
    py::object global_count = kit::builtin("sum")(bounds_of("count"));
    py::object limit = py::float_(0.005) * global_count;
    py::list kept;
    for (py::handle r : result)
        if (get(r, "count") > limit) kept.append(r);
    return std::move(kept);
}

// Sum of counts with the interpreter's results: natively while every term is
// an exact int and the sum fits in 64 bits, else by Python addition from the
// terms seen so far (their sum is then an exact int, as Python's would be).
class Counter {
public:
    // `from_zero`: 0 + c0 + c1 ... as sum() adds; else c0 + c1 ... as merge() does.
    explicit Counter(bool from_zero) : started_(from_zero) {}
    void add(PyObject* count, long long value, bool is_small) {
        if (!started_) {
            started_ = true;
            if (is_small) {
                small_ = value;
            } else {
                big_ = py::reinterpret_borrow<py::object>(count);
                exact_ = false;
            }
            return;
        }
        if (exact_ && is_small && !__builtin_add_overflow(small_, value, &small_)) return;
        if (exact_) {
            big_ = py::int_(small_);
            exact_ = false;
        }
        big_ = big_ + py::reinterpret_borrow<py::object>(count);
    }
    py::object value() const { return exact_ ? py::object(py::int_(small_)) : big_; }

private:
    bool started_;
    bool exact_ = true;  // small_ holds the sum
    long long small_ = 0;
    py::object big_;
};

// One range read for the native path: its bounds and count held, as doubles
// and as the objects themselves.
struct Item {
    py::object min, max, count;
    long long c = 0;
    bool c_small = false;  // an exact int within 64 bits
};

// dict[key] as a new reference in `out`; false when absent.
bool dict_value(const py::object& dict, const py::str& key, py::object& out) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    out = py::reinterpret_borrow<py::object>(v);
    return true;
}

py::str interned(const char* text) { return kit::steal(PyUnicode_InternFromString(text)); }

// Whether class `cls` still has Range's own operation `name` (looked up
// without running code).
bool own_operation(const kit::Ctx& M, const py::handle& cls, const char* name) {
    if (!PyType_Check(cls.ptr())) return false;
    PyObject* fn = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), interned(name).ptr());
    return fn && kit::is_ours(fn, M.name.c_str(), (std::string("Range.") + name).c_str());
}

// Instance dictionary of `r` when it is exactly of type `cls`, else null.
inline PyObject* range_dict(PyObject* r, PyTypeObject* cls) {
    if (Py_TYPE(r) != cls) return nullptr;
    PyObject** dp = _PyObject_GetDictPtr(r);
    return dp ? *dp : nullptr;
}

// Native path; returns an empty handle when the input does not qualify.
py::object merge_native(const kit::Ctx& M, const py::handle& range_cls, py::object ranges, py::object buffer,
                        py::object discard, py::object is_integer) {
    py::object np = M.g("np");
    Scalars t{np.attr("int64"), np.attr("float64"), np.attr("integer")};
    // one strong reference per item for the whole call
    py::list keep = py::reinterpret_steal<py::list>(PySequence_List(ranges.ptr()));
    if (!keep) throw py::error_already_set();
    const Py_ssize_t n = PyList_GET_SIZE(keep.ptr());
    if (n == 0) return py::object();
    auto* cls = reinterpret_cast<PyTypeObject*>(range_cls.ptr());
    py::str k_min = interned("min"), k_max = interned("max"), k_count = interned("count");
    std::vector<Item> items(static_cast<size_t>(n));
    std::vector<double> lo(items.size()), hi(items.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // the objects a few items ahead are fetched while this one is read
        if (i + 16 < n) __builtin_prefetch(PyList_GET_ITEM(keep.ptr(), i + 16));
        if (i + 8 < n) {
            if (PyObject* d = range_dict(PyList_GET_ITEM(keep.ptr(), i + 8), cls)) __builtin_prefetch(d);
        }
        if (i + 4 < n) {
            PyObject* d = range_dict(PyList_GET_ITEM(keep.ptr(), i + 4), cls);
            if (d && PyDict_CheckExact(d) && reinterpret_cast<PyDictObject*>(d)->ma_values)
                __builtin_prefetch(reinterpret_cast<PyDictObject*>(d)->ma_values);
        }
        PyObject* d = range_dict(PyList_GET_ITEM(keep.ptr(), i), cls);
        if (!d) return py::object();
        // A key's __eq__ may run during a lookup and replace the dictionary or
        // its values: the dictionary and every value read are held.
        py::object dict = py::reinterpret_borrow<py::object>(d);
        Item& it = items[static_cast<size_t>(i)];
        if (!dict_value(dict, k_min, it.min) || !dict_value(dict, k_max, it.max) ||
            !dict_value(dict, k_count, it.count))
            return py::object();
        PyObject* c = it.count.ptr();
        Num k;
        if (!exact_number(it.min.ptr(), t, lo[static_cast<size_t>(i)], k) ||
            !exact_number(it.max.ptr(), t, hi[static_cast<size_t>(i)], k) || !is_integer_count(c, t))
            return py::object();
        if (PyLong_CheckExact(c)) {
            int overflow = 0;
            it.c = PyLong_AsLongLongAndOverflow(c, &overflow);
            if (it.c == -1 && PyErr_Occurred()) throw py::error_already_set();
            it.c_small = !overflow;
        }
    }
    size_t imin = 0, imax = 0;  // min() and max() keep the first of equal values
    for (size_t i = 1; i < items.size(); ++i) {
        if (lo[i] < lo[imin]) imin = i;
        if (hi[i] > hi[imax]) imax = i;
    }
    py::object threshold = buffer * (items[imax].max - items[imin].min);
    if (kit::truthy(is_integer)) threshold = kit::builtin("int")(np.attr("ceil")(threshold));
    double thr;
    Num thr_kind;
    if (!exact_number(threshold.ptr(), t, thr, thr_kind)) {
        // NaN and infinite thresholds behave in a double as in Python floats
        PyTypeObject* tp = Py_TYPE(threshold.ptr());
        if (tp != &PyFloat_Type && tp != reinterpret_cast<PyTypeObject*>(t.np_float64.ptr())) return py::object();
        thr = PyFloat_AS_DOUBLE(threshold.ptr());
    }

    const std::vector<size_t> order = kernels::stable_order(lo.data(), lo.size());
    const std::vector<kernels::RangeGroup> groups = kernels::close_groups(lo.data(), hi.data(), order, thr);

    py::object deepcopy = M.g("deepcopy");
    py::list result;
    for (const kernels::RangeGroup& g : groups) {
        const size_t first = order[g.begin];
        py::object merged = deepcopy(keep[first]);
        if (g.top != first) merged.attr("max") = items[g.top].max;
        if (g.end - g.begin > 1) {
            Counter count(false);
            for (size_t k = g.begin; k < g.end; ++k) {
                const Item& it = items[order[k]];
                count.add(it.count.ptr(), it.c, it.c_small);
            }
            merged.attr("count") = count.value();
        }
        result.append(merged);
    }
    if (!kit::truthy(discard)) return std::move(result);

    Counter global(true);
    for (size_t i = 0; i < items.size(); ++i) global.add(items[i].count.ptr(), items[i].c, items[i].c_small);
    py::object limit = py::float_(0.005) * global.value();
    py::list kept;
    for (py::handle r : result)
        if (get(r, "count") > limit) kept.append(r);
    return std::move(kept);
}

}  // namespace

PYBIND11_MODULE(span_kit, m) {
    kit::Module M(m);
    M.import_from("copy", {"deepcopy"});
    M.import_from("operator", {"attrgetter"});
    M.import("numpy", "np");
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils", {"get_primitive_value"});

    kit::Class c(M, "Range", {}, "Inclusive interval of a numeric column's values with its row count.");
    c.method("__init__", "self, bounds, count", [](py::object self, py::object bounds, py::object count) {
        self.attr("min") = bounds[py::int_(0)];
        self.attr("max") = bounds[py::int_(1)];
        self.attr("count") = count;
    });
    c.method("has", "self, value, threshold=1", [](py::object self, py::object value, py::object threshold) {
        py::object low = kit::le(get(self, "min") - threshold, value);
        if (!kit::truthy(low)) return low;
        return kit::le(value, get(self, "max") + threshold);
    });
    c.method("is_close_to", "self, another_range, threshold=1",
             [](py::object self, py::object other, py::object threshold) {
                 // operands are read left to right, as the interpreter does
                 py::object lo = get(self, "min");
                 if (lo > get(other, "max") + threshold) return false;
                 py::object reach = get(self, "max") + threshold;
                 if (reach < get(other, "min")) return false;
                 return true;
             });
    c.method("merge", "self, another_range", [](py::object self, py::object other) {
        py::object lo = get(other, "min");
        if (lo < get(self, "min")) self.attr("min") = lo;
        py::object hi = get(other, "max");
        if (hi > get(self, "max")) self.attr("max") = hi;
        py::object count = get(self, "count");
        self.attr("count") = count + get(other, "count");
        return self;
    });
    c.method("to_json", "self", [](const kit::Ctx& M, py::object self) {
        py::object convert = M.g("get_primitive_value");
        py::dict out;
        out["min"] = convert(self.attr("min"));
        out["max"] = convert(self.attr("max"));
        out["count"] = self.attr("count");
        return out;
    });
    auto text = [](py::object self) { return py::str(self.attr("to_json")()); };
    c.method("__str__", "self", text);
    c.method("__repr__", "self", text);
    c.finish();

    M.def("merge_ranges", "ranges, buffer=0.1, discard=False, is_integer=False",
          [](const kit::Ctx& M, py::object ranges, py::object buffer, py::object discard, py::object is_integer) {
              if (kit::len(ranges) == 0) return ranges;
              // the native path stands for Range's own operations only
              py::object range_cls = M.g("Range");
              if (own_operation(M, range_cls, "is_close_to") && own_operation(M, range_cls, "merge")) {
                  py::object merged = merge_native(M, range_cls, ranges, buffer, discard, is_integer);
                  if (merged) return merged;
              }
              return merge_generic(M, ranges, buffer, discard, is_integer);
          },
          "Merges ranges that lie within buffer * (overall span) of each other, ascending by min.");
}
