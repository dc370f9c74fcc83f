/*
 * Defines the Python `Config` type, whose instances each own one ZembrixConfig that is built at
 * creation and afterwards only read. build_config assembles the record in layers. The master text
 * becomes a base record, from a URI or an address list. The optional properties dict is written
 * out as properties text and parsed into a record that replaces the base except for master and
 * root. The environment is applied last. The constructor and from_uri share make_config, and
 * from_properties_file loads through the SDK instead. extract_config_arg lets other classes accept
 * a Config by copying its record.
 */
#include "config_class.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace zembrix_py {
namespace {

using zembrix_sdk::ZembrixConfig;

// Every refused master text or property entry is reported as this ConfigError.
PendingError config_error(std::string message) {
  return PendingError::of(ExceptionClass::ConfigError, std::move(message));
}

// The base record of the master text: a "zmx://" URI (after leading white space) or a
// comma-separated address list.
std::expected<ZembrixConfig, PendingError> base_config(std::string_view text) {
  // Leading white space only: trim the text with a sentinel after it.
  std::string sentinel = std::string(text) + "x";
  std::string_view leading_trimmed = text.substr(sentinel.size() - zembrix_sdk::trim(sentinel).size());
  if (leading_trimmed.size() >= 6 && leading_trimmed.starts_with("zmx://")) {
    // Only the URI branch trims both ends before parsing; the address-list branch hands the
    // untrimmed text to parse_list.
    std::string_view uri = zembrix_sdk::trim(text);
    auto parsed = zembrix_sdk::parse_master_uri(uri);
    if (!parsed) {
      return std::unexpected(config_error(fmt::format("Zembrix URI has no master addresses: {}", uri)));
    }
    // A single address keeps the default record with only master_addr replaced, as in the
    // one-address list case below. Two or more addresses go through with_master_addrs.
    ZembrixConfig base = parsed->addresses.size() == 1 ? ZembrixConfig::defaults()
                                                       : ZembrixConfig::with_master_addrs(parsed->addresses);
    if (parsed->addresses.size() == 1) base.master_addr = parsed->addresses.front();
    // An empty URI root leaves the default root in place.
    if (!parsed->root.empty()) base.root = parsed->root;
    return base;
  }
  std::vector<std::string> pieces = zembrix_sdk::parse_list(text);
  // When parse_list yields no pieces at all, the text is refused.
  if (pieces.empty()) {
    return std::unexpected(
        config_error("master_addr must be a non-empty 'host:port', comma-separated list, or 'zmx://' URI"));
  }
  if (pieces.size() == 1) {
    ZembrixConfig base = ZembrixConfig::defaults();
    base.master_addr = pieces.front();
    return base;
  }
  return ZembrixConfig::with_master_addrs(std::move(pieces));
}

// "TypeError: <message>" of the pending conversion error, which is cleared.
std::string take_error_text() {
  // PyErr_Fetch hands over the pending exception's references and clears the error. The references
  // are stolen into Refs, so they are released on every return path.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  // Without a pending type, the name falls back to "Error".
  std::string name = t ? type_name(v ? v.get() : Py_None) : std::string("Error");
  std::string message;
  Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
  // If str() of the value fails, that new error is cleared so this function never leaves an
  // exception pending, and the message part may come out empty.
  if (!text || !to_text(text.get(), message)) PyErr_Clear();
  return fmt::format("{}: {}", name, message);
}

// The properties text of the dictionary, one "key=value" line per entry in iteration order.
std::expected<std::string, PendingError> properties_text(PyObject* dict) {
  std::string text;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The size is recorded before iterating and compared after the loop. A dictionary whose size
  // changed in the meantime is reported through internal_fault, not returned as text.
  const Py_ssize_t size = PyDict_Size(dict);
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string k, v;
    if (!to_text(key, k))
      return std::unexpected(config_error("property key must be str: " + take_error_text()));
    if (!to_text(value, v)) {
      return std::unexpected(
          config_error(fmt::format("property value for '{}' must be str: {}", k, take_error_text())));
    }
    // The entries are written as key=value lines and read back by parse_properties, so a '=' in a
    // key, or a newline in either part, would change which entries come back. Values are checked
    // only for newlines.
    if (k.find_first_of("=\n") != std::string::npos) {
      return std::unexpected(config_error("property key may not contain '=' or newline: " + quote_repr(k)));
    }
    if (v.find('\n') != std::string::npos) {
      return std::unexpected(
          config_error(fmt::format("property value for {} may not contain newline", quote_repr(k))));
    }
    // For example, {"a": "1", "b": "x"} becomes "a=1\nb=x\n".
    text += k;
    text += '=';
    text += v;
    text += '\n';
  }
  if (PyDict_Size(dict) != size) internal_fault("dictionary changed size during iteration");
  return text;
}

// ---- the class ----------------------------------------------------------------------------

const ZembrixConfig& record(PyObject* self) { return state_of<ZembrixConfig>(self); }

PyObject* make_config(PyTypeObject* type, PyObject* master, const char* master_name, PyObject* properties) {
  std::string text;
  if (!convert(master, master_name, text)) return nullptr;
  // None and an omitted properties argument both become nullptr, which build_config reads as
  // having no properties.
  if (properties == Py_None) properties = nullptr;
  if (properties != nullptr && !PyDict_Check(properties)) {
    raise_not_instance(properties, "dict");
    // The comma operator records the note naming the parameter on the TypeError and still returns
    // nullptr.
    return noted("properties"), nullptr;
  }
  auto built = build_config(text, properties);
  if (!built) return raise(built.error());
  return create_instance(type, std::move(*built));
}

constexpr const char* kNewParams[] = {"master_addr"};
constexpr const char* kKeywordOnly[] = {"properties"};
// The spec takes one positional parameter, master_addr, and the keyword-only properties. bind<2>
// hands back both slots, with properties possibly absent.
constexpr ArgSpec kNewSpec{"Config.__new__", kNewParams, 1, kKeywordOnly};

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(kNewSpec, args, kwargs);
  if (!a) return nullptr;
  return make_config(type, (*a)[0], "master_addr", (*a)[1]);
}

constexpr const char* kUriParams[] = {"uri"};
constexpr ArgSpec kUriSpec{"Config.from_uri", kUriParams, 1, kKeywordOnly};

PyObject* config_from_uri(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(kUriSpec, args, kwargs);
  if (!a) return nullptr;
  // As a static method it receives no type, so the registered Config type is taken from
  // config_cell. The URI goes through the same build_config path as the constructor, so a plain
  // address list works too.
  return make_config(config_cell.require(), (*a)[0], "uri", (*a)[1]);
}

constexpr const char* kFileParams[] = {"path"};
constexpr ArgSpec kFileSpec{"Config.from_properties_file", kFileParams, 1, {}};

PyObject* config_from_properties_file(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = bind<1>(kFileSpec, args, kwargs);
  if (!a) return nullptr;
  std::string path;
  if (!convert((*a)[0], "path", path)) return nullptr;
  // Any load failure becomes a ConfigError carrying the SDK error's text.
  auto loaded = ZembrixConfig::from_properties_file(path);
  if (!loaded) return raise(ExceptionClass::ConfigError, loaded.error().to_string());
  return create_instance(config_cell.require(), std::move(*loaded));
}

PyObject* config_repr(PyObject* self) {
  const auto& c = record(self);
  // Shows only master_addr (quoted), block_size and auth_type, not the whole record.
  return py_str(fmt::format("Config(master_addr={}, block_size={}, auth_type={})", quote_repr(c.master_addr),
                            c.block_size, zembrix_sdk::debug_name(c.auth_type)));
}

PyObject* get_master_addr(PyObject* self) { return py_str(record(self).master_addr); }
PyObject* get_master_addrs(PyObject* self) {
  return py_list(record(self).master_addresses(), [](const std::string& a) { return py_str(a); });
}
PyObject* get_root(PyObject* self) { return py_str(record(self).root); }
PyObject* get_block_size(PyObject* self) { return py_uint(record(self).block_size); }
PyObject* get_chunk_size(PyObject* self) { return py_uint(record(self).chunk_size); }
PyObject* get_write_type(PyObject* self) {
  const auto& wt = record(self).write_type;
  // Returns None when no write type was configured; otherwise it returns the stored integer.
  return wt ? py_int(*wt) : py_none();
}
PyObject* get_auth_type(PyObject* self) { return py_str(zembrix_sdk::display_name(record(self).auth_type)); }
PyObject* get_auth_username(PyObject* self) { return py_str(record(self).auth_username); }
PyObject* get_use_vpc_mapping(PyObject* self) { return py_bool(record(self).use_vpc_mapping); }
PyObject* get_metrics_enabled(PyObject* self) { return py_bool(record(self).metrics_enabled); }
PyObject* get_connect_timeout_ms(PyObject* self) { return py_int(record(self).connect_timeout_ms()); }
PyObject* get_request_timeout_ms(PyObject* self) { return py_int(record(self).request_timeout_ms()); }
PyObject* get_replication_number(PyObject* self) { return py_int(record(self).file_replication_number); }
PyObject* get_replication_durable(PyObject* self) { return py_int(record(self).file_replication_durable); }
PyObject* get_replication_durable_min(PyObject* self) {
  return py_int(record(self).file_replication_durable_min);
}

// Every entry has a null setter, so all attributes are read-only and the record never changes
// after construction.
PyGetSetDef config_getset[] = {
    {"master_addr", getter<get_master_addr>, nullptr, nullptr, nullptr},
    {"master_addrs", getter<get_master_addrs>, nullptr, nullptr, nullptr},
    {"root", getter<get_root>, nullptr, nullptr, nullptr},
    {"block_size", getter<get_block_size>, nullptr, nullptr, nullptr},
    {"chunk_size", getter<get_chunk_size>, nullptr, nullptr, nullptr},
    {"write_type", getter<get_write_type>, nullptr,
     "The default write type as the proto enum integer (1 to 5), or None when the user did not "
     "override the default.",
     nullptr},
    {"auth_type", getter<get_auth_type>, nullptr, nullptr, nullptr},
    {"auth_username", getter<get_auth_username>, nullptr, nullptr, nullptr},
    {"use_vpc_mapping", getter<get_use_vpc_mapping>, nullptr, nullptr, nullptr},
    {"metrics_enabled", getter<get_metrics_enabled>, nullptr, nullptr, nullptr},
    {"connect_timeout_ms", getter<get_connect_timeout_ms>, nullptr, nullptr, nullptr},
    {"request_timeout_ms", getter<get_request_timeout_ms>, nullptr, nullptr, nullptr},
    {"file_replication_number", getter<get_replication_number>, nullptr,
     "Target replication when block workers are selected (`zembrix.user.file.replication.number`, "
     "default 1).",
     nullptr},
    {"file_replication_durable", getter<get_replication_durable>, nullptr,
     "Replica target of AsyncThrough writes before the data is persisted "
     "(`zembrix.user.file.replication.durable`, default 2).",
     nullptr},
    {"file_replication_durable_min", getter<get_replication_durable_min>, nullptr,
     "Smallest number of successful replicas of an AsyncThrough write "
     "(`zembrix.user.file.replication.durable.min`, default 2).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef config_methods[] = {
    {"from_uri", as_cfunction(call_kw<config_from_uri>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_uri(uri, *, properties=None)\n--\n\n"
     "Builds a Config from a master URI (or, just as well, a plain address list), e.g.\n\n"
     "    Config.from_uri(\"zmx://m1:9200,m2:9200,m3:9200/data\")\n\n"
     "`properties`, if provided, is applied on top of the URI-derived configuration, as in the\n"
     "constructor."},
    {"from_properties_file", as_cfunction(call_kw<config_from_properties_file>),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_properties_file(path)\n--\n\n"
     "Builds a Config from a properties file such as \"zembrix-site.properties\"; the ZEMBRIX_*\n"
     "environment variables are overlaid on top of the file."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init slot: all validation happens in config_new before the instance exists.
PyType_Slot config_slots[] = {
    {Py_tp_doc, const_cast<char*>("Config(master_addr, *, properties=None)\n--\n\n"
                                  "Python-visible configuration object wrapping an owned `ZembrixConfig`; "
                                  "cloned cheaply when passed to a client.")},
    {Py_tp_new, reinterpret_cast<void*>(new_slot<config_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ZembrixConfig>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<config_repr>)},
    {Py_tp_getset, config_getset},
    {Py_tp_methods, config_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed, so every Config has exactly the
// Instance<ZembrixConfig> layout that record() reads.
PyType_Spec config_spec = {"zembrix._zembrix.Config", sizeof(Instance<ZembrixConfig>), 0, Py_TPFLAGS_DEFAULT,
                           config_slots};

}  // namespace

// from_uri and from_properties_file obtain the Config type through this cell with require(), and
// extract_config_arg uses it to test instances.
TypeCell config_cell(&config_spec, "Config");

std::expected<ZembrixConfig, PendingError> build_config(std::string_view master_addr, PyObject* properties) {
  auto base = base_config(master_addr);
  // A refused master text ends the build before the properties are read.
  if (!base) return base;
  ZembrixConfig config = std::move(*base);
  if (properties != nullptr) {
    auto text = properties_text(properties);
    if (!text) return std::unexpected(std::move(text).error());
    zembrix_sdk::PropertiesMap map = zembrix_sdk::parse_properties(*text);
    // The record parsed from the map replaces the base record. Only the master address, the
    // address list and the root are carried over from the base below.
    ZembrixConfig parsed = ZembrixConfig::from_properties_map(map);
    // The master address comes from the properties when they name one; otherwise from the
    // argument. Address and list travel together so that they always describe the same masters.
    if (!ZembrixConfig::properties_set_master(map)) {
      parsed.master_addr = std::move(config.master_addr);
      parsed.master_addrs = std::move(config.master_addrs);
    }
    // The root always comes from the master text's record (the URI root or the default), whatever
    // the properties contain.
    parsed.root = std::move(config.root);
    config = std::move(parsed);
  }
  // Environment values are applied last, over both the master text and the properties.
  return ZembrixConfig::apply_env(std::move(config));
}

bool extract_config_arg(PyObject* obj, const char* name, ZembrixConfig& out) {
  // The record is copied, so `out` does not depend on the Config object staying alive.
  if (expect_instance(obj, name, config_cell) == nullptr) return false;
  out = record(obj);
  return true;
}

}  // namespace zembrix_py
