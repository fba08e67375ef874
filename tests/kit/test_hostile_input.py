"""Every native function of the package, fed what careless or hostile callers
pass, raises a Python exception or returns: it never crashes the interpreter.
Methods run on half-initialised instances (`Cls.__new__(Cls)`)."""
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
# every native module of the package (src/a/b/c.cpp is a.b.c), and the toolkit's probe
MODULES = ["_kit_probe"] + sorted(".".join(p.relative_to(SRC).with_suffix("").parts) for p in SRC.rglob("*.cpp")
                                  if "kit" not in p.relative_to(SRC).parts)

TABLE = """
import importlib
import inspect
import warnings

warnings.simplefilter("ignore")


def is_native(f):
    return type(f).__name__ == "native_function"


def positional(f):
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return [p for p in inspect.signature(f).parameters.values() if p.kind in kinds]


def call_with(f, first, make, count):
    def call():
        args = [make() for _ in range(count)]
        f(*([first] if first is not None else []), *args)
    return call


CASES = []
for module_name in MODULES:
    module = importlib.import_module(module_name)
    targets = []  # (name, function, needs an instance or class first)
    for name, value in vars(module).items():
        if is_native(value):
            targets.append((f"{module_name}.{name}", value, None))
        if isinstance(value, type) and value.__module__ == module_name and not issubclass(value, BaseException):
            for attr, member in vars(value).items():
                if isinstance(member, (staticmethod, classmethod)):
                    fn = member.__func__
                    first = value if isinstance(member, classmethod) else None
                elif isinstance(member, property):
                    fn, first = member.fget, "instance"
                else:
                    fn, first = member, "instance"
                if is_native(fn):
                    targets.append((f"{module_name}.{value.__name__}.{attr}", fn, (value, first)))
    for label, fn, owner in targets:
        params = positional(fn)
        first = None
        if owner is not None:
            cls, kind = owner
            if kind is not None:
                params = params[1:]
                first = cls.__new__(cls) if kind == "instance" else cls
        for value_name, make in HOSTILE:
            CASES.append((f"{label}({value_name})", call_with(fn, first, make, len(params))))
        prefix = [first] if first is not None else []
        CASES.append((f"{label}(**bad keyword)", lambda fn=fn, prefix=prefix: fn(*prefix, **{"\\udc80": 1})))
"""


def test_native_functions_survive_hostile_arguments(outcomes, hostile_values):
    results = outcomes(hostile_values + f"\nMODULES = {MODULES!r}\n" + TABLE)
    assert len(results) > 1000
    broken = {case: outcome for case, outcome in results.items()
              if outcome.startswith("crash") or outcome == "SystemError"}
    assert broken == {}
