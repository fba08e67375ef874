"""Columns of pandas' extension dtypes as the NumPy columns of their values."""
import numpy as np
import pandas as pd
import pytest

from _kit_probe import plain_column, plain_frame, plain_values


IDX = pd.Index([10, 11, 12], name="row")


@pytest.mark.parametrize("values, dtype, want", [
    ([1, 2, 3], "Int64", np.array([1, 2, 3], dtype="int64")),
    ([1, None, 3], "Int64", np.array([1.0, np.nan, 3.0])),
    ([1, 2, 3], "Int8", np.array([1, 2, 3], dtype="int64")),
    ([0, 200, 255], "UInt8", np.array([0, 200, 255], dtype="int64")),
    ([0, None, 255], "UInt16", np.array([0.0, np.nan, 255.0])),
    (pd.array(np.array([0, 1, 2 ** 64 - 1], dtype="uint64"), dtype="UInt64"), "UInt64",
     np.array([0, 1, 2 ** 64 - 1], dtype="uint64")),
    # just above the int64 range, where NumPy compares a uint64 with an int in float64
    (pd.array(np.array([1, 2 ** 63 + 1, 2], dtype="uint64"), dtype="UInt64"), "UInt64",
     np.array([1, 2 ** 63 + 1, 2], dtype="uint64")),
    # categories of a nullable column's numbers come in an object index
    (pd.array([3, 1, 3], dtype="Int64"), "category", np.array([3, 1, 3], dtype="int64")),
    (pd.array([3, None, 3], dtype="Int64"), "category", np.array([3.0, np.nan, 3.0])),
    (pd.array([0.5, None, 2.0], dtype="Float64"), "category", np.array([0.5, np.nan, 2.0])),
    ([1, "a", 1], "category", np.array([1, "a", 1], dtype=object)),
    ([1.5, None, 3.0], "Float64", np.array([1.5, np.nan, 3.0])),
    ([1.5, 2.5, 3.0], "Float32", np.array([1.5, 2.5, 3.0])),
    ([True, False, True], "boolean", np.array([True, False, True])),
    ([True, None, False], "boolean", np.array([True, None, False], dtype=object)),
    (["a", None, "c"], "string", np.array(["a", None, "c"], dtype=object)),
    (["a", None, "a"], pd.CategoricalDtype(["a", "z"]), np.array(["a", np.nan, "a"], dtype=object)),
    ([1, 2, 1], pd.CategoricalDtype([1, 2, 9]), np.array([1, 2, 1], dtype="int64")),
    ([1, None, 1], pd.CategoricalDtype([1, 2]), np.array([1.0, np.nan, 1.0])),
    ([True, False, True], pd.CategoricalDtype([True, False]), np.array([True, False, True])),
    ([True, None, True], pd.CategoricalDtype([True, False]), np.array([True, np.nan, True], dtype=object)),
    (["a", None, "b"], pd.CategoricalDtype(pd.array(["a", "b"], dtype="string")),
     np.array(["a", np.nan, "b"], dtype=object)),
])
def test_extension_column_becomes_its_numpy_column(values, dtype, want):
    s = pd.Series(values, dtype=dtype, index=IDX, name="x")
    got = plain_column(s)
    assert isinstance(got.dtype, np.dtype) and got.dtype == want.dtype
    assert got.index.equals(IDX) and got.name == "x"
    for g, w in zip(got.tolist(), want.tolist()):
        assert (g is w) or (g == w) or (isinstance(g, float) and isinstance(w, float) and np.isnan(g) and np.isnan(w))


@pytest.mark.parametrize("values, dtype, want", [
    ([1, 2, 3], "Int64", [1.0, 2.0, 3.0]),
    ([0, None, 255], "UInt8", [0.0, np.nan, 255.0]),
    (pd.array(np.array([0, 1, 2 ** 64 - 1], dtype="uint64"), dtype="UInt64"), "UInt64", [0.0, 1.0, 2.0 ** 64]),
    ([1, 2, 1], pd.CategoricalDtype([1, 2]), [1, 2, 1]),  # int64 categories are no nullable numbers
])
def test_nullable_integers_as_float64_on_request(values, dtype, want):
    s = pd.Series(values, dtype=dtype, index=IDX, name="x")
    got = plain_column(s, floats=True)
    assert got.dtype == np.asarray(want).dtype and got.index.equals(IDX) and got.name == "x"
    np.testing.assert_array_equal(got.to_numpy(), want)
    frame = plain_frame(pd.DataFrame({"x": s, "y": s}), floats=True)
    assert frame.dtypes.tolist() == [got.dtype] * 2


def test_category_keeps_only_categories_that_occur():
    s = pd.Series(["a", "b", "a"], dtype=pd.CategoricalDtype(["a", "b", "z"]))
    assert plain_column(s).value_counts().to_dict() == {"a": 2, "b": 1}


@pytest.mark.parametrize("series", [
    pd.Series([1.0, np.nan]), pd.Series([1, 2]), pd.Series(["a", None]),
    pd.Series(pd.to_datetime(["2020-01-01", None]).tz_localize("UTC")), pd.Series([1, 2], dtype="Sparse[int]"),
])
def test_other_columns_pass_unchanged(series):
    assert plain_column(series) is series


def test_objects_without_dtype_pass_unchanged():
    for o in ([1, 2], None, "text"):
        assert plain_column(o) is o
        assert plain_frame(o) is o
    assert plain_frame({"a": pd.Series([1], dtype="Int64")})["a"].dtype == "Int64"


class Failing:
    """A dtype and dtypes that fail with an error of the caller's."""

    @property
    def dtype(self):
        raise KeyError("dtype")

    @property
    def dtypes(self):
        raise KeyError("dtypes")


@pytest.mark.parametrize("convert", [plain_column, plain_frame])
def test_errors_other_than_a_missing_attribute_reach_the_caller(convert):
    with pytest.raises(KeyError):
        convert(Failing())


def test_frame_of_numpy_columns_is_the_same_object():
    f = pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": [0.5, 1.5]})
    assert plain_frame(f) is f


def test_frame_converts_by_position_with_repeated_labels_and_leaves_input_alone():
    f = pd.DataFrame([[1, "a", 2.0, True], [None, "b", 3.0, False]], columns=["n", "s", "n", "b"],
                     index=["r", "r"])
    f = f.astype({"s": "string", "b": "boolean"})
    f = pd.concat([f.iloc[:, [0]].astype("Int64"), f.iloc[:, 1:]], axis=1)
    before = f.dtypes.tolist()
    got = plain_frame(f)
    assert list(got.columns) == ["n", "s", "n", "b"] and list(got.index) == ["r", "r"]
    assert [str(d) for d in got.dtypes] == ["float64", "object", "float64", "bool"]
    assert got.iloc[1, 1] == "b" and np.isnan(got.iloc[1, 0])
    assert f.dtypes.tolist() == before


@pytest.mark.parametrize("frame, want", [
    (pd.DataFrame({("a", "x"): pd.array([1, None], dtype="Int64"), ("a", "y"): [0.5, 1.5],
                   ("b", "x"): pd.array(["u", None], dtype="string")}), ["float64", "float64", "object"]),
    (pd.DataFrame({"i": pd.array([], dtype="Int64"), "u": pd.array([], dtype="UInt64"), "b": pd.array([], dtype="boolean"),
                   "s": pd.array([], dtype="string"), "c": pd.Series([], dtype="category")}),
     ["int64", "int64", "bool", "object", "object"]),
])
def test_frames_of_other_shapes_keep_their_labels(frame, want):
    got = plain_frame(frame)
    assert [str(d) for d in got.dtypes] == want
    assert got.columns.equals(frame.columns) and got.index.equals(frame.index)


OTHER = {"t": pd.to_datetime(["2020-01-01", None]).tz_localize("UTC"), "s": pd.arrays.SparseArray([0, 1]),
         "p": pd.period_range("2020-01", periods=2, freq="M")}


def test_other_extension_columns_of_a_frame_stay_as_they_are():
    f = pd.DataFrame({**OTHER, "n": pd.array([1, 2], dtype="Int64")})
    got = plain_frame(f)
    assert got.dtypes.tolist() == [f["t"].dtype, f["s"].dtype, f["p"].dtype, np.dtype("int64")]
    only_other = pd.DataFrame(OTHER)
    assert plain_frame(only_other) is only_other


def told(dtypes):
    """A frame of an int64 and an Int64 column whose dtypes tell `dtypes`."""

    class Told(pd.DataFrame):
        @property
        def dtypes(self):
            return pd.Series(dtypes, dtype=object)

    return Told({"a": [1, 2], "b": pd.array([1, None], dtype="Int64")})


@pytest.mark.parametrize("dtypes, b", [
    ([pd.Int64Dtype()], pd.Int64Dtype()),                                 # fewer: b is not looked at
    ([pd.Int64Dtype()] * 5, np.dtype("float64")),                         # more: a as it is, b converted
    ([np.dtype("int64"), pd.Int64Dtype(), pd.Int64Dtype()], np.dtype("float64")),
])
def test_columns_are_converted_as_their_own_dtypes_say(dtypes, b):
    got = plain_frame(told(dtypes))
    assert pd.DataFrame.dtypes.fget(got).tolist() == [np.dtype("int64"), b] and list(got.columns) == ["a", "b"]


@pytest.mark.parametrize("obj, want", [
    (pd.Series([0.5, 1.5], index=[7, 3]), np.array([0.5, 1.5])),
    (pd.Series([1, None], dtype="Int64", index=[7, 3]), np.array([1.0, np.nan])),
    (pd.Series(["a", None], dtype="string"), np.array(["a", None], dtype=object)),
    (pd.DataFrame({"p": [0.25, 0.5], "q": [0.75, 0.5]}, index=[9, 8]), np.array([[0.25, 0.75], [0.5, 0.5]])),
    (pd.DataFrame({"p": [0.25, None], "q": [0.75, 0.5]}).astype("Float64"), np.array([[0.25, 0.75], [np.nan, 0.5]])),
    (pd.DataFrame(columns=["p"]), np.empty((0, 1), dtype=object)),
])
def test_pandas_objects_give_their_values_by_position(obj, want):
    before = obj.copy()
    got = plain_values(obj)
    assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    (pd.testing.assert_series_equal if obj.ndim == 1 else pd.testing.assert_frame_equal)(obj, before)


@pytest.mark.parametrize("obj", [[0.5, 1.5], np.array([0.5]), None, pd.Index([1, 2]), {"p": [1]}])
def test_other_objects_give_no_values(obj):
    assert plain_values(obj) is None


# Object columns are copied so that pandas' hash tables, which read texts with
# the GIL released, never read an array that another thread may change.
@pytest.mark.parametrize("make", [
    lambda: pd.Series(["a", "b", None], index=IDX, name="c"),
    lambda: np.array(["a", "b", None], dtype=object),
    lambda: pd.Index(["a", "b", "c"], name="row"),
])
def test_object_columns_are_private_copies(make):
    from _kit_probe import own_objects
    given = make()
    got = own_objects(given)
    assert type(got) is type(given) and got is not given
    np.testing.assert_array_equal(np.asarray(got), np.asarray(given))
    assert not np.shares_memory(np.asarray(got), np.asarray(given))
    if isinstance(given, pd.Series):
        assert got.index.equals(given.index) and got.name == given.name
        given.iloc[0] = "changed"
        assert got.iloc[0] == "a"


@pytest.mark.parametrize("given", [
    pd.Series([1.0, 2.0]), np.array([1, 2]), pd.Series(["a", "b"], dtype="string"),
    np.array([["a"], ["b"]], dtype=object), pd.DataFrame({"a": ["x"]}), ["a", "b"], None,
])
def test_other_columns_are_returned_as_they_are(given):
    from _kit_probe import own_objects
    assert own_objects(given) is given
