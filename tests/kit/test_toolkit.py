"""The class toolkit, where the shipped modules do not show it yet (test-only module)."""
import collections
import copy
import inspect
import io
import pickle
import sys
import warnings
from contextlib import redirect_stdout

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import RandomizedSearchCV

from _kit_probe import Search, Shape
from service.core.constraints.util import get_primitive_value


def test_native_subclass_of_a_third_party_class_works_with_scikit_learn():
    assert issubclass(Search, RandomizedSearchCV) and Search.__module__ == "_kit_probe"
    sig = inspect.signature(Search.__init__)
    assert list(sig.parameters)[:4] == ["self", "estimator", "param_distributions", "n_iter"]
    assert np.isnan(sig.parameters["error_score"].default)
    s = Search(LogisticRegression(), {"C": [0.1, 1.0, 10.0]}, n_iter=2, cv=2, random_state=0)
    assert repr(s).startswith("Search(cv=2, estimator=LogisticRegression(), n_iter=2")
    c = clone(s)
    assert type(c) is Search and c.get_params()["n_iter"] == 2
    X = np.random.RandomState(0).rand(40, 2)
    y = (X[:, 0] > 0.5).astype(int)
    s.fit(X, y)
    again = pickle.loads(pickle.dumps(s))
    assert again.best_params_ == s.best_params_
    assert (again.predict(X) == s.predict(X)).all()


def test_class_and_static_methods_dispatch_through_the_class():
    class Bigger(Shape):
        pass

    assert type(Shape.make(2)) is Shape and type(Bigger.make(2)) is Bigger
    assert Bigger.make(2).size == 2.0 and type(Bigger.make(2).size) is float
    assert Shape.twice(3) == 6.0 and Shape().twice(1.5) == 3.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Shape(1, 2), "Shape.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: Shape(size=1, extra=2), "Shape.__init__() got an unexpected keyword argument 'extra'"),
        (lambda: Shape(1, size=2), "Shape.__init__() got multiple values for argument 'size'"),
        (lambda: Shape.make(), "Shape.make() missing 1 required positional argument: 'size'"),
        (lambda: Shape().rounded(), "Shape.rounded() missing 2 required positional arguments: 'x' and 'digits'"),
        (lambda: Shape("1"), "must be real number, not str"),
        (lambda: Shape().keys(collections.OrderedDict(a=1)),
         "Argument 'mapping' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda: Shape().describe(sep=b"-"), "Argument 'sep' has incorrect type (expected str, got bytes)"),
        (lambda: get_primitive_value(num=1),
         "get_primitive_value() got some positional-only arguments passed as keyword arguments: 'num'"),
    ],
)
def test_argument_errors_read_like_the_interpreters(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_binding_forms():
    assert Shape(np.float32(2.5)).size == 2.5 and type(Shape(3).size) is float
    assert Shape().keys({"a": 1}) == ["a"]
    assert Shape().describe("a", "b", sep="-", z=1) == ("a-b", {"z": 1})
    assert Shape().describe() == ("", {})
    first = Shape().shared()
    assert Shape().shared() is first and first == [1, 1]  # one default list, made with the class
    assert Shape.shared.__defaults__ == (first,) and Shape.shared.__defaults__[0] is first
    assert Shape.shared.__kwdefaults__ is None and Shape.keys.__defaults__ is None
    assert Shape.describe.__defaults__ is None and Shape.describe.__kwdefaults__ == {"sep": ", "}
    assert Shape()._Shape__hidden() == "hidden" and not hasattr(Shape, "__hidden")
    assert (Shape._Shape__hidden.__name__, Shape._Shape__hidden.__qualname__) == ("__hidden", "Shape.__hidden")


def test_exact_round_warnings_and_printing():
    assert Shape().rounded(2.675, 2) == round(2.675, 2) == 2.67
    assert Shape().rounded(0.5, 0) == 0.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Shape().shout("x")
    assert str(caught[0].message) == "careful: x" and caught[0].category is UserWarning
    assert caught[0].filename == __file__
    out = io.StringIO()
    with redirect_stdout(out):
        Shape().say([1, 2])
    assert out.getvalue() == "items [1, 2] of shape (2, 3)\n"


def test_native_errors_become_python_exceptions():
    with pytest.raises(ValueError, match="bad value"):
        Shape().fail("value")
    with pytest.raises(RuntimeError, match="native failure"):
        Shape().fail("other")
    with pytest.raises(KeyboardInterrupt):
        Shape().fail("interrupt")


def test_instances_deep_copy_and_methods_introspect():
    s = Shape(4)
    s.extra = {"k": [1]}
    d = copy.deepcopy(s)
    assert d.extra == s.extra and d.extra is not s.extra
    assert inspect.ismethod(s.rounded) and str(inspect.signature(s.rounded)) == "(x, digits)"
    assert Shape.describe.__text_signature__ == "($self, /, *parts, sep=', ', **extra)"
    assert get_primitive_value.__text_signature__ == "(num, /)"
    assert pickle.loads(pickle.dumps(Shape.rounded)) is Shape.rounded


def test_keyword_names_that_are_no_valid_text_are_named_by_their_repr(isolated):
    out = isolated(r"""
        from _kit_probe import Shape
        from service.core.constraints.util import get_primitive_value
        for call in (lambda: Shape(**{"\udc80": 1}), lambda: get_primitive_value(1, **{"a\udcff": 1})):
            try:
                call()
            except TypeError as e:
                print(ascii(str(e)))
    """)
    assert out.splitlines() == [
        ascii("Shape.__init__() got an unexpected keyword argument '\\udc80'"),
        ascii("get_primitive_value() got an unexpected keyword argument 'a\\udcff'"),
    ]


@pytest.mark.parametrize(
    "kind, error, message",
    [("index", IndexError, "bad index"), ("memory", MemoryError, ""), ("argument", ValueError, "bad argument"),
     ("refused", PermissionError, "refused")],
)
def test_native_exceptions_translate_as_pybind11_translates_them(kind, error, message):
    with pytest.raises(error) as e:
        Shape().fail(kind)
    assert type(e.value) is error and message in str(e.value)


def test_a_thrown_value_of_any_type_becomes_a_python_error(isolated):
    out = isolated("""
        from _kit_probe import Shape
        for call in (lambda: Shape().fail("int"), lambda: Shape().broken):
            try:
                call()
            except RuntimeError as e:
                print(e)
    """)
    assert out.splitlines() == ["Caught an unknown exception!"] * 2


def _misaligned(values):
    raw = b"\0" + np.asarray(values, dtype=np.float64).tobytes()
    return np.frombuffer(raw, dtype=np.float64, offset=1)


@pytest.mark.parametrize("values", [
    _misaligned([1.5, -2.0, 3.0]),
    np.array([1.5, -2.0, 3.0], dtype=">f8"),
    np.array([1.5, 0.0, -2.0, 0.0, 3.0, 0.0])[::2],
    np.array([1.5, -2.0, 3.0], dtype=np.float32),
])
def test_array_conversion_gives_aligned_native_contiguous_buffers(values):
    aligned, converted = Shape.as_doubles(values)
    assert aligned and converted.flags.c_contiguous and converted.dtype == np.dtype("=f8")
    assert converted.tolist() == [1.5, -2.0, 3.0]


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_errors_of_a_float_argument_other_than_its_type_pass_through(error):
    class Real:
        def __float__(self):
            raise error

    with pytest.raises(error):
        Shape(Real())


# ---------------------------------------------------------------- registration

@pytest.mark.parametrize(
    "mistake, message",
    [
        ("arity", "_kit_probe.Faulty.f: the parameter text \"self, x\" names 2 parameters but the body takes 1 argument"),
        ("ctx arity", "_kit_probe.Faulty.f: the parameter text \"self\" names 1 parameter but the body takes 2 arguments"),
        ("name", "_kit_probe.Faulty.f: the body reads 'y', which is not a parameter"),
        ("annotation", "_kit_probe.Faulty.f: the annotation of 'column' (DataColumn) is not checked; "
                       "use str, list, dict, float or none"),
        ("twice", "_kit_probe.Faulty.f: parameter 'x' given twice"),
        ("order", "_kit_probe.Faulty.f: parameter 'y' without a default follows one with"),
        ("default", "_kit_probe.Faulty.f: the default of 'x' (undefined_name) fails: name 'undefined_name' is not defined"),
        ("no self", "_kit_probe.Faulty.f: a method needs a first parameter (self or cls)"),
    ],
)
def test_registration_mistakes_are_import_errors(mistake, message):
    from _kit_probe import register

    with pytest.raises(ImportError) as e:
        register(mistake)
    assert str(e.value) == message


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package `pkg` with a submodule that fails on import and one that imports a missing module."""
    root = tmp_path / "pkg"
    root.mkdir()
    (root / "__init__.py").write_text("")
    (root / "broken.py").write_text("raise ValueError('broken on import')\n")
    (root / "needs.py").write_text("import no_such_dependency_here\n")
    (root / "fine.py").write_text("VALUE = 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "pkg"
    for name in [m for m in sys.modules if m == "pkg" or m.startswith("pkg.")]:
        del sys.modules[name]


def test_import_from_reports_only_a_missing_name_as_such(package):
    import _kit_probe
    from _kit_probe import import_names

    import_names(package, ["fine"])
    assert _kit_probe.fine.VALUE == 1
    with pytest.raises(ImportError, match="^cannot import name 'absent' from 'pkg'$"):
        import_names(package, ["absent"])
    with pytest.raises(ValueError, match="broken on import"):
        import_names(package, ["broken"])
    with pytest.raises(ModuleNotFoundError) as e:
        import_names(package, ["needs"])
    assert e.value.name == "no_such_dependency_here"


# ---------------------------------------------------------------- context and collection

def test_a_class_built_at_run_time_is_collected():
    import gc
    import weakref

    import _kit_probe
    from _kit_probe import Base, make_class

    cls = make_class("Sized")
    obj = cls(3)
    assert issubclass(cls, Base) and obj.based and obj.size == 3
    obj.size = 5
    assert (obj.size, obj.set_by) == (5, "Sized")
    with pytest.raises(ValueError, match="size must not be negative"):
        obj.size = -1
    refs = [weakref.ref(cls), weakref.ref(cls.__init__)]
    del cls, obj, _kit_probe.Sized  # finish() stores the class in the module
    gc.collect()
    assert [r() for r in refs] == [None, None]


@pytest.mark.parametrize(
    "use",
    [lambda f: f(1), lambda f: f.__defaults__, lambda f: f.__kwdefaults__, lambda f: f.__signature__],
    ids=["call", "defaults", "keyword defaults", "signature"],
)
def test_a_function_freed_by_the_collector_refuses_use(use):
    from _kit_probe import collected_function

    f = collected_function()
    with pytest.raises(RuntimeError, match=r"gone\(\) used after its module or class was freed"):
        use(f)
    assert (f.__name__, repr(f)) == ("gone", "<function gone>")


def test_globals_still_our_own_until_replaced(monkeypatch):
    import _kit_probe
    from _kit_probe import is_own

    assert is_own("count") and is_own("make_class")
    assert not is_own("np")  # not a toolkit function
    assert not is_own("count", "elsewhere")
    monkeypatch.setattr(_kit_probe, "count", lambda iterable: 0)
    assert not is_own("count")


# ---------------------------------------------------------------- shared helpers

class Reflected:
    """Answers comparisons only from the right-hand side."""

    def __gt__(self, other):
        return "reflected gt"

    def __eq__(self, other):
        return "reflected eq"


@pytest.mark.parametrize(
    "a, b, op, expected",
    [
        (1, 2.5, "<", True),
        (2, 2.0, ">=", True),
        (1, "a", "==", False),
        (1, Reflected(), "<", "reflected gt"),
        (1, Reflected(), "==", "reflected eq"),
        (2, [1, 2], "in", True),
        (3, {1: 0}, "in", False),
    ],
)
def test_comparisons_follow_the_interpreter(a, b, op, expected):
    from _kit_probe import compare

    assert compare(a, b, op) == expected and type(compare(a, b, op)) is type(expected)


def test_comparisons_keep_array_results_and_raise_type_errors():
    from _kit_probe import compare

    assert compare(np.array([1, 3]), 2, "<").tolist() == [True, False]
    with pytest.raises(TypeError, match="'<' not supported"):
        compare(1, "a", "<")


class Recorder:
    def __init__(self, suppress=False, fail_exit=False, fail_close=False):
        self.calls, self.suppress, self.fail_exit, self.fail_close = [], suppress, fail_exit, fail_close

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, kind, value, trace):
        self.calls.append(("exit", kind, str(value) if value is not None else None))
        if self.fail_exit:
            raise KeyError("exit failed")
        return self.suppress

    def close(self):
        self.calls.append("close")
        if self.fail_close:
            raise KeyError("close failed")


@pytest.mark.parametrize(
    "fail, suppress, calls",
    [
        ("", False, ["enter", ("exit", None, None)]),
        ("boom", True, ["enter", ("exit", ValueError, "boom")]),
    ],
)
def test_with_enters_exits_and_may_suppress(fail, suppress, calls):
    from _kit_probe import entered

    cm = Recorder(suppress=suppress)
    assert entered(cm, fail) == ["value", "after"]
    assert cm.calls == calls


def test_with_errors_reach_exit_and_an_exit_error_replaces_them():
    from _kit_probe import entered

    cm = Recorder()
    with pytest.raises(ValueError, match="boom"):
        entered(cm, "boom")
    assert cm.calls[-1] == ("exit", ValueError, "boom")
    cm = Recorder()
    with pytest.raises(IndexError, match="native"):  # a C++ error reaches __exit__ translated
        entered(cm, None)
    assert cm.calls[-1] == ("exit", IndexError, "native")
    cm = Recorder(fail_exit=True)
    with pytest.raises(KeyError) as e:
        entered(cm, "boom")
    assert isinstance(e.value.__context__, ValueError) and str(e.value.__context__) == "boom"


@pytest.mark.parametrize("fail", ["", "boom"])
def test_closing_closes_on_success_and_failure(fail):
    from _kit_probe import closed

    obj = Recorder()
    if fail:
        with pytest.raises(ValueError, match=fail):
            closed(obj, fail)
    else:
        closed(obj, fail)
    assert obj.calls == ["close"]


def test_closing_error_replaces_the_bodys_which_becomes_its_context():
    from _kit_probe import closed

    with pytest.raises(KeyError) as e:
        closed(Recorder(fail_close=True), "boom")
    assert isinstance(e.value.__context__, ValueError) and str(e.value.__context__) == "boom"


def test_iteration_helper_passes_iterator_errors():
    from _kit_probe import count

    def failing():
        yield 1
        raise MemoryError("iterator failed")

    assert count(range(4)) == 4 and count({"a": 1}) == 1
    with pytest.raises(MemoryError, match="iterator failed"):
        count(failing())
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        count(3)


# ---------------------------------------------------------------- warning filters


def test_warning_silencing_blocks_nest_and_free_their_lock_on_errors():
    import threading

    from _kit_probe import ignoring

    before = list(warnings.filters)
    assert ignoring(warnings, lambda: ignoring(warnings, lambda: warnings.filters[0][0])) == "ignore"
    with pytest.raises(ValueError, match="in the block"):
        ignoring(warnings, lambda: (_ for _ in ()).throw(ValueError("in the block")))
    assert warnings.filters == before
    # another thread gets the lock once the failed block is left
    got = []
    other = threading.Thread(target=lambda: got.append(ignoring(warnings, lambda: "entered")), daemon=True)
    other.start()
    other.join(60)
    assert got == ["entered"]


def test_a_child_forked_while_another_thread_silences_warnings_can_silence_its_own(isolated):
    out = isolated(r"""
        import os, signal, threading, time, warnings
        from _kit_probe import ignoring

        inside, leave = threading.Event(), threading.Event()
        holder = threading.Thread(target=ignoring, args=(warnings, lambda: (inside.set(), leave.wait())))
        holder.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if ignoring(warnings, lambda: 7) == 7 else 1)
        leave.set()
        holder.join()
        for _ in range(600):  # a child waiting for the lock forever is stopped
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(os.waitstatus_to_exitcode(status))
                break
            time.sleep(0.1)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child waits for the lock")
    """)
    assert out == "0\n"
