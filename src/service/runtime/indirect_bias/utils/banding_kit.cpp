// Majority and minority groups of a protected attribute mapped onto the value
// distributions of its correlated attributes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "break_ranges.hpp"
#include "cell_match.hpp"
#include "kit.hpp"

namespace py = pybind11;
using break_ranges::holds;
using break_ranges::Kind;
using break_ranges::steal;

namespace {

constexpr size_t kTopValues = 10;

py::object both(const py::handle& a, const py::handle& b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }

// A column as codes of its distinct non-missing values (-1 for a missing one).
struct Codes {
    kit::carray<int64_t> codes;
    int64_t distinct = 0;
    size_t size() const { return static_cast<size_t>(codes.size()); }
    const int64_t* data() const { return codes.data(); }
};

// The codes of a column of `rows` rows, checked: one per row, each below the row count.
Codes factorize(const py::handle& column, size_t rows) {
    // pandas hashes texts with the GIL released: it gets a private copy of an object column
    auto [codes, uniques] = kit::unpack2(kit::own_objects(column).attr("factorize")());
    Codes out{kit::as_array<int64_t>(codes)};
    if (out.size() != rows) kit::raise(PyExc_ValueError, "column length does not match the frame");
    const int64_t* p = out.data();
    bool in_range = true;
    {
        kit::NoGil nogil(rows);
        for (size_t i = 0; i < rows && in_range; ++i) {
            in_range = p[i] >= -1 && p[i] < static_cast<int64_t>(rows);
            if (in_range) out.distinct = std::max(out.distinct, p[i] + 1);
        }
    }
    if (!in_range) kit::raise(PyExc_ValueError, "value codes out of range");
    return out;
}

// Row counts per code over a set of rows, with the first row of each code;
// the buffers are kept between calls and only touched entries are reset.
class Tally {
public:
    struct Value {
        int64_t code, count, first;
    };

    // The most frequent codes, highest count first, ties in order of first row.
    template <typename Visit>
    std::vector<Value> top(const Codes& c, const Visit& rows, size_t keep) {
        if (count_.size() < static_cast<size_t>(c.distinct)) {
            count_.assign(c.distinct, 0);
            first_.assign(c.distinct, 0);
        }
        const int64_t* codes = c.data();
        touched_.clear();
        {
            kit::NoGil nogil(c.size());
            rows([&](size_t row) {
                int64_t k = codes[row];
                if (k < 0) return;
                if (count_[k]++ == 0) {
                    first_[k] = static_cast<int64_t>(row);
                    touched_.push_back(k);
                }
            });
        }
        std::vector<Value> values;
        values.reserve(touched_.size());
        for (int64_t k : touched_) {
            values.push_back({k, count_[k], first_[k]});
            count_[k] = 0;
        }
        auto order = [](const Value& a, const Value& b) {
            return a.count != b.count ? a.count > b.count : a.first < b.first;
        };
        if (values.size() > keep) {
            std::partial_sort(values.begin(), values.begin() + keep, values.end(), order);
            values.resize(keep);
        } else {
            std::sort(values.begin(), values.end(), order);
        }
        return values;
    }

private:
    std::vector<int64_t> count_, first_, touched_;
};

// A NumPy scalar as the plain Python value it holds.
py::object plain(const kit::Module& M, py::object value) {
    if (py::isinstance(value, M.g("np").attr("generic"))) return value.attr("item")();
    return value;
}

// Value entries of a categorical column over `rows` of `n` rows: the ten most
// frequent values with their shares rounded to 4 places, zero shares left out.
template <typename Visit>
py::object categorical_entries(const kit::Module& M, const py::object& cls, const py::object& column,
                               const Codes& codes, Tally& tally, const Visit& rows, size_t n) {
    py::dict shares;
    py::object at = column.attr("iat");
    for (const Tally::Value& v : tally.top(codes, rows, kTopValues)) {
        py::object share = kit::round(py::float_(static_cast<double>(v.count) / static_cast<double>(n)), 4);
        if (!holds(share, py::int_(0), Py_GT)) continue;
        shares[plain(M, at[py::int_(v.first)])] = share;
    }
    return cls.attr("get_formatted_correlation_values")(shares);
}

auto all_rows(size_t n) {
    return [n](auto&& visit) {
        for (size_t i = 0; i < n; ++i) visit(i);
    };
}

using Rows = std::vector<int64_t>;

auto some_rows(const Rows& rows) {
    return [&rows](auto&& visit) {
        for (int64_t i : rows) visit(static_cast<size_t>(i));
    };
}

py::object entry(const char* key1, const py::handle& v1, const char* key2, const py::handle& v2) {
    py::dict d;
    d[key1] = v1;
    d[key2] = v2;
    return d;
}

// A comparison's result as plain flags: a missing comparison (a nullable
// column's missing value, or a missing group) selects no row, as label-based
// selection reads it. A series is read through its array: the series' own
// conversion fills the missing flags by row label.
py::object plain_flags(py::object mask) {
    if (py::hasattr(mask, "array")) mask = mask.attr("array");
    if (py::hasattr(mask, "to_numpy"))
        mask = mask.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false);
    return mask;
}

// Positions of the true values of a boolean mask of `n` rows.
Rows positions(const kit::Module& M, const py::object& mask, size_t n) {
    auto found = kit::as_array<int64_t>(M.g("np").attr("flatnonzero")(plain_flags(mask)));
    const int64_t* p = found.data();
    Rows out(p, p + found.size());
    for (int64_t i : out)
        if (i < 0 || static_cast<size_t>(i) >= n) kit::raise(PyExc_ValueError, "row mask does not fit the frame");
    return out;
}

enum class Rule { Equal, Range };

// The rows of each group, read from the cut frame (protected attribute first,
// then the correlated attributes), and their correlation entries.
class GroupMapper {
public:
    GroupMapper(const kit::Module& M, py::object cls, py::object cut, py::list columns, py::object names, Rule rule,
                bool own)
        : M_(M), cls_(std::move(cls)), cut_(std::move(cut)), columns_(std::move(columns)), names_(std::move(names)),
          rule_(rule), own_(own) {
        attributes_ = columns_[py::slice(1, kit::len(columns_), 1)];
        protected_ = cut_[columns_[py::int_(0)]];
        rows_ = static_cast<size_t>(kit::len(cut_));
    }

    py::list map(const py::handle& groups) {
        py::list out;
        for (py::handle g : groups) {
            py::object group = py::reinterpret_borrow<py::object>(g);
            out.append(cls_.attr("get_correlated_maj_min")(group, correlations(group)));
        }
        return out;
    }

private:
    py::object mask(const py::object& group) const {
        if (rule_ == Rule::Equal) return kit::compare(protected_, group, Py_EQ);
        py::object low = kit::compare(protected_, group[py::int_(0)], Py_GE);
        return both(low, kit::compare(protected_, group[py::int_(1)], Py_LE));
    }

    py::object correlations(const py::object& group) {
        if (!own_) return cls_.attr("get_mapping_for_co_related_attributes")(cut_.attr("loc")[mask(group)], names_);
        Rows rows = select(group);
        py::list out;
        py::object subset;  // the group's rows of the cut frame, for the numeric attributes
        for (size_t i = 0; i < static_cast<size_t>(kit::len(attributes_)); ++i) {
            py::object name = attributes_[py::int_(i)];
            py::object values = py::list();
            if (!rows.empty()) {
                Attribute& a = attribute(i, name);
                if (a.kind != Kind::Other) {
                    if (!subset) subset = cut_.attr("take")(py::array_t<int64_t>(rows.size(), rows.data()));
                    values = cls_.attr("get_bins_mapping")(subset, name, py::arg("bins") = py::none());
                } else {
                    values = categorical_entries(M_, cls_, a.column, *a.codes, tally_, some_rows(rows), rows.size());
                }
            }
            out.append(entry("feature", name, "values", values));
        }
        return out;
    }

    // Rows equal to a single group value are found through the codes of the
    // protected attribute: each distinct value is compared once.
    Rows select(const py::object& group) {
        bool single = rule_ == Rule::Equal &&
                      !kit::truthy(M_.g("pd").attr("api").attr("types").attr("is_list_like")(group));
        if (!single) return positions(M_, mask(group), rows_);
        if (!protected_codes_) {
            protected_codes_ = std::make_unique<Codes>(factorize(protected_, rows_));
            std::vector<int64_t> first(protected_codes_->distinct, -1);
            const int64_t* c = protected_codes_->data();
            {
                kit::NoGil nogil(rows_);
                for (size_t i = 0; i < rows_; ++i)
                    if (c[i] >= 0 && first[c[i]] < 0) first[c[i]] = static_cast<int64_t>(i);
            }
            representatives_ = protected_.attr("take")(py::array_t<int64_t>(first.size(), first.data()));
        }
        auto equal = kit::as_array<bool>(plain_flags(kit::compare(representatives_, group, Py_EQ)));
        if (equal.size() != protected_codes_->distinct) kit::raise(PyExc_ValueError, "comparison does not fit the values");
        const bool* eq = equal.data();
        const int64_t* c = protected_codes_->data();
        Rows out;
        kit::NoGil nogil(rows_);
        for (size_t i = 0; i < rows_; ++i)
            if (c[i] >= 0 && eq[c[i]]) out.push_back(static_cast<int64_t>(i));
        return out;
    }

    struct Attribute {
        bool ready = false;
        Kind kind = Kind::Other;
        py::object column;
        std::unique_ptr<Codes> codes;
    };

    Attribute& attribute(size_t i, const py::object& name) {
        if (attributes_cache_.size() <= i) attributes_cache_.resize(i + 1);
        Attribute& a = attributes_cache_[i];
        if (a.ready) return a;
        a.column = cut_[name];
        a.kind = break_ranges::column_kind(M_, a.column.attr("dtype"));
        if (a.kind == Kind::Other) {
            a.codes = std::make_unique<Codes>(factorize(a.column, rows_));
        }
        a.ready = true;
        return a;
    }

    kit::Module M_;
    py::object cls_, cut_;
    py::list columns_;
    py::object names_;  // the caller's correlated attributes
    Rule rule_;
    bool own_;
    py::object attributes_, protected_, representatives_;
    size_t rows_ = 0;
    std::unique_ptr<Codes> protected_codes_;
    std::vector<Attribute> attributes_cache_;
    Tally tally_;
};

// A class method of parameters "cls, dataset, protected_attribute,
// co_related_attributes, majority, minority" mapping the groups by `rule`.
auto group_mapping(Rule rule) {
    return [rule](const kit::Ctx& M, py::object cls, py::object dataset, py::object protected_attribute,
                  py::object co_related_attributes, py::object majority, py::object minority) {
        py::list head;
        head.append(protected_attribute);
        py::list columns = steal(PyNumber_Add(head.ptr(), co_related_attributes.ptr()));
        // columns of pandas' extension dtypes count as the NumPy columns of their values, category
        // columns as the object columns of theirs
        py::object cut = break_ranges::plain_frame(M, dataset[columns]);
        GroupMapper mapper(M, cls, cut, columns, co_related_attributes, rule,
                           kit::is_ours(cls.attr("get_mapping_for_co_related_attributes"), M.name.c_str(),
                                        "MappingUtil.get_mapping_for_co_related_attributes"));
        py::list majority_map = mapper.map(majority);
        py::list minority_map = mapper.map(minority);
        return py::make_tuple(majority_map, minority_map);
    };
}

py::object weight_of(int64_t count, size_t n) {
    return kit::round(py::float_(static_cast<double>(count) / static_cast<double>(n)), 4);
}

bool positive(const py::object& weight) { return holds(weight, py::int_(0), Py_GT); }

// Rows of `column` in each bin. Rows of int64 and float64 columns are counted
// against the bounds exactly (integers beyond 2**53 included); other columns
// through the data library's comparisons.
std::vector<int64_t> bin_counts(const kit::Module& M, const py::object& column, Kind kind,
                                const std::vector<std::pair<py::object, py::object>>& bins) {
    std::vector<int64_t> counts(bins.size(), 0);
    if (kind != Kind::Other) {
        cell_match::Cells cells(M, column);
        for (size_t b = 0; b < bins.size(); ++b) counts[b] = cells.count(cells.range(bins[b].first, bins[b].second));
    } else {
        for (size_t b = 0; b < bins.size(); ++b) {
            py::object inside =
                both(kit::compare(column, bins[b].first, Py_GE), kit::compare(column, bins[b].second, Py_LE));
            counts[b] = break_ranges::as_count(inside.attr("sum")());
        }
    }
    return counts;
}

py::object range_entry(py::object start, py::object end, const py::object& weight) {
    py::list range;
    range.append(std::move(start));
    range.append(std::move(end));
    return entry("feature_value", range, "relative_weight", weight);
}

// Value entries of one numeric column over the given bins, each bin with a
// weight above 0. Bounds are written as integers in int64 columns, else
// rounded to 2 decimals.
py::list given_entries(const kit::Module& M, const py::object& column, Kind kind,
                       const std::vector<std::pair<py::object, py::object>>& bins, size_t n) {
    std::vector<int64_t> counts = bin_counts(M, column, kind, bins);
    auto bound = [&](const py::object& x) {
        return kind == Kind::Int64 ? steal(PyNumber_Long(x.ptr())) : kit::round(x, 2);
    };
    py::list out;
    for (size_t b = 0; b < bins.size(); ++b) {
        py::object weight = weight_of(counts[b], n);
        if (positive(weight)) out.append(range_entry(bound(bins[b].first), bound(bins[b].second), weight));
    }
    return out;
}

// Value entries of a float64 column over its own bins (ascending, apart),
// written as ranges that each hold every row their weight counts: bounds
// rounded outward (break_ranges::outward_ranges), and a bin whose rows are
// too few for a weight above 0 joined to the bin before it (after it, when
// none is before) rather than left out with its rows.
py::list fitted_entries(const kit::Module& M, const py::object& column,
                        const std::vector<std::pair<double, double>>& bins, size_t n) {
    std::vector<std::pair<py::object, py::object>> bounds;
    for (const auto& [start, end] : bins) bounds.emplace_back(py::float_(start), py::float_(end));
    std::vector<int64_t> counts = bin_counts(M, column, Kind::Float64, bounds);
    std::vector<std::pair<double, double>> spans;
    std::vector<int64_t> rows;
    std::optional<std::pair<double, int64_t>> waiting;  // (start, rows) of light bins before the first span
    for (size_t b = 0; b < bins.size(); ++b) {
        if (counts[b] == 0) continue;
        if (!positive(weight_of(counts[b], n))) {
            if (!spans.empty()) {
                spans.back().second = bins[b].second;
                rows.back() += counts[b];
            } else if (waiting) {
                waiting->second += counts[b];
            } else {
                waiting = std::make_pair(bins[b].first, counts[b]);
            }
            continue;
        }
        spans.emplace_back(waiting ? waiting->first : bins[b].first, bins[b].second);
        rows.push_back(counts[b] + (waiting ? waiting->second : 0));
        waiting.reset();
    }
    std::vector<std::pair<py::object, py::object>> written = break_ranges::outward_ranges(spans, column);
    py::list out;
    for (size_t i = 0; i < spans.size(); ++i)
        out.append(range_entry(written[i].first, written[i].second, weight_of(rows[i], n)));
    return out;
}

}  // namespace

PYBIND11_MODULE(banding_kit, m) {
    kit::Module M(m);
    M.import("jenkspy");
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import("service.runtime.indirect_bias.utils.proxy_skew_values", "proxy_skew_values");
    M.import_from("service.runtime.indirect_bias.utils.proxy_skew_kit", {"IndirectBiasUtil"});

    kit::Class c(M, "MappingUtil", {},
                 "Utility methods for computing the indirect majority and minority of the co-related attributes "
                 "from the majority and minority of the protected attribute");

    c.class_method(
        "get_indirect_majority_minority_for_categorical_attr",
        "cls, dataset, protected_attribute, co_related_attributes, majority, minority",
        group_mapping(Rule::Equal),
        "Computes mapping of majority and minority for co-related attributes based on majority and minority of the "
        "categorical protected attribute\n"
        "- For each majority value, find rows from dataset where row value for protected_attribute equals the "
        "majority value\n"
        "- From this sub dataset, find frequency distibution and construct a map for each co-related feature\n"
        "- Similarly compute co-relation map for each minority value");

    c.class_method(
        "get_mapping_for_co_related_attributes", "cls, dataset, co_related_attributes, numerical_bins_map=None",
        [](const kit::Ctx& M, py::object cls, py::object dataset, py::object co_related_attributes,
           py::object bins_map) {
            dataset = break_ranges::plain_frame(M, dataset);
            size_t n = static_cast<size_t>(kit::len(dataset));
            py::list out;
            Tally tally;
            for (py::handle h : co_related_attributes) {
                py::object name = py::reinterpret_borrow<py::object>(h);
                py::object values = py::list();
                if (n > 0) {
                    py::object column = dataset[name];
                    if (break_ranges::column_kind(M, column.attr("dtype")) != Kind::Other) {
                        py::object bins = py::none();
                        if (!bins_map.is_none() && bins_map.contains(name)) bins = bins_map[name];
                        values = cls.attr("get_bins_mapping")(dataset, name, py::arg("bins") = bins);
                    } else {
                        Codes codes = factorize(column, n);
                        values = categorical_entries(M, cls, column, codes, tally, all_rows(codes.size()), n);
                    }
                }
                out.append(entry("feature", name, "values", values));
            }
            return out;
        });

    c.class_method(
        "get_bins_mapping", "cls, dataset, attribute, bins=None, bins_count=4",
        [](const kit::Ctx& M, py::object, py::object dataset, py::object attribute, py::object bins,
           py::object bins_count) -> py::object {
            size_t n = static_cast<size_t>(kit::len(dataset));
            if (holds(py::int_(n), bins_count, Py_LT)) return py::list();
            py::object column = break_ranges::plain_series(M, dataset[attribute]);
            Kind kind = break_ranges::column_kind(M, column.attr("dtype"));
            std::vector<std::pair<py::object, py::object>> chosen;
            if (bins.is_none()) {
                // the library refuses no more finite values than classes
                long long finite = break_ranges::finite_count(M, column);
                if (finite >= 0 && holds(py::int_(finite), bins_count, Py_LE)) return py::list();
                std::vector<double> breaks = break_ranges::natural_breaks(M, column, bins_count);
                py::object zeros = M.g("IndirectBiasUtil").attr("get_num_of_zeros_after_decimal");
                auto fitted = break_ranges::fitted_bins(column, kind, breaks, zeros);
                if (kind == Kind::Float64) return fitted_entries(M, column, fitted, n);
                for (auto bin : fitted) chosen.emplace_back(py::float_(bin.first), py::float_(bin.second));
            } else {
                for (py::handle bin : bins) chosen.emplace_back(bin[py::int_(0)], bin[py::int_(1)]);
            }
            return given_entries(M, column, kind, chosen, n);
        });

    c.class_method(
        "get_indirect_majority_minority_for_numerical_attr",
        "cls, dataset, protected_attribute, co_related_attributes, majority, minority",
        group_mapping(Rule::Range),
        "Computes mapping of majority and minority for co-related attributes based on majority and minority of the "
        "numerical protected attribute\n"
        "- For each majority range, find rows from dataset where row value for protected_attribute value falls in "
        "the majority range\n"
        "- From this sub dataset, find frequency distibution and construct a map for each co-related feature\n"
        "- Similarly compute co-relation map for each minority value");

    c.class_method("get_numerical_bins", "cls, dataset, co_related_attributes, bins_count=10",
                   [](const kit::Ctx& M, py::object, py::object dataset, py::object co_related_attributes,
                      py::object bins_count) {
                       dataset = break_ranges::plain_frame(M, dataset);
                       py::dict out;
                       for (py::handle name : co_related_attributes) {
                           py::object column = dataset[name];
                           if (break_ranges::column_kind(M, column.attr("dtype")) == Kind::Other) continue;
                           std::vector<double> breaks = break_ranges::natural_breaks(M, column, bins_count);
                           py::list bins;
                           for (size_t i = 0; i + 1 < breaks.size(); ++i) {
                               py::list bin;
                               bin.append(py::float_(breaks[i] + 1));
                               bin.append(py::float_(breaks[i + 1]));
                               bins.append(bin);
                           }
                           out[name] = bins;
                       }
                       return out;
                   });

    c.class_method("get_formatted_correlation_values", "cls, correlation_values",
                   [](py::object, py::object correlation_values) {
                       py::list out;
                       for (py::handle item : correlation_values.attr("items")()) {
                           auto [value, weight] = kit::unpack2(item);
                           out.append(entry("feature_value", value, "relative_weight", weight));
                       }
                       return out;
                   });

    c.class_method("get_correlated_maj_min", "cls, maj_min_value, correlations",
                   [](py::object, py::object maj_min_value, py::object correlations) {
                       return entry("feature_value", maj_min_value, "correlations", correlations);
                   });

    c.finish();
}
