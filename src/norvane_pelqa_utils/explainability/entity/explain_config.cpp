// Explanation configuration and the training statistics it carries.
#include <cmath>
#include <vector>

#include "bin_stats.hpp"
#include "kit.hpp"

namespace py = pybind11;
using kit::Args;

namespace {

// LIME adds this to every per-bin standard deviation so that it can divide.
constexpr double kStdFloor = 0.00000000001;

// Turns kernel results into a Python list of floats for storage in the statistics.
py::list to_list(const std::vector<double>& v) {
    py::list out;
    for (double d : v) out.append(py::float_(d));
    return out;
}

// Only None is replaced; other false values, such as an empty list, are kept. Callers build fresh
// at each call, so instances never share a default container.
py::object or_new(const py::object& v, const py::object& fresh) { return kit::is_none(v) ? fresh : v; }

// The column `name` of the frame as one series; a label naming several
// columns is refused rather than read as a table.
py::object single_column(const py::object& frame, const py::object& name) {
    // Example: if a frame has two columns both labelled 'x', frame['x'] is a two-dimensional frame
    // with ndim 2 and is refused. An object without ndim is refused as well.
    py::object col = frame[name];
    py::object ndim = py::getattr(col, "ndim", py::none());
    if (kit::is_none(ndim) || py::cast<long long>(ndim) != 1)
        kit::raise(PyExc_ValueError, kit::fmt("Feature column {!r} does not name exactly one column.", name));
    return col;
}

[[noreturn]] void no_values(const py::object& name) {
    kit::raise(PyExc_ValueError, kit::fmt("Feature column {!r} holds no values.", name));
}

// Statistics of a categorical column at `pos`: counts by category and the
// sorted category list that fixes the codes.
void categorical_stats(const py::object& stats, const py::object& series, const py::object& name, py::int_ pos) {
    // Missing values are dropped before counting. value_counts lists categories by frequency, so
    // the lists are re-keyed and sorted below, which makes the order independent of frequency.
    // Categories must be orderable against each other for sorted to work.
    py::object counts = series.attr("dropna")().attr("value_counts")();
    py::list keys = counts.attr("index").attr("tolist")();
    py::list values = counts.attr("tolist")();
    // A column holding only missing values raises here rather than storing empty statistics.
    if (kit::len(keys) == 0) no_values(name);
    py::dict by_key;
    for (size_t i = 0; i < keys.size(); ++i) by_key[keys[i]] = values[i];
    py::list ordered = kit::builtin("sorted")(keys);
    py::dict cat_counts;
    // Example: values ['b', 'a', 'b'] give counts b 2 and a 1, so ordered is ['a', 'b'],
    // cat_counts is {'a': 1, 'b': 2}, and the codes are a 0 and b 1.
    for (py::handle k : ordered) cat_counts[k] = by_key[k];
    // Statistics are keyed by the feature's position, not its name. Positions arrive in increasing
    // order, which keeps cat_col_indexes ascending.
    stats.attr("categorical_counts")[pos] = cat_counts;
    stats.attr("cat_cols_encoding_map")[pos] = ordered;
    stats.attr("cat_col_indexes").attr("append")(pos);
}

// Statistics of a numeric column at `pos`: extremes, mean and spread, its
// quartile edges and the count, mean and spread of each quartile bin.
void numeric_stats(const kit::Module& M, const py::object& stats, const py::object& series, const py::object& name,
                   py::int_ pos) {
    py::object np = M.g("np");
    // Missing values are dropped and the rest is read as float64. Values that NumPy cannot turn
    // into numbers make this fail.
    py::object arr = np.attr("asarray")(series.attr("dropna")(), py::arg("dtype") = np.attr("float64"));
    auto raw = kit::as_f64(arr);
    // An array that is not one-dimensional is reported as holding no values.
    if (raw.ndim() != 1) no_values(name);
    const double* x = raw.data();
    const py::ssize_t size = raw.shape(0);
    std::vector<double> clean;
    {
        kit::NoGil nogil(static_cast<size_t>(size));
        clean.reserve(static_cast<size_t>(size));
        // A second NaN filter on the converted values, so that clean holds no NaN whatever dropna
        // left. Infinities are kept.
        for (py::ssize_t i = 0; i < size; ++i)
            if (!std::isnan(x[i])) clean.push_back(x[i]);
    }
    if (clean.empty()) no_values(name);

    // Percentiles are taken over exactly the values the kernels see.
    py::array_t<double> values(static_cast<py::ssize_t>(clean.size()), clean.data());
    py::list quartiles;
    for (int q : {25, 50, 75}) quartiles.append(q);
    // np.unique both sorts the edges and removes repeats, leaving one to three edges. Example: [1,
    // 1, 1, 1, 5] has all three quartiles at 1, which leaves the single edge [1].
    auto edges = kit::as_f64(np.attr("unique")(np.attr("percentile")(values, quartiles)));
    const double* e = edges.data();
    const auto k = static_cast<size_t>(edges.shape(0));

    kernels::Summary s;
    kernels::BinStats b;
    {
        kit::NoGil nogil(clean.size());
        s = kernels::summarize(clean.data(), clean.size());
        b = kernels::bin_stats(clean.data(), clean.size(), e, k, kStdFloor);
    }

    // Each statistic is stored under the position pos. get_lime_stats pairs bins with bin_means,
    // bin_stds and bin_counts through that same key.
    stats.attr("mins")[pos] = py::float_(s.min);
    stats.attr("maxs")[pos] = py::float_(s.max);
    stats.attr("means")[pos] = py::float_(s.mean);
    stats.attr("stds")[pos] = py::float_(s.std);
    stats.attr("bins")[pos] = to_list(std::vector<double>(e, e + k));
    stats.attr("bin_means")[pos] = to_list(b.mean);
    stats.attr("bin_stds")[pos] = to_list(b.std);
    py::list counts;
    for (long long c : b.count) counts.append(py::int_(c));
    stats.attr("bin_counts")[pos] = counts;
}

// Uses Python comparison, so NumPy integer counts and plain ints both work. Zero and negative
// counts give false.
bool positive(const py::handle& count) { return kit::truthy(kit::gt(count, py::int_(0))); }

}  // namespace

PYBIND11_MODULE(explain_config, m) {
    m.doc() =
        "Explanation configuration and training statistics.\n\n"
        "ExplainConfig(*, problem_type, feature_columns, ...) keeps every keyword as a plain writable\n"
        "attribute: input_data_type (default InputDataType.STRUCTURED), explanation_types (default a new\n"
        "[ExplanationType.LIME]), feature_columns (names in model order; a position in it indexes the\n"
        "statistics), categorical_columns (default a new empty list), prediction_column ('prediction'),\n"
        "probability_column ('probability'), problem_type, features_count (10), perturbations_count (5000),\n"
        "feature_selection (a FeatureSelection member or its text, stored as the member; default AUTO),\n"
        "discretize_continuous (True), discretizer ('quartile'), sample_around_instance (False), kernel\n"
        "(None), kernel_width (None) and training_stats (None).\n\n"
        "TrainingStats holds, by feature position: maxs, mins, means, stds (numeric positions; population\n"
        "standard deviation), bins (quartile edges, distinct and ascending), bin_means, bin_stds and\n"
        "bin_counts (one entry per bin; a value equal to an edge falls in the bin that edge closes),\n"
        "categorical_counts (category to count, categories sorted), cat_cols_encoding_map (the sorted\n"
        "categories: a category's code is its position there), cat_col_indexes (categorical positions,\n"
        "ascending) and class_labels. TrainingStats.from_frame computes them from a training frame;\n"
        "get_lime_stats() returns a new dictionary in the form LIME's training_data_stats takes, for\n"
        "runs with and without discretisation, categorical values given as their codes.";
    kit::Module M(m);
    M.import("numpy", "np");
    M.import_from("sklearn.preprocessing", {"LabelEncoder"});
    M.import_from("norvane_pelqa_utils.explainability.entity.constants",
                  {"ProblemType", "InputDataType", "ExplanationType", "FeatureSelection"});

    kit::Class t(M, "TrainingStats", {}, "Statistics of the training data, by feature position.");
    t.method("__init__",
             "self, *, maxs=None, mins=None, means=None, stds=None, categorical_counts=None, "
             "cat_cols_encoding_map=None, cat_col_indexes=None, bins=None, bin_means=None, bin_stds=None, "
             "bin_counts=None, class_labels=None",
             [](const kit::Names& n) {
                 // stored in this order; None becomes a new dict, or a new list
                 struct Field {
                     const char* name;
                     kit::Arg at;
                     bool list;
                 };
                 std::vector<Field> fields;
                 for (const char* key :
                      {"maxs", "mins", "means", "stds", "categorical_counts", "cat_cols_encoding_map"})
                     fields.push_back({key, n(key), false});
                 // cat_col_indexes is the only list field, because from_frame appends positions to
                 // it. Every other field maps a position to its value.
                 fields.push_back({"cat_col_indexes", n("cat_col_indexes"), true});
                 for (const char* key : {"bins", "bin_means", "bin_stds", "bin_counts"})
                     fields.push_back({key, n(key), false});
                 return [fields, self_at = n("self"), class_labels = n("class_labels")](Args& a) {
                     py::object self = a[self_at];
                     for (const Field& f : fields)
                         self.attr(f.name) = f.list ? or_new(a[f.at], py::list()) : or_new(a[f.at], py::dict());
                     // class_labels is kept as given, None included.
                     self.attr("class_labels") = a[class_labels];
                 };
             });
    t.class_method(
        "from_frame", "cls, frame, feature_columns, categorical_columns, class_labels=None",
        [](const kit::Ctx& M, py::object cls, py::object frame, py::object feature_columns, py::object categorical,
           py::object class_labels) {
            // cls() with no arguments gives empty containers, which the loop then fills.
            py::object stats = cls();
            // Any iterable of names works, and its order fixes each feature's position.
            py::list features = kit::builtin("list")(feature_columns);
            for (size_t i = 0; i < features.size(); ++i) {
                py::object name = features[i];
                py::int_ pos(i);
                // pandas' extension dtypes as the NumPy columns of their values
                // (a category column counts only the categories that occur)
                py::object series = kit::plain_column(single_column(frame, name));
                // When categorical columns is None, every feature is treated as numeric.
                // Membership is tested by name.
                if (!kit::is_none(categorical) && kit::contains(categorical, name))
                    categorical_stats(stats, series, name, pos);
                else
                    numeric_stats(M, stats, series, name, pos);
            }
            stats.attr("class_labels") = class_labels;
            return stats;
        },
        "Statistics of the feature columns of a training frame; missing values are left out. A column of one of "
        "pandas' extension dtypes counts as the NumPy column of its values: a category column by the categories "
        "that occur.");
    t.method(
        "get_lime_stats", "self",
        [](const kit::Ctx& M, py::object self) {
            py::dict means, stds, mins, maxs, bins, values, freqs;
            py::object own_mins = self.attr("mins"), own_maxs = self.attr("maxs");
            py::object bin_means = self.attr("bin_means"), bin_stds = self.attr("bin_stds"),
                       bin_counts = self.attr("bin_counts");
            py::object list = kit::builtin("list");
            // Only numeric positions have bins. Each output entry is a new list, so changing the
            // returned dictionary leaves the statistics untouched.
            for (auto item : py::dict(self.attr("bins"))) {
                // held: a position's hash or comparison may change the dictionary
                py::object pos = py::reinterpret_borrow<py::object>(item.first);
                py::object stored = py::reinterpret_borrow<py::object>(item.second);
                py::list edges = list(stored);
                means[pos] = list(bin_means[pos]);
                stds[pos] = list(bin_stds[pos]);
                // Example: min 0, edges [2, 3, 4] and max 10 give mins [0, 2, 3, 4] and maxs [2,
                // 3, 4, 10], one lower and one upper limit for each of the four bins.
                py::list lo, hi;
                lo.append(own_mins[pos]);
                for (py::handle e : edges) {
                    lo.append(e);
                    hi.append(e);
                }
                hi.append(own_maxs[pos]);
                mins[pos] = lo;
                maxs[pos] = hi;
                bins[pos] = edges;
                py::list vals, fr;
                py::list counts = list(bin_counts[pos]);
                // Bins with no rows are left out, and each kept bin keeps its index. Counts [5, 0,
                // 3, 2] give feature_values [0, 2, 3] and feature_frequencies [5, 3, 2].
                for (size_t j = 0; j < counts.size(); ++j)
                    if (positive(counts[j])) {
                        vals.append(py::int_(j));
                        fr.append(counts[j]);
                    }
                values[pos] = vals;
                freqs[pos] = fr;
            }
            py::object cat_counts = self.attr("categorical_counts");
            for (auto item : py::dict(self.attr("cat_cols_encoding_map"))) {
                // held: int() of a position may change the dictionary
                py::object key = py::reinterpret_borrow<py::object>(item.first);
                py::object categories = py::reinterpret_borrow<py::object>(item.second);
                // The key is converted with int(). A map read back with text keys such as '3' is
                // therefore looked up in categorical_counts under 3, and its results are reported
                // under 3.
                py::object pos = kit::builtin("int")(key);
                py::object counts = cat_counts[pos];
                py::list vals, fr;
                size_t code = 0;
                // Codes are positions in the encoder's (sorted) order of the categories.
                py::object ordered = M.g("LabelEncoder")().attr("fit")(categories).attr("classes_").attr("tolist")();
                for (py::handle cat : ordered) {
                    // A category missing from the counts reads as 0 and is skipped, but it still
                    // takes its code, so later codes stay aligned with the encoder's order.
                    // Repeated categories collapse into one in the encoder.
                    py::object c = counts.attr("get")(cat, py::int_(0));
                    if (positive(c)) {
                        vals.append(py::int_(code));
                        fr.append(c);
                    }
                    ++code;
                }
                values[pos] = vals;
                freqs[pos] = fr;
            }
            // means, stds, mins, maxs and bins hold numeric positions only. feature_values and
            // feature_frequencies hold both kinds of position.
            py::dict out;
            out["means"] = means;
            out["stds"] = stds;
            out["mins"] = mins;
            out["maxs"] = maxs;
            out["bins"] = bins;
            out["feature_values"] = values;
            out["feature_frequencies"] = freqs;
            return out;
        },
        "A new dictionary in LIME's training_data_stats form.");
    t.finish();

    kit::Class c(M, "ExplainConfig", {}, "What to explain and how: the explainers read these attributes.");
    c.method("__init__",
             "self, *, problem_type, feature_columns, categorical_columns=None, prediction_column='prediction', "
             "probability_column='probability', input_data_type=InputDataType.STRUCTURED, "
             "explanation_types=None, features_count=10, perturbations_count=5000, "
             "feature_selection=FeatureSelection.AUTO, discretize_continuous=True, discretizer='quartile', "
             "sample_around_instance=False, kernel=None, kernel_width=None, training_stats=None",
             [](const kit::Names& n) {
                 return [self_at = n("self"), input_data_type_at = n("input_data_type"),
                         explanation_types_at = n("explanation_types"), feature_columns_at = n("feature_columns"),
                         categorical_columns_at = n("categorical_columns"),
                         prediction_column_at = n("prediction_column"),
                         probability_column_at = n("probability_column"), problem_type_at = n("problem_type"),
                         features_count_at = n("features_count"), perturbations_count_at = n("perturbations_count"),
                         feature_selection_at = n("feature_selection"),
                         discretize_continuous_at = n("discretize_continuous"), discretizer_at = n("discretizer"),
                         sample_around_instance_at = n("sample_around_instance"), kernel_at = n("kernel"),
                         kernel_width_at = n("kernel_width"),
                         training_stats_at = n("training_stats")](const kit::Ctx& M, Args& a) {
                     py::object self = a[self_at];
                     self.attr("input_data_type") = a[input_data_type_at];
                     // A new list on each call, so instances never share the default
                     // explanation_types.
                     py::list lime_only;
                     lime_only.append(M.g("ExplanationType").attr("LIME"));
                     self.attr("explanation_types") = or_new(a[explanation_types_at], lime_only);
                     // Stored as given. Its order must match the positions used by training_stats.
                     self.attr("feature_columns") = a[feature_columns_at];
                     // Likewise, a new empty list is made when categorical_columns is None.
                     self.attr("categorical_columns") = or_new(a[categorical_columns_at], py::list());
                     self.attr("prediction_column") = a[prediction_column_at];
                     self.attr("probability_column") = a[probability_column_at];
                     self.attr("problem_type") = a[problem_type_at];
                     self.attr("features_count") = a[features_count_at];
                     self.attr("perturbations_count") = a[perturbations_count_at];
                     // Converted through the enumeration: the text 'lasso_path' becomes
                     // FeatureSelection.LASSO_PATH, and a member passed in is stored as that
                     // member.
                     self.attr("feature_selection") = M.g("FeatureSelection")(a[feature_selection_at]);
                     self.attr("discretize_continuous") = a[discretize_continuous_at];
                     self.attr("discretizer") = a[discretizer_at];
                     self.attr("sample_around_instance") = a[sample_around_instance_at];
                     self.attr("kernel") = a[kernel_at];
                     self.attr("kernel_width") = a[kernel_width_at];
                     // Kept as given and may stay None. TrainingStats.from_frame builds a value
                     // for it.
                     self.attr("training_stats") = a[training_stats_at];
                 };
             });
    c.finish();
}
