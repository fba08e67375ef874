// Stored category keys against the values of a payload column, for the batch
// categorical checks. A value matches a key when its text (pandas' astype(str))
// is the key; failing that, a number matches a key that is the text of the same
// number. A float, on either side, also stands for the float32 value it prints
// as when it is a float32 value widened to double (as a Spark float column
// gives its values), so 0.10000000149011612 and 0.1 are one category. Texts are
// never read as numbers, nor are booleans. A payload value that is a date or a
// time (Python's date and datetime, NumPy's datetime64, pandas' Timestamp),
// when its text is no key, matches a key that is the text of the same instant:
// "2024-01-01" and "2024-01-01 00:00:00" are one day. A time with a time zone
// matches by its text alone. Likewise a duration (Python's timedelta, NumPy's
// timedelta64, pandas' Timedelta) matches a key that is pandas' or NumPy's text
// of the same duration: "1 day, 0:00:00" is "1 days 00:00:00" and
// "86400000000000 nanoseconds".
#pragma once

#include "kit.hpp"

#include <datetime.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace category_keys {
namespace py = pybind11;

// The double read from the shortest text of `x` as a float32, when `x` is a
// finite float32 value and that text reads as another double; NaN otherwise.
inline double printed_float32(double x) {
    if (!(std::fabs(x) <= FLT_MAX)) return NAN;
    const float f = static_cast<float>(x);
    if (static_cast<double>(f) != x) return NAN;
    char buf[64];
    auto written = std::to_chars(buf, buf + sizeof buf, f);
    if (written.ec != std::errc()) return NAN;
    double p = NAN;
    auto read = std::from_chars(buf, written.ptr, p);
    if (read.ec != std::errc() || read.ptr != written.ptr || p == x) return NAN;
    return p;
}

// The number a key stands for when it is the text Python gives that number:
// str() of an integer ("1", "-3") or repr() of a finite float ("1.0", "0.1",
// "1e+20"). Any other key ("01", "1.50", " 1", "nan", "True", a non-text)
// stands for none (a null object).
inline py::object number_of_key(const py::handle& key) {
    PyObject* k = key.ptr();
    if (!PyUnicode_Check(k) || PyUnicode_READY(k) < 0 || !PyUnicode_IS_ASCII(k)) return py::object();
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k, &n);
    if (!s) throw py::error_already_set();
    if (n == 0 || n > 4000) return py::object();
    if (static_cast<Py_ssize_t>(std::strlen(s)) != n) return py::object();  // an embedded NUL

    const Py_ssize_t sign = s[0] == '-' ? 1 : 0;
    Py_ssize_t digits = 0;
    while (sign + digits < n && s[sign + digits] >= '0' && s[sign + digits] <= '9') ++digits;
    if (digits > 0 && sign + digits == n) {
        if (s[sign] == '0' && (digits > 1 || sign)) return py::object();  // "01", "-0"
        PyObject* number = PyLong_FromString(s, nullptr, 10);
        if (!number) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(number);
    }

    char* end = nullptr;
    double x = PyOS_string_to_double(s, &end, nullptr);
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    if (end != s + n || !std::isfinite(x)) return py::object();
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    const bool canonical = std::strcmp(text, s) == 0;
    PyMem_Free(text);
    return canonical ? py::object(py::float_(x)) : py::object();
}

// A naive instant: days since 1970-01-01 and nanoseconds into the day.
using Instant = std::pair<int64_t, int64_t>;

constexpr int64_t NANOS_PER_DAY = 86400LL * 1000000000LL;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline bool valid_date(int64_t y, int64_t m, int64_t d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Nanoseconds into the day of the time "HH:MM:SS[.fraction]" that takes up
// the rest of a text from position `i` ("HH:MM" too when `minutes_enough`).
// Fraction digits beyond the nanosecond must be zeros.
inline std::optional<int64_t> time_of_day(const char* s, size_t n, size_t i, bool minutes_enough) {
    auto two = [&](int64_t& out, int64_t limit) {
        if (i + 2 > n || s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') return false;
        out = (s[i] - '0') * 10 + (s[i + 1] - '0');
        i += 2;
        return out < limit;
    };
    auto literal = [&](char c) { return i < n && s[i] == c ? (++i, true) : false; };
    int64_t hh, mm, ss = 0, frac = 0;
    if (!two(hh, 24) || !literal(':') || !two(mm, 60)) return std::nullopt;
    if (literal(':')) {
        if (!two(ss, 60)) return std::nullopt;
        if (literal('.')) {
            size_t k = 0;
            for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++k) {
                if (k < 9) frac = frac * 10 + (s[i] - '0');
                else if (s[i] != '0') return std::nullopt;
            }
            if (k == 0) return std::nullopt;
            for (; k < 9; ++k) frac *= 10;
        }
    } else if (!minutes_enough) {
        return std::nullopt;
    }
    if (i != n) return std::nullopt;
    return ((hh * 60 + mm) * 60 + ss) * 1000000000LL + frac;
}

// The instant a text stands for when it is a date "YYYY-MM-DD", optionally
// followed by a blank or "T" and a time "HH:MM[:SS[.fraction]]" (str() of a
// date, a datetime or a Timestamp; str() of a datetime64).
inline std::optional<Instant> instant_of_text(const char* s, size_t n) {
    size_t i = 0;
    auto digits = [&](size_t count, int64_t& out) {
        if (i + count > n) return false;
        out = 0;
        for (size_t k = 0; k < count; ++k, ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    auto literal = [&](char c) { return i < n && s[i] == c ? (++i, true) : false; };
    int64_t y, m, d, nanos = 0;
    if (!digits(4, y) || !literal('-') || !digits(2, m) || !literal('-') || !digits(2, d) || !valid_date(y, m, d))
        return std::nullopt;
    if (i < n) {
        if (!literal(' ') && !literal('T')) return std::nullopt;
        auto time = time_of_day(s, n, i, true);
        if (!time) return std::nullopt;
        nanos = *time;
    }
    return Instant{days_from_civil(y, m, d), nanos};
}

// What `parse` reads in a text object; nothing for any other object
// (non-ASCII texts included).
template <typename T>
std::optional<T> of_ascii(PyObject* text, std::optional<T> (*parse)(const char*, size_t)) {
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0 || !PyUnicode_IS_ASCII(text)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) throw py::error_already_set();
    return parse(s, static_cast<size_t>(n));
}

// The instant of a text object that is a date or time as above.
inline std::optional<Instant> instant_of_object(PyObject* text) { return of_ascii(text, instant_of_text); }

// Whole units and what is left over, the rest never negative.
inline std::pair<int64_t, int64_t> floor_divide(int64_t x, int64_t unit) {
    int64_t whole = x / unit, rest = x % unit;
    if (rest < 0) {
        rest += unit;
        --whole;
    }
    return {whole, rest};
}

inline Instant instant_of_nanos(int64_t ns) { return floor_divide(ns, NANOS_PER_DAY); }

// A duration as whole days (floored) and nanoseconds into the last day, the
// form of pandas' text of a Timedelta ("-1 days +23:00:00" is minus an hour).
using Duration = std::pair<int64_t, int64_t>;

// The duration of `count` units of NumPy's `unit` each, `value` times (a
// timedelta64's integer); nothing for NaT, for units of no fixed length
// (years, months, generic ones), for less than a whole nanosecond and on
// overflow.
inline std::optional<Duration> duration_of_units(int64_t value, const std::string& unit, int64_t count) {
    if (value == INT64_MIN) return std::nullopt;  // NaT
    int64_t x = 0;
    if (__builtin_mul_overflow(value, count, &x)) return std::nullopt;
    struct Unit {
        const char* name;
        int64_t per_day;  // units in a day; 0: a multiple of days
        int64_t nanos;    // nanoseconds in a unit, or days for a multiple of days
    };
    static const Unit UNITS[] = {{"W", 0, 7},
                                 {"D", 0, 1},
                                 {"h", 24, 3600000000000LL},
                                 {"m", 1440, 60000000000LL},
                                 {"s", 86400, 1000000000LL},
                                 {"ms", 86400000LL, 1000000LL},
                                 {"us", 86400000000LL, 1000LL},
                                 {"ns", NANOS_PER_DAY, 1}};
    for (const Unit& u : UNITS) {
        if (unit != u.name) continue;
        if (u.per_day == 0) {
            int64_t days = 0;
            if (__builtin_mul_overflow(x, u.nanos, &days)) return std::nullopt;
            return Duration{days, 0};
        }
        auto [days, rest] = floor_divide(x, u.per_day);
        return Duration{days, rest * u.nanos};
    }
    // below the nanosecond: whole nanoseconds only
    static const std::pair<const char*, int64_t> FINER[] = {{"ps", 1000}, {"fs", 1000000}, {"as", 1000000000}};
    for (const auto& [name, per_nano] : FINER)
        if (unit == name)
            return x % per_nano == 0 ? std::optional<Duration>(instant_of_nanos(x / per_nano)) : std::nullopt;
    return std::nullopt;
}

// The duration a text stands for when it is the text pandas or NumPy gives a
// duration: "D days" followed by a blank, an optional "+" and a time
// "HH:MM:SS[.fraction]" (pandas' Timedelta), or an integer and a unit
// ("1 days", "86400000000000 nanoseconds": a NumPy timedelta64). The integer
// is negative for a negative duration; fraction digits beyond the nanosecond
// must be zeros.
inline std::optional<Duration> duration_of_text(const char* s, size_t n) {
    size_t i = 0;
    const bool negative = i < n && s[i] == '-';
    if (negative) ++i;
    const size_t first = i;
    int64_t value = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, s[i] - '0', &value))
            return std::nullopt;
    if (i == first || (s[first] == '0' && (i - first > 1 || negative))) return std::nullopt;  // "01", "-0"
    if (negative) value = -value;
    if (i == n || s[i] != ' ') return std::nullopt;
    ++i;
    size_t word = i;
    while (i < n && s[i] >= 'a' && s[i] <= 'z') ++i;
    const std::string unit_name(s + word, i - word);

    if (i == n) {
        static const std::pair<const char*, const char*> UNITS[] = {
            {"weeks", "W"},         {"days", "D"},          {"hours", "h"},        {"minutes", "m"},
            {"seconds", "s"},       {"milliseconds", "ms"}, {"microseconds", "us"}, {"nanoseconds", "ns"},
            {"picoseconds", "ps"},  {"femtoseconds", "fs"}, {"attoseconds", "as"}};
        for (const auto& [name, code] : UNITS)
            if (unit_name == name) return duration_of_units(value, code, 1);
        return std::nullopt;
    }

    // pandas' text: the days, a blank, an optional "+" and the time of day
    if (unit_name != "days" || s[i] != ' ') return std::nullopt;
    ++i;
    if (i < n && s[i] == '+') ++i;
    auto time = time_of_day(s, n, i, false);
    if (!time) return std::nullopt;
    return Duration{value, *time};
}

// Keys numbered in order of first appearance (their classes), with the
// numbers they stand for.
class Table {
public:
    explicit Table(const kit::Module& M)
        : np_integer_(M.g("np").attr("integer")), np_floating_(M.g("np").attr("floating")),
          np_datetime64_(M.g("np").attr("datetime64")), np_timedelta64_(M.g("np").attr("timedelta64")),
          datetime_data_(M.g("np").attr("datetime_data")), nat_(M.g("pd").attr("NaT")) {
        if (!PyType_Check(np_integer_.ptr()) || !PyType_Check(np_floating_.ptr()) ||
            !PyType_Check(np_datetime64_.ptr()) || !PyType_Check(np_timedelta64_.ptr()))
            throw std::runtime_error(
                "numpy.integer, numpy.floating, numpy.datetime64 and numpy.timedelta64 must be types");
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw py::error_already_set();
        }
    }

    // The class of a key (as given, compared as a dictionary compares keys);
    // a key not seen before gets the next class.
    int32_t add(const py::handle& key) {
        int32_t known = lookup(texts_, key.ptr());
        if (known >= 0) return known;
        const int32_t id = classes_;
        py::int_ value(id);
        if (PyDict_SetItem(texts_.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        ++classes_;
        py::object number = number_of_key(key);
        if (number) {
            keep_first(number, value);
            if (PyFloat_CheckExact(number.ptr())) {
                double p = printed_float32(PyFloat_AS_DOUBLE(number.ptr()));
                if (!std::isnan(p)) keep_first(py::float_(p), value);
            }
        } else if (auto instant = instant_of_object(key.ptr())) {
            instants_.emplace(*instant, id);
        } else if (auto duration = of_ascii(key.ptr(), duration_of_text)) {
            durations_.emplace(*duration, id);
        }
        return id;
    }

    size_t size() const { return static_cast<size_t>(classes_); }

    // The class of each row of a payload column, -1 for a row of no key.
    // Numbers and booleans are factorized first (floats by their bits, so
    // -0.0 and 0.0 keep their own texts) and only the distinct values are
    // turned into text; texts are looked up as they are; other dtypes are
    // converted by pandas itself.
    std::vector<int32_t> rows(const kit::Module& M, const py::object& series) const {
        py::object np = M.g("np");
        py::object pd = M.g("pd");
        py::object object_type = kit::builtin("object");
        py::object dtype = series.attr("dtype");
        std::vector<int32_t> out;
        if (py::isinstance(dtype, np.attr("dtype")) && kit::truthy(dtype.attr("isnative"))) {
            const std::string kind = py::str(dtype.attr("kind"));
            const int itemsize = dtype.attr("itemsize").cast<int>();
            const bool floating = kind == "f" && (itemsize == 2 || itemsize == 4 || itemsize == 8);
            if (kind == "i" || kind == "u" || kind == "b" || floating) {
                py::object values = series.attr("to_numpy")();
                if (floating) values = values.attr("view")(kit::fmt("i{}", itemsize));
                else if (kind == "b") values = values.attr("view")("u1");
                auto [codes_obj, uniques] = kit::unpack2(pd.attr("factorize")(values));
                if (floating || kind == "b") uniques = uniques.attr("view")(dtype);
                py::object texts = pd.attr("Series")(uniques).attr("astype")(kit::builtin("str"));
                std::vector<int32_t> of_unique;
                if (!object_rows(M, texts.attr("to_numpy")(py::arg("dtype") = object_type), false, of_unique))
                    throw std::runtime_error("unexpected text conversion of a payload column");
                if (kind != "b") values_of_misses(M, uniques.attr("tolist")(), of_unique);
                auto codes = kit::as_array<int64_t>(codes_obj);
                const int64_t* cp = codes.data();
                const size_t n = static_cast<size_t>(codes.size());
                const int64_t nu = static_cast<int64_t>(of_unique.size());
                out.resize(n);
                kit::NoGil nogil(n);
                for (size_t i = 0; i < n; ++i) out[i] = (cp[i] >= 0 && cp[i] < nu) ? of_unique[cp[i]] : -1;
                return out;
            }
            if (kind == "O" && object_rows(M, series.attr("to_numpy")(), true, out)) return out;
        }
        py::object texts = series.attr("astype")(kit::builtin("str"));
        if (!object_rows(M, texts.attr("to_numpy")(py::arg("dtype") = object_type), false, out))
            throw std::runtime_error("unexpected text conversion of a payload column");
        if (nanosecond_misses(M, series, out)) return out;
        values_of_misses(M, series.attr("astype")(object_type).attr("to_numpy")(py::arg("dtype") = object_type),
                         out);
        return out;
    }

private:
    static int32_t lookup(const py::dict& d, PyObject* key) {
        PyObject* hit = PyDict_GetItemWithError(d.ptr(), key);
        if (hit) {
            long c = PyLong_AsLong(hit);
            if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<int32_t>(c);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }

    void keep_first(const py::object& number, const py::object& value) {
        PyObject* r = PyDict_SetDefault(numbers_.ptr(), number.ptr(), value.ptr());
        if (!r) throw py::error_already_set();
    }

    int32_t of_double(double x) const {
        if (!std::isfinite(x)) return -1;
        int32_t c = lookup(numbers_, py::float_(x).ptr());
        if (c < 0) {
            double p = printed_float32(x);
            if (!std::isnan(p)) c = lookup(numbers_, py::float_(p).ptr());
        }
        return c;
    }

    // The class of an instant or a duration in its map.
    static int32_t of_span(const std::map<std::pair<int64_t, int64_t>, int32_t>& spans,
                           const std::pair<int64_t, int64_t>& t) {
        auto hit = spans.find(t);
        return hit == spans.end() ? -1 : hit->second;
    }

    int32_t of_instant(const Instant& t) const { return of_span(instants_, t); }

    // The class of a payload value that is a date or a naive time; -1 for
    // anything else.
    int32_t of_time(PyObject* v) const {
        if (v == nat_.ptr()) return -1;  // a datetime whose fields mean nothing
        if (PyDateTime_Check(v)) {
            if (PyDateTime_DATE_GET_TZINFO(v) != Py_None) return -1;
            int64_t nanos = ((PyDateTime_DATE_GET_HOUR(v) * 60LL + PyDateTime_DATE_GET_MINUTE(v)) * 60LL +
                             PyDateTime_DATE_GET_SECOND(v)) * 1000000000LL +
                            PyDateTime_DATE_GET_MICROSECOND(v) * 1000LL;
            if (!PyDateTime_CheckExact(v)) nanos += nanosecond(v, "nanosecond");  // a pandas Timestamp
            return of_instant({days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)),
                               nanos});
        }
        if (PyDate_Check(v))
            return of_instant({days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)), 0});
        if (PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_datetime64_.ptr()))) {
            auto instant = instant_of_object(kit::steal(PyObject_Str(v)).ptr());
            return instant ? of_instant(*instant) : -1;
        }
        return -1;
    }

    // The nanoseconds of a datetime or timedelta subclass beyond its
    // microseconds (its attribute `name`, an integer from 0 to 999), else 0.
    static int64_t nanosecond(PyObject* v, const char* name) {
        PyObject* ns = PyObject_GetAttrString(v, name);
        if (!ns) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return 0;
        }
        py::object held = py::reinterpret_steal<py::object>(ns);
        if (!PyLong_Check(ns)) return 0;
        long x = PyLong_AsLong(ns);
        if (x == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return 0;
        }
        return x >= 0 && x <= 999 ? x : 0;
    }

    // The class of a payload value that is a duration; -1 for anything else.
    int32_t of_duration(PyObject* v) const {
        if (v == nat_.ptr()) return -1;
        if (PyDelta_Check(v)) {
            int64_t nanos =
                (PyDateTime_DELTA_GET_SECONDS(v) * 1000000LL + PyDateTime_DELTA_GET_MICROSECONDS(v)) * 1000LL;
            if (!PyDelta_CheckExact(v)) nanos += nanosecond(v, "nanoseconds");  // a pandas Timedelta
            return of_span(durations_, {PyDateTime_DELTA_GET_DAYS(v), nanos});
        }
        if (PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_timedelta64_.ptr()))) {
            py::handle value(v);
            auto [unit, count] = kit::unpack2(datetime_data_(value.attr("dtype")));
            py::object units = kit::steal(PyNumber_Index(value.attr("view")("i8").ptr()));
            int units_overflow = 0, count_overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(units.ptr(), &units_overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!PyLong_Check(count.ptr()) || !PyUnicode_Check(unit.ptr())) return -1;
            long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &count_overflow);
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (units_overflow || count_overflow) return -1;
            auto duration = duration_of_units(x, py::str(unit), n);
            return duration ? of_span(durations_, *duration) : -1;
        }
        return -1;
    }

    // The class of a payload value by what it stands for: a number, then a
    // date or time, then a duration.
    int32_t of_value(PyObject* v) const {
        int32_t c = PyDict_GET_SIZE(numbers_.ptr()) > 0 ? of_number(v) : -1;
        if (c < 0 && !instants_.empty()) c = of_time(v);
        if (c < 0 && !durations_.empty()) c = of_duration(v);
        return c;
    }

    bool by_value() const {
        return PyDict_GET_SIZE(numbers_.ptr()) > 0 || !instants_.empty() || !durations_.empty();
    }

    // The class of a payload value that is a number (a Python or NumPy integer
    // or float, never a boolean, nor a NumPy duration, a NumPy integer type
    // too); -1 for anything else.
    int32_t of_number(PyObject* v) const {
        if (PyBool_Check(v)) return -1;
        if (PyFloat_Check(v)) return of_double(PyFloat_AS_DOUBLE(v));
        const bool np_int = PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_integer_.ptr())) &&
                            !PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_timedelta64_.ptr()));
        if (PyLong_Check(v) || np_int) return lookup(numbers_, kit::steal(PyNumber_Index(v)).ptr());
        if (PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(np_floating_.ptr()))) {
            double x = PyFloat_AsDouble(v);
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return of_double(x);
        }
        return -1;
    }

    // A private copy of a one-dimensional object array, or a null object. The
    // copy holds a reference to every value for as long as it lives, so code
    // that a value runs (__hash__, __eq__, __str__) cannot free what is being
    // read, whatever it does to the caller's array.
    static std::optional<kit::carray<py::object>> private_objects(const kit::Module& M, const py::object& values) {
        py::object given = M.g("np").attr("asarray")(values);
        if (!py::isinstance<py::array>(given)) return std::nullopt;
        py::array a = py::reinterpret_borrow<py::array>(given);
        if (a.ndim() != 1 || a.dtype().kind() != 'O') return std::nullopt;
        py::object copy = a.attr("copy")();
        if (!py::isinstance<py::array>(copy)) return std::nullopt;
        return kit::as_array<py::object>(copy);
    }

    static PyObject* item(const kit::carray<py::object>& a, size_t i) {
        PyObject* v = reinterpret_cast<PyObject* const*>(a.data())[i];
        return v ? v : Py_None;
    }

    // Classes of the values of an object array, each value taken as pandas'
    // astype(str) takes it: a text as it is, anything else through str();
    // with `numbers`, a number of no key by its value. False when `values` is
    // no one-dimensional object array.
    bool object_rows(const kit::Module& M, const py::object& values, bool numbers, std::vector<int32_t>& out) const {
        auto held = private_objects(M, values);
        if (!held) return false;
        const kit::carray<py::object>& a = *held;
        const size_t n = static_cast<size_t>(a.size());
        numbers = numbers && by_value();
        out.resize(n);
        kit::Pulse pulse;
        for (size_t i = 0; i < n; ++i) {
            pulse.tick();
            PyObject* v = item(a, i);
            int32_t c;
            if (PyUnicode_Check(v)) {
                c = lookup(texts_, v);
            } else {
                py::object text = kit::steal(PyObject_Str(v));
                c = lookup(texts_, text.ptr());
            }
            if (c < 0 && numbers) c = of_value(v);
            out[i] = c;
        }
        return true;
    }

    // The dtype text ("<M8[ns]", "<m8[ns]") of a NumPy dtype, else "".
    static std::string numpy_dtype_text(const kit::Module& M, const py::object& dtype) {
        if (!py::isinstance(dtype, M.g("np").attr("dtype"))) return "";
        return py::str(dtype.attr("str")).cast<std::string>();
    }

    // Fills the rows of no key of a column of naive datetime64[ns] values by
    // their instants, of timedelta64[ns] values by their durations (categorical
    // columns of either too); false, and nothing done, for a column of any
    // other dtype.
    bool nanosecond_misses(const kit::Module& M, const py::object& series, std::vector<int32_t>& classes) const {
        py::object dtype = series.attr("dtype");
        const bool categorical = py::isinstance(dtype, M.g("pd").attr("CategoricalDtype"));
        const std::string text =
            numpy_dtype_text(M, categorical ? py::object(dtype.attr("categories").attr("dtype")) : dtype);
        const std::map<std::pair<int64_t, int64_t>, int32_t>* spans =
            text == "<M8[ns]" ? &instants_ : text == "<m8[ns]" ? &durations_ : nullptr;
        if (!spans) return false;
        if (spans->empty()) return true;  // such values are nothing else
        bool any = false;
        for (int32_t c : classes) any = any || c < 0;
        if (!any) return true;
        py::object values = series.attr("to_numpy")();
        if (!py::isinstance<py::array>(values) || numpy_dtype_text(M, values.attr("dtype")) != text) return false;
        auto ns = kit::as_array<int64_t>(values.attr("view")("i8"));
        if (static_cast<size_t>(ns.size()) != classes.size())
            kit::raise(PyExc_ValueError, "the values of a payload column changed in number while it was read");
        const int64_t* x = ns.data();
        kit::NoGil nogil(classes.size());
        for (size_t i = 0; i < classes.size(); ++i)
            if (classes[i] < 0 && x[i] != INT64_MIN) classes[i] = of_span(*spans, instant_of_nanos(x[i]));
        return true;
    }

    // Fills the rows of no key by their values (in `values`, one per row):
    // numbers, dates and times.
    void values_of_misses(const kit::Module& M, const py::object& values, std::vector<int32_t>& classes) const {
        if (!by_value()) return;
        bool any = false;
        for (int32_t c : classes) any = any || c < 0;
        if (!any) return;
        auto held = private_objects(M, M.g("np").attr("asarray")(values, py::arg("dtype") = kit::builtin("object")));
        if (!held) throw std::runtime_error("unexpected object conversion of a payload column");
        const kit::carray<py::object>& a = *held;
        if (static_cast<size_t>(a.size()) != classes.size())
            kit::raise(PyExc_ValueError, "the values of a payload column changed in number while it was read");
        kit::Pulse pulse;
        for (size_t i = 0; i < classes.size(); ++i) {
            if (classes[i] < 0) classes[i] = of_value(item(a, i));
            pulse.tick();
        }
    }

    py::object np_integer_, np_floating_, np_datetime64_, np_timedelta64_, datetime_data_, nat_;
    py::dict texts_;    // key -> class
    py::dict numbers_;  // number -> class of the first key standing for it
    std::map<Instant, int32_t> instants_;  // instant -> class of the first key standing for it
    std::map<Duration, int32_t> durations_;  // duration -> class of the first key standing for it
    int32_t classes_ = 0;
};

}  // namespace category_keys
