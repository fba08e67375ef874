import types

import pytest


@pytest.fixture
def fake_breaks(monkeypatch):
    """Replaces a module's natural-breaks library by one that returns the given breaks (and fails
    when given None); returns the list of its calls."""

    def install(module, breaks):
        calls = []

        def jenks_breaks(values, nb_class):
            calls.append((values, nb_class))
            if breaks is None:
                raise AssertionError("no breaks expected")
            return list(breaks)

        monkeypatch.setattr(module, "jenkspy", types.SimpleNamespace(jenks_breaks=jenks_breaks))
        return calls

    return install
