#pragma once

// `FileWriter` (blocking) and `AsyncFileWriter` (awaitable): one new file of the cluster written as
// a stream, committed by `close` or abandoned by `cancel`.
//
// The state is a writer cell: a FIFO task mutex over the optional `ZembrixFileWriter`, present
// until a close or cancel takes it out, and the failure that poisoned the writer, if any. Every
// operation holds the mutex for its whole duration, so the calls of one writer never overlap.
//
// A partly written file is never committed: a write that fails poisons the writer, after which
// every write fails with that error and `close` cancels the file and raises it. A write that is
// interrupted or cancelled (or whose caller was not told it happened) does the same for the
// writes issued after it and for `close`; a write issued before it runs or fails on its own. A
// writer let go of while open is cancelled on the shared runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/master.h"
#include "errors.h"
#include "glue.h"
#include "rt/runtime.h"

namespace zembrix_sdk::context {
class FileSystemContext;
}
namespace zembrix_sdk::io {
class ZembrixFileWriter;
}

namespace zembrix_py {

extern TypeCell file_writer_cell;
extern TypeCell async_file_writer_cell;

// Creates `path` for a writer with `options` (the caller's three create options). A task of its
// caller; dropped before it ends, the half-made writer cleans up after itself.
zembrix_sdk::rt::Task<std::expected<std::unique_ptr<zembrix_sdk::io::ZembrixFileWriter>, PendingError>>
open_file_writer(std::shared_ptr<zembrix_sdk::context::FileSystemContext> context, std::string path,
                 zembrix_sdk::client::master::CreateFilePOptions options);

// The arguments of `create_file`: `(path, *, write_type=None, block_size_bytes=None,
// recursive=False)`, the options holding those three and nothing else.
struct CreateFileArgs {
  std::string path;
  zembrix_sdk::client::master::CreateFilePOptions options;
};
std::optional<CreateFileArgs> create_file_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);
inline constexpr const char* kCreateFileKw[] = {"write_type", "block_size_bytes", "recursive"};

// A new `FileWriter` / `AsyncFileWriter` owning `writer`, which writes `path` (interpreter lock
// held; nullptr with the error set, the writer then cancelled on the shared runtime).
PyObject* new_file_writer(std::unique_ptr<zembrix_sdk::io::ZembrixFileWriter> writer, std::string path);
PyObject* new_async_file_writer(std::unique_ptr<zembrix_sdk::io::ZembrixFileWriter> writer, std::string path);

}  // namespace zembrix_py
