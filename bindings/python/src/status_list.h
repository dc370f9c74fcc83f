#pragma once

// `URIStatusList`: the lazy result of a grouped listing. The listing is complete when the object
// is made; only the Python objects are deferred: the records sit in one shared, immutable
// vector, and an entry becomes a `URIStatus` object (a deep copy of its record) each time it is
// indexed or iterated. `_URIStatusListIter` walks the same vector.

#include <cstdint>
#include <memory>
#include <vector>

#include "glue.h"
#include "uri_status.h"

namespace zembrix_py {

// The shared entry vector; the list and each of its iterators hold one reference.
using StatusEntries = std::shared_ptr<const std::vector<zembrix_sdk::URIStatus>>;

extern TypeCell uri_status_list_cell;
extern TypeCell uri_status_list_iter_cell;

// A new `URIStatusList` over `entries`. On failure the reference is released and nullptr is
// returned with the interpreter's error set.
PyObject* new_uri_status_list(StatusEntries entries);

// The state of an iterator; its steps are exclusive (the object's borrow counter).
struct StatusListIterState {
  StatusEntries entries;
  std::uint64_t next = 0;
};

}  // namespace zembrix_py
