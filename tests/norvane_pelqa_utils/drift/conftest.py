# Temporary stand-ins for the modules the trainer imports at load that are
# still being built on other branches; the tests patch these names anyway.
import importlib
import sys
import types

for _name, _attrs in [
    ("service.core.entity.shift_gauge", ("DriftDetectionModel",)),
    ("service.core.constraints.entity", ("DataConstraintSet",)),
    ("service.core.constraints.manager", ("DataConstraintMgr",)),
]:
    try:
        importlib.import_module(_name)
    except ImportError:
        _module = types.ModuleType(_name)
        for _attr in _attrs:
            setattr(_module, _attr, type(_attr, (), {}))
        sys.modules[_name] = _module
