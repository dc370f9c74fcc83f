#pragma once

// `Config`: the Python class holding one `ZembrixConfig`, fixed when the object is made. Clients
// that take a `Config` copy the whole record, so one object may serve any number of clients.

#include <expected>
#include <string_view>

#include "config.h"
#include "errors.h"
#include "glue.h"

namespace zembrix_py {

extern TypeCell config_cell;

// The record of a `Config(master_addr, properties=...)`: the master text (an address list or a
// "zmx://" URI), then the properties dictionary (`properties` may be nullptr; otherwise a dict),
// then the environment, which overrides both. Reads the dictionary, so it runs with the
// interpreter lock held; does no I/O. A refused master text or property entry gives the
// ConfigError to raise.
std::expected<zembrix_sdk::ZembrixConfig, PendingError> build_config(std::string_view master_addr,
                                                                     PyObject* properties);

// The parameter conversion of `config` arguments: the object must be a `Config`; its record is
// copied into `out`. Returns false with the TypeError and the note naming `name` set.
bool extract_config_arg(PyObject* obj, const char* name, zembrix_sdk::ZembrixConfig& out);

}  // namespace zembrix_py
