"""enable_tracing: argument checks in this process (they raise before anything is installed),
installation in subprocesses (the handler is process-wide and permanent)."""

import pytest

import zembrix._zembrix as z

RESERVED = 'target={} is reserved for a future release; only "stderr" is supported today'
BAD_LEVEL = 'level must be one of trace|debug|info|warn|error (case-insensitive); got {}'


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target": "stdout"}, RESERVED.format('"stdout"')),
        ({"target": "Stdout"}, RESERVED.format('"Stdout"')),
        ({"target": "LOGGING"}, RESERVED.format('"LOGGING"')),
        ({"target": "file"}, 'target must be "stderr"; got "file"'),
        ({"target": "FILE"}, 'target must be "stderr"; got "file"'),
        ({"target": " stderr"}, 'target must be "stderr"; got " stderr"'),
        ({"target": ""}, 'target must be "stderr"; got ""'),
        ({"target": "a\"b\n"}, 'target must be "stderr"; got "a\\"b\\n"'),
        ({"level": "warning"}, BAD_LEVEL.format('"warning"')),
        ({"level": "off"}, BAD_LEVEL.format('"off"')),
        ({"level": " info"}, BAD_LEVEL.format('" info"')),
        ({"level": "3"}, BAD_LEVEL.format('"3"')),
        ({"level": "WARNING"}, BAD_LEVEL.format('"WARNING"')),
        # The target is checked first.
        ({"level": "loud", "target": "file"}, 'target must be "stderr"; got "file"'),
    ],
)
def test_bad_arguments_raise_value_error(kwargs, message):
    with pytest.raises(ValueError) as info:
        z.enable_tracing(**kwargs)
    assert str(info.value) == message


def test_non_str_arguments():
    with pytest.raises(TypeError) as info:
        z.enable_tracing(level=None)
    assert info.value.__notes__ == ["while processing 'level'"]
    with pytest.raises(TypeError) as info:
        z.enable_tracing("info", "stderr")
    assert "takes from 0 to 1 positional arguments but 2 were given" in str(info.value)


def test_install_once_then_ignored(run_python):
    out = run_python(
        """
        import zembrix
        assert zembrix.enable_tracing("DEBUG", target="STDERR") is None
        assert zembrix.enable_tracing("error") is None
        try:
            zembrix.enable_tracing("warning")
        except ValueError as e:
            print("still checked:", e)
        """
    )
    assert "still checked: level must be one of" in out.stdout


def test_malformed_filter_variable_installs_nothing(run_python):
    out = run_python(
        """
        import os, zembrix
        try:
            zembrix.enable_tracing()
        except ValueError as e:
            print(e)
        del os.environ["ZEMBRIX_LOG"]
        assert zembrix.enable_tracing() is None
        print("installed")
        """,
        env={"ZEMBRIX_LOG": "zembrix_sdk=loud"},
    )
    lines = out.stdout.splitlines()
    assert lines[0].startswith("invalid ZEMBRIX_LOG value: ")
    assert "loud" in lines[0]
    assert lines[1] == "installed"


# A configuration warning is the SDK event these tests use: building a Config while
# ZEMBRIX_MASTER_ADDR holds a URI without masters logs one at level warn.
EMIT_WARNING = """
import zembrix
{setup}
zembrix.Config("m1:9200")
"""
WARNING_TEXT = "zembrix_sdk::config: ignoring malformed ZEMBRIX_MASTER_ADDR URI"


@pytest.mark.parametrize(
    "setup, env, shown",
    [
        ("", {}, False),  # nothing is printed before enable_tracing
        ("zembrix.enable_tracing()", {}, True),
        ("zembrix.enable_tracing('warn')", {}, True),
        ("zembrix.enable_tracing('Error')", {}, False),
        # The variable, when set, is the filter and the level is not used.
        ("zembrix.enable_tracing('error')", {"ZEMBRIX_LOG": "warn"}, True),
        ("zembrix.enable_tracing('trace')", {"ZEMBRIX_LOG": "info,zembrix_sdk::config=error"}, False),
        ("zembrix.enable_tracing('trace')", {"ZEMBRIX_LOG": ""}, False),  # empty: errors only
        # A second call keeps the first filter.
        ("zembrix.enable_tracing('error'); zembrix.enable_tracing('trace')", {}, False),
    ],
)
def test_events_reach_stderr_through_the_filter(run_python, setup, env, shown):
    proc = run_python(EMIT_WARNING.format(setup=setup), env={"ZEMBRIX_MASTER_ADDR": "zmx://", **env})
    assert proc.stdout == ""
    assert (WARNING_TEXT in proc.stderr) is shown, proc.stderr
    if shown:
        line = next(l for l in proc.stderr.splitlines() if WARNING_TEXT in l)
        assert " WARN " in line


def test_no_colour_codes_on_a_terminal(isolated_env):
    import os
    import subprocess
    import sys

    master, slave = os.openpty()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEMBRIX_")}
    env.update({"HOME": str(isolated_env), "ZEMBRIX_MASTER_ADDR": "zmx://", "TERM": "xterm-256color",
                "CLICOLOR_FORCE": "1", "FORCE_COLOR": "1"})
    code = EMIT_WARNING.format(setup="zembrix.enable_tracing()")
    proc = subprocess.Popen([sys.executable, "-c", code], env=env, stderr=slave, stdout=subprocess.DEVNULL)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO once the child has closed its end
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    assert proc.wait(timeout=60) == 0
    out = b"".join(chunks).decode()
    assert WARNING_TEXT in out
    assert "\x1b[" not in out
