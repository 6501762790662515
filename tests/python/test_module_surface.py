"""The module's surface: names, types, signatures, docstrings and the cached instances."""

import inspect

import pytest

import _tarvex

OBJECTS = {
    "_watcher": ["watch", "remove"],
    "_tracer": ["start", "stop"],
    "_describer": ["describe_addr", "describe", "undescribe"],
    "_report_tensor": ["report_tensor"],
}

METHOD_DOCS = {
    ("_watcher", "watch"): ("($self, tensor or addr+size)", "Add Monitor."),
    ("_watcher", "remove"): ("($self, tensor or addr+size)", "Remove Monitor."),
    ("_tracer", "start"): ("()", "start trace."),
    ("_tracer", "stop"): ("()", "stop trace."),
    ("_describer", "describe_addr"): ("($self, addr, owner)", "Enable debug."),
    ("_describer", "describe"): ("($self, owner)", "Enable debug."),
    ("_describer", "undescribe"): ("($self, owner)", "Enable debug."),
    ("_report_tensor", "report_tensor"): ("($self, input_list)", "Enable debug."),
}

CONFIG_DOC = "\n".join(
    [
        "Configure tarvex module parameters.",
        "",
        "Args:",
        "    **kwargs: Configuration parameters as keyword arguments",
        "",
        "Examples:",
        "    tarvex.config(call_stack=\"c:10,python:5\", level='0,1')",
    ]
)


def test_module_docstring_and_public_names():
    assert _tarvex.__doc__ == "The natively implemented part of the tarvex module.\n \n..."
    names = {n for n in dir(_tarvex) if not n.startswith("__")}
    assert names == {"start", "stop", "config", "_watcher", "_tracer", "_describer", "_report_tensor"}


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("start", "()", "start trace data."),
        ("stop", "()", "stop trace data."),
        ("config", "(**kwargs)", CONFIG_DOC),
    ],
)
def test_module_function_signatures(name, signature, doc):
    fn = getattr(_tarvex, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("attr", sorted(OBJECTS))
def test_object_types(attr):
    obj = getattr(_tarvex, attr)
    cls = type(obj)
    assert cls.__name__ == attr
    assert cls.__module__ == "_tarvex"
    assert cls.__qualname__ == attr
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    assert [m for m in OBJECTS[attr]] == [m for m in cls.__dict__ if not m.startswith("__")]
    # the type object itself is not a module attribute
    assert not any(v is cls for v in vars(_tarvex).values())


@pytest.mark.parametrize("attr, method", sorted(METHOD_DOCS))
def test_method_signatures_and_docs(attr, method):
    fn = getattr(getattr(_tarvex, attr), method)
    signature, doc = METHOD_DOCS[(attr, method)]
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


@pytest.mark.parametrize("attr", sorted(OBJECTS))
def test_type_call_returns_one_cached_instance(attr):
    cls = type(getattr(_tarvex, attr))
    first = cls()
    second = cls(1, x=2)
    assert first is second
    assert first is not getattr(_tarvex, attr)
    assert type(first) is cls
    assert sorted(m for m in dir(first) if not m.startswith("__")) == sorted(OBJECTS[attr])


@pytest.mark.parametrize("attr", sorted(OBJECTS))
def test_types_refuse_subclassing(attr):
    cls = type(getattr(_tarvex, attr))
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def test_import_creates_no_files(tmp_path):
    from conftest import run_python

    run_python("import _tarvex", cwd=tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_signature_visible_to_inspect():
    assert str(inspect.signature(_tarvex.config)) == "(**kwargs)"
