"""config(): every refusal with its exact message, and what reaches the service."""

import os

import pytest

import _tarvex

from conftest import log_lines, only_run_dir, run_python


class StrSub(str):
    pass


def set_config_calls(service):
    return service.varnis_testing_counter(b"set_config")


def service_config(service):
    import ctypes

    buf = ctypes.create_string_buffer(8192)
    service.varnis_testing_config(buf, len(buf))
    return dict(line.split("=", 1) for line in buf.value.decode().splitlines())


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, ValueError, "At least one keyword argument is required"),
        (("x",), {}, TypeError, "config() takes no positional arguments"),
        (("x",), {"level": "0"}, TypeError, "config() takes no positional arguments"),
        ((), {"level": 1}, TypeError, "Value for argument 'level' must be a string (use quotes)"),
        ((), {"call_stack": "c:10,python:5", "level": 3}, TypeError,
         "Value for argument 'level' must be a string (use quotes)"),
        ((), {"level": None}, TypeError, "Value for argument 'level' must be a string (use quotes)"),
        ((), {"bogus": "1"}, ValueError, "Set tarvex trace config failed!"),
        ((), {"level": "3"}, ValueError, "Set tarvex trace config failed!"),
        ((), {"call_stack": "c:65"}, ValueError, "Set tarvex trace config failed!"),
        ((), {"log_level": "loud"}, ValueError, "Set tarvex trace config failed!"),
    ],
)
def test_refusals(service, args, kwargs, exc, message):
    before = set_config_calls(service)
    settings_before = service_config(service)
    with pytest.raises(exc) as err:
        _tarvex.config(*args, **kwargs)
    assert str(err.value) == message
    refused_by_module = exc is TypeError or not kwargs
    assert set_config_calls(service) - before == (0 if refused_by_module else 1)
    assert service_config(service) == settings_before


def test_non_string_keyword_name(service):
    # Python's own call syntax refuses such names; the C call protocol passes them through.
    import ctypes

    api = ctypes.pythonapi
    api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    api.PyObject_Call.restype = ctypes.py_object
    before = set_config_calls(service)
    with pytest.raises(TypeError) as err:
        api.PyObject_Call(_tarvex.config, (), {1: "0"})
    assert str(err.value) == "Keyword argument names must be strings"
    assert set_config_calls(service) == before


def test_accepted_settings_reach_the_service(service, tmp_path):
    _tarvex.config(level="0,1", call_stack=StrSub("c:10,python:5"), log_level="info", output=str(tmp_path))
    cfg = service_config(service)
    assert cfg["level"] == "0,1"
    assert cfg["call_stack"] == "c:10,python:5"
    assert cfg["output"] == str(tmp_path)
    _tarvex.config(level="1", call_stack="c:0,python:0")
    assert service_config(service)["level"] == "1"
    _tarvex.config(level="0,1")


def test_text_is_cut_at_nul_or_refused_by_the_interpreter(service):
    try:
        _tarvex.config(level="0\x00garbage")
    except ValueError as err:
        # Interpreters that refuse embedded NULs in UTF-8 conversion say so themselves.
        assert "Set tarvex trace config failed!" != str(err)
        return
    assert service_config(service)["level"] == "0"
    _tarvex.config(level="0,1")


def test_unencodable_text_raises_the_interpreters_error(service):
    before = set_config_calls(service)
    with pytest.raises(UnicodeEncodeError):
        _tarvex.config(level="\ud800")
    assert set_config_calls(service) == before


def test_refusals_are_said_on_stderr_and_make_no_run_folder(tmp_path):
    blocker = tmp_path / "a_file"
    blocker.write_text("x")
    out = tmp_path / "out"
    proc = run_python(
        """
        import os, _tarvex
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        for settings in ({"output": %r}, {"output": %r}, {"bogus": "1"}):
            try:
                _tarvex.config(**settings)
            except ValueError as e:
                print(e)
            print(threads() - before, os.path.exists("tarvex_output"), os.path.exists(%r))
        _tarvex.start()   # the first row makes the run folder, and the waiting record goes in
        """
        % (str(blocker), str(out), str(out)),
        cwd=tmp_path,
    )
    assert proc.stdout.splitlines() == [
        "Set tarvex trace config failed!",
        "0 False False",   # a refused output makes nothing in ./tarvex_output, and starts no thread
        "0 False False",
        "Set tarvex trace config failed!",
        "0 False False",
    ]
    err_lines = [l for l in proc.stderr.splitlines() if l.strip()]
    assert len(err_lines) == 2
    assert err_lines[0].startswith("[tarvex] Error: tarvex setting 'output' refused")
    assert err_lines[1].startswith("[tarvex] Error: tarvex setting 'bogus' refused")
    # The refusal made while `out` was in force is in its log; the one before went to no folder.
    # (Besides the line memory capture writes when it stops at exit.)
    lines = [line for line in log_lines(only_run_dir(out)) if "memory capture:" not in line]
    assert len(lines) == 1 and "'bogus'" in lines[0] and " error " in lines[0], lines
    assert not (tmp_path / "tarvex_output").exists()


def test_refused_map_is_all_or_nothing(service):
    _tarvex.config(call_stack="c:1,python:1")
    with pytest.raises(ValueError):
        _tarvex.config(call_stack="c:10,python:5", level="7")
    assert service_config(service)["call_stack"] == "c:1,python:1"
    _tarvex.config(call_stack="c:0,python:0")


def test_injected_refusal(service):
    service.varnis_testing_set_fault(b"refuse_config", 1)
    try:
        with pytest.raises(ValueError, match="^Set tarvex trace config failed!$"):
            _tarvex.config(level="0,1")
    finally:
        service.varnis_testing_set_fault(b"refuse_config", 0)
