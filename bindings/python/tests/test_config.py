import inspect
import os
import weakref

import pytest

from zembrix import Config
from zembrix.exceptions import ConfigError

EMPTY_MASTER = "master_addr must be a non-empty 'host:port', comma-separated list, or 'zmx://' URI"

DEFAULTS = {
    "root": "",
    "block_size": 67108864,
    "chunk_size": 1048576,
    "write_type": None,
    "auth_type": "simple",
    "use_vpc_mapping": False,
    "metrics_enabled": True,
    "connect_timeout_ms": 30000,
    "request_timeout_ms": 300000,
    "file_replication_number": 1,
    "file_replication_durable": 2,
    "file_replication_durable_min": 2,
}


def fields(cfg):
    return {name: getattr(cfg, name) for name in ["master_addr", "master_addrs", "auth_username", *DEFAULTS]}


def test_single_address_and_defaults():
    cfg = Config("m1:9200")
    assert cfg.master_addr == "m1:9200"
    assert cfg.master_addrs == ["m1:9200"]
    for name, value in DEFAULTS.items():
        assert getattr(cfg, name) == value, name
    assert isinstance(cfg.auth_username, str) and cfg.auth_username


@pytest.mark.parametrize(
    "text, first, masters",
    [
        (" m1:9200 , m2:9200 ,", "m1:9200", ["m1:9200", "m2:9200"]),
        ("m1:9200,,m2:9200,m3:9200", "m1:9200", ["m1:9200", "m2:9200", "m3:9200"]),
        ("\u00a0m1:9200\u3000", "m1:9200", ["m1:9200"]),
        ("hostonly", "hostonly", ["hostonly"]),  # checked by the connect, not here
    ],
)
def test_address_lists(text, first, masters):
    cfg = Config(text)
    assert cfg.master_addr == first
    assert cfg.master_addrs == masters
    assert cfg.root == ""


@pytest.mark.parametrize("text", ["", "   ", " , ,\t,"])
def test_empty_master_text(text):
    with pytest.raises(ConfigError) as info:
        Config(text)
    assert str(info.value) == EMPTY_MASTER


@pytest.mark.parametrize(
    "text", ["zmx://m1:9200,m2:9200,m3:9200/data", "  zmx://m1:9200, m2:9200 ,m3:9200/data \n"]
)
def test_uri(text):
    cfg = Config(text)
    assert cfg.master_addr == "m1:9200"
    assert cfg.master_addrs == ["m1:9200", "m2:9200", "m3:9200"]
    assert cfg.root == "/data"


def test_uri_with_one_master_and_no_path():
    cfg = Config.from_uri("zmx://m1:9200")
    assert (cfg.master_addr, cfg.master_addrs, cfg.root) == ("m1:9200", ["m1:9200"], "")


@pytest.mark.parametrize("text, shown", [("zmx://", "zmx://"), (" zmx://,, /data ", "zmx://,, /data")])
def test_uri_without_masters(text, shown):
    with pytest.raises(ConfigError) as info:
        Config(text)
    assert str(info.value) == f"Zembrix URI has no master addresses: {shown}"


def test_scheme_needs_the_whole_prefix():
    # "zmx:/" is not a URI, so it is taken as an address.
    assert Config("zmx:/x").master_addr == "zmx:/x"


def test_from_uri_is_the_constructor():
    assert fields(Config.from_uri("m1:9200")) == fields(Config("m1:9200"))
    a = Config.from_uri("zmx://a:1,b:2/r", properties={"zembrix.user.block.size.bytes.default": "1MB"})
    b = Config("zmx://a:1,b:2/r", properties={"zembrix.user.block.size.bytes.default": "1MB"})
    assert fields(a) == fields(b)
    assert a.block_size == 1 << 20


@pytest.mark.parametrize(
    "properties, message",
    [
        ({"zembrix.user.block.size.bytes.default": 1},
         "property value for 'zembrix.user.block.size.bytes.default' must be str: "
         "TypeError: 'int' object is not an instance of 'str'"),
        ({"k": None}, "property value for 'k' must be str: TypeError: 'None' is not an instance of 'str'"),
        ({"k": True}, "property value for 'k' must be str: TypeError: 'bool' object is not an instance of 'str'"),
        ({1: "x"}, "property key must be str: TypeError: 'int' object is not an instance of 'str'"),
        ({"a=b": "x"}, "property key may not contain '=' or newline: \"a=b\""),
        ({"a\nb": "x"}, "property key may not contain '=' or newline: \"a\\nb\""),
        ({"k": "x\ny"}, "property value for \"k\" may not contain newline"),
        # The first failing entry ends the build.
        ({"ok": "1", "bad=": "x", "worse": 2}, "property key may not contain '=' or newline: \"bad=\""),
    ],
)
def test_property_refusals(properties, message):
    with pytest.raises(ConfigError) as info:
        Config("m1:9200", properties=properties)
    assert str(info.value) == message


def test_properties_apply_over_the_address():
    assert fields(Config("m1:9200", properties={})) == fields(Config("m1:9200"))
    cfg = Config("m1:9200", properties={"zembrix.master.hostname": "m9"})
    assert cfg.master_addr == "m9:9200"
    cfg = Config("m1:9200", properties={"zembrix.master.hostname": "m9", "zembrix.master.rpc.port": "19"})
    assert cfg.master_addr == "m9:19"
    cfg = Config("m1:9200", properties={"zembrix.user.file.writetype.default": "cache_through"})
    assert cfg.write_type == 3
    assert cfg.master_addr == "m1:9200"


def test_properties_naming_one_master_replace_the_argument_list():
    cfg = Config("m1:9200,m2:9200", properties={"zembrix.master.hostname": "m9"})
    assert cfg.master_addr == "m9:9200"
    assert cfg.master_addrs == ["m9:9200"]


def test_properties_without_master_keep_the_argument_list_and_root():
    cfg = Config("zmx://a:1,b:2/r", properties={"zembrix.user.block.size.bytes.default": "1MB"})
    assert (cfg.master_addrs, cfg.root) == (["a:1", "b:2"], "/r")


def test_property_lines_are_read_like_file_lines():
    cfg = Config("m1:9200", properties={"#zembrix.master.hostname": "m9", " zembrix.user.block.size.bytes.default ": " 2MB"})
    assert cfg.master_addr == "m1:9200"
    assert cfg.block_size == 2 << 20
    # A value that does not parse keeps the default.
    assert Config("m1:9200", properties={"zembrix.user.block.size.bytes.default": "huge"}).block_size == 64 << 20


def test_properties_accept_dict_subclasses():
    class D(dict):
        pass

    assert Config("m1:9200", properties=D({"zembrix.master.hostname": "m9"})).master_addr == "m9:9200"


def test_environment_overrides_argument_and_properties(monkeypatch):
    monkeypatch.setenv("ZEMBRIX_MASTER_ADDR", "m5:9200")
    assert Config("m1:9200").master_addr == "m5:9200"
    assert Config("m1:9200", properties={"zembrix.master.hostname": "m9"}).master_addr == "m5:9200"
    monkeypatch.setenv("ZEMBRIX_MASTER_ADDR", "zmx://a:1,b:2/r")
    cfg = Config("m1:9200")
    assert (cfg.master_addr, cfg.master_addrs, cfg.root) == ("a:1", ["a:1", "b:2"], "/r")


def test_environment_is_read_when_the_object_is_made(monkeypatch):
    cfg = Config("m1:9200")
    monkeypatch.setenv("ZEMBRIX_MASTER_ADDR", "m5:9200")
    assert cfg.master_addr == "m1:9200"


def test_from_properties_file(tmp_path, monkeypatch):
    path = tmp_path / "zembrix-site.properties"
    path.write_text("zembrix.master.hostname=m7\nzembrix.user.file.writetype.default=THROUGH\n")
    cfg = Config.from_properties_file(str(path))
    assert (cfg.master_addr, cfg.write_type) == ("m7:9200", 4)
    empty = tmp_path / "empty.properties"
    empty.write_text("")
    assert Config.from_properties_file(str(empty)).master_addr == "127.0.0.1:9200"
    monkeypatch.setenv("ZEMBRIX_MASTER_ADDR", "m5:9200")
    assert Config.from_properties_file(str(path)).master_addr == "m5:9200"


def test_from_properties_file_failures(tmp_path):
    missing = tmp_path / "missing.properties"
    with pytest.raises(ConfigError) as info:
        Config.from_properties_file(str(missing))
    assert str(info.value) == f"failed to read config file '{missing}': No such file or directory"
    with pytest.raises(ConfigError) as info:
        Config.from_properties_file(str(tmp_path))
    assert str(info.value).startswith(f"failed to read config file '{tmp_path}': ")
    bad = tmp_path / "latin1.properties"
    bad.write_bytes(b"zembrix.master.hostname=m\xe9\n")
    with pytest.raises(ConfigError):
        Config.from_properties_file(str(bad))


MAX_PROPERTIES_BYTES = 4 << 20


def _not_a_small_regular_file(tmp_path, kind):
    """A path of `kind` and the reason its refusal gives."""
    if kind == "fifo":
        path = tmp_path / "fifo.properties"
        os.mkfifo(path)
        return str(path), "not a regular file"
    if kind == "directory":
        return str(tmp_path), "Is a directory"
    if kind == "oversized":
        path = tmp_path / "big.properties"
        path.write_bytes(b"#" * (MAX_PROPERTIES_BYTES + 1))
        return str(path), f"larger than {MAX_PROPERTIES_BYTES} bytes"
    return kind, "not a regular file"


# A FIFO without a writer would block the open, a device the read, forever: both are refused at
# once (the test's timeout is what a regression would meet).
@pytest.mark.parametrize("kind", ["/dev/zero", "/dev/urandom", "fifo", "directory", "oversized"])
def test_from_properties_file_refuses_what_is_not_a_small_regular_file(tmp_path, kind):
    path, reason = _not_a_small_regular_file(tmp_path, kind)
    with pytest.raises(ConfigError) as info:
        Config.from_properties_file(path)
    assert str(info.value) == f"failed to read config file '{path}': {reason}"


# The client reads the file named by ZEMBRIX_CONFIG_FILE while it connects (and again in its
# configuration refresh, which reports the refusal as above): a device or a FIFO there is refused
# at once instead of being read without end or waited on, so the client connects.
@pytest.mark.parametrize("kind", ["/dev/zero", "/dev/urandom", "fifo"])
def test_client_connects_with_a_config_file_variable_that_is_not_a_regular_file(tmp_path, kind, cluster, run_python):
    path, _ = _not_a_small_regular_file(tmp_path, kind)
    proc = run_python(
        f"""
        import zembrix
        with zembrix.Zembrix(zembrix.Config({cluster.master_addr!r})) as client:
            print(client.exists("/"))
        """,
        env={"ZEMBRIX_CONFIG_FILE": path},
    )
    assert proc.stdout == "True\n"


def test_from_properties_file_does_not_expand_home():
    with pytest.raises(ConfigError) as info:
        Config.from_properties_file("~/zembrix-site.properties")
    assert "'~/zembrix-site.properties'" in str(info.value)


def test_repr():
    assert repr(Config("m1:9200,m2:9200")) == 'Config(master_addr="m1:9200", block_size=67108864, auth_type=Simple)'
    cfg = Config('we"ird\\', properties={"zembrix.security.authentication.type": "NOSASL"})
    assert repr(cfg).startswith('Config(master_addr="we\\"ird\\\\", ')
    assert cfg.auth_type == "nosasl"
    assert repr(cfg).endswith("auth_type=NoSasl)")


@pytest.mark.parametrize(
    "call, cls, message, note",
    [
        (lambda: Config(), TypeError, "Config.__new__() missing 1 required positional argument: 'master_addr'", None),
        (lambda: Config("m1:9200", {}), TypeError,
         "Config.__new__() takes 1 positional arguments but 2 were given", None),
        (lambda: Config("m1:9200", props={}), TypeError,
         "Config.__new__() got an unexpected keyword argument 'props'", None),
        (lambda: Config("m1:9200", master_addr="m2:9200"), TypeError,
         "Config.__new__() got multiple values for argument 'master_addr'", None),
        (lambda: Config(5), TypeError, "'int' object is not an instance of 'str'", "while processing 'master_addr'"),
        (lambda: Config(None), TypeError, "'None' is not an instance of 'str'", "while processing 'master_addr'"),
        (lambda: Config("m1:9200", properties=[("a", "b")]), TypeError,
         "'list' object is not an instance of 'dict'", "while processing 'properties'"),
        (lambda: Config.from_uri(b"m1"), TypeError, "'bytes' object is not an instance of 'str'",
         "while processing 'uri'"),
        (lambda: Config.from_properties_file(), TypeError,
         "Config.from_properties_file() missing 1 required positional argument: 'path'", None),
        (lambda: Config.from_properties_file(1), TypeError, "'int' object is not an instance of 'str'",
         "while processing 'path'"),
    ],
)
def test_argument_errors(call, cls, message, note):
    with pytest.raises(cls) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_argument_error_wins_over_config_error():
    # `properties` is converted before the master text is examined.
    with pytest.raises(TypeError):
        Config("", properties=1)


def test_immutable_and_no_weak_references():
    cfg = Config("m1:9200")
    with pytest.raises(AttributeError):
        cfg.master_addr = "x"
    with pytest.raises(AttributeError):
        cfg.block_size = 1
    with pytest.raises(TypeError):
        weakref.ref(cfg)
    # Every access builds a new list.
    cfg.master_addrs.append("x")
    assert cfg.master_addrs == ["m1:9200"]


def test_signatures():
    assert str(inspect.signature(Config)) == "(master_addr, *, properties=None)"
    assert str(inspect.signature(Config.from_uri)) == "(uri, *, properties=None)"
    assert str(inspect.signature(Config.from_properties_file)) == "(path)"
