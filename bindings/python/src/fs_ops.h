#pragma once

// The operations behind the clients' methods, the same for `Zembrix` and `AsyncZembrix`: one SDK
// call each, its failure converted into the Python error to raise. An operation owns copies of
// its arguments and a share of the handle it uses, holds no Python object, and runs as a task of
// the shared runtime, owned by the bridge it is handed to (`guarded_block_on` or
// `into_awaitable`). Dropped at a suspension point (an interrupted or cancelled call), it
// abandons its request; what it owned goes with it (a writer dropped this way cleans up what it
// wrote). The one Python object an operation may hold is the `bytes` a read writes into, through
// its `BytesDestination` (bytes_destination.h), which lets go of it under the interpreter lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes_destination.h"
#include "client/master.h"
#include "errors.h"
#include "io/bytes.h"
#include "options.h"
#include "rt/runtime.h"
#include "sync_fs.h"
#include "uri_status.h"

namespace zembrix_sdk::fs {
class BaseFileSystem;
}

namespace zembrix_py::ops {

// What an operation hands back across a bridge: its value, or the Python error to raise.
template <typename T>
using Outcome = std::expected<T, PendingError>;

template <typename T>
Outcome<T> outcome(zembrix_sdk::Result<T> r) {
  if (!r) return std::unexpected(sdk_error_to_py(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

using FsHandle = std::shared_ptr<zembrix_sdk::fs::BaseFileSystem>;
using ContextHandle = std::shared_ptr<zembrix_sdk::context::FileSystemContext>;

// A connected context and the file system over it.
zembrix_sdk::rt::Task<Outcome<ClientHandles>> connect(zembrix_sdk::ZembrixConfig config);
// The orderly close of taken handles (none: a poisoned client, nothing to close); releases them.
zembrix_sdk::rt::Task<Outcome<void>> close(std::optional<ClientHandles> handles);

zembrix_sdk::rt::Task<Outcome<zembrix_sdk::URIStatus>> get_status(FsHandle fs, std::string path);
zembrix_sdk::rt::Task<Outcome<std::vector<zembrix_sdk::URIStatus>>> list_status(FsHandle fs, std::string path,
                                                                                bool recursive);
zembrix_sdk::rt::Task<Outcome<bool>> exists(FsHandle fs, std::string path);
zembrix_sdk::rt::Task<Outcome<void>> mkdir(FsHandle fs, std::string path, bool recursive);
zembrix_sdk::rt::Task<Outcome<void>> delete_path(FsHandle fs, std::string path, DeleteFlags flags);
zembrix_sdk::rt::Task<Outcome<void>> rename(FsHandle fs, std::string src, std::string dst);

// The whole file, or the bytes of the range that exist, written straight into the `bytes` to return.
zembrix_sdk::rt::Task<Outcome<ReadBytes>> read_file(ContextHandle context, std::string path);
zembrix_sdk::rt::Task<Outcome<ReadBytes>> read_range(ContextHandle context, std::string path,
                                                     std::uint64_t offset, std::uint64_t length);
zembrix_sdk::rt::Task<Outcome<std::uint64_t>> write_file(
    ContextHandle context, std::string path, zembrix_sdk::io::Bytes data,
    zembrix_sdk::client::master::CreateFilePOptions options);

}  // namespace zembrix_py::ops
