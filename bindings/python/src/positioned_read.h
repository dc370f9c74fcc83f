#pragma once

// The block-direct reads of both clients: `positioned_read` (one byte range of one block of a file,
// read from the Worker chosen for it) and `acquire_worker_for_block` (a handle on the pooled
// connection to the Worker chosen for a block).
//
// The operations own copies of their arguments and shares of the client's handles, hold no Python
// object and run as tasks of the shared runtime, owned by the bridge they are handed to. Dropped at
// a suspension point (interrupted or cancelled), they abandon their status request, connection or
// block stream; nothing is reported.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"
#include "glue.h"
#include "io/bytes.h"
#include "rt/runtime.h"
#include "sync_fs.h"
#include "uri_status.h"
#include "worker_client_class.h"

namespace zembrix_py::positioned {

template <typename T>
using Outcome = std::expected<T, PendingError>;

// A block of a file: its id and the bytes it really holds.
struct ResolvedBlock {
  std::int64_t block_id = 0;
  std::int64_t length = 0;
};

// Block `index` of the file of `status` (`path` only for the messages). Blocks come in file order
// from the block records when any carries an id, from the status's block ids otherwise; a block's
// length is cut at the end of the file and by the block's own recorded length. ValueError for a
// file without blocks and for an index past the last block.
Outcome<ResolvedBlock> resolve_block(const zembrix_sdk::URIStatus& status, std::uint64_t index,
                                     std::string_view path);

// `(path, *, block_index=0, offset=0, length=-1, chunk_size=1 MiB)`, converted and checked: the
// offset, length and chunk-size ValueErrors are raised here, before the client is consulted.
struct ReadArgs {
  std::string path;
  std::uint64_t block_index = 0;
  std::int64_t offset = 0;
  std::int64_t length = -1;
  std::int64_t chunk_size = 1 << 20;
};
std::optional<ReadArgs> read_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);
inline constexpr const char* kReadKw[] = {"block_index", "offset", "length", "chunk_size"};

// `(block_id, path=None)`.
struct AcquireArgs {
  std::int64_t block_id = 0;
  std::optional<std::string> path;
};
std::optional<AcquireArgs> acquire_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);
inline constexpr const char* kAcquirePos[] = {"block_id", "path"};

zembrix_sdk::rt::Task<Outcome<zembrix_sdk::io::Bytes>> read(ClientHandles handles, ReadArgs args);
zembrix_sdk::rt::Task<Outcome<WorkerClientHandle>> acquire(ClientHandles handles, AcquireArgs args);

}  // namespace zembrix_py::positioned
