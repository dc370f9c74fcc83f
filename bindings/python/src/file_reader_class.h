#pragma once

// `FileReader` (blocking) and `AsyncFileReader` (awaitable): one file of the cluster read as a
// seekable stream, over the same native state.
//
// The state is a stream cell (a FIFO task mutex over the optional `ZembrixFileInStream`, empty
// once closed), the parked bytes (read ahead of the reader's logical position, under a plain
// mutex) and the file length cached at open. Every operation that touches the stream holds the
// cell's mutex for its whole duration and takes its parked-byte decisions under it, so whole
// reads of one reader never interleave. A small read fetches at least 1 MiB ahead and parks the
// rest; later small reads are served from the parked bytes without crossing into the runtime.
//
// No byte is lost: a read that fails, is interrupted or is cancelled parks again what it had
// taken, and a call that is refused (closed reader, wrong thread, negative absolute seek) leaves
// the parked bytes and the position as they were.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "errors.h"
#include "glue.h"
#include "io/file_in_stream.h"
#include "rt/runtime.h"

namespace zembrix_sdk::context {
class FileSystemContext;
}

namespace zembrix_py {

extern TypeCell file_reader_cell;
extern TypeCell async_file_reader_cell;

// Opens `path` through `context` for a reader: the configuration checked, then the stream opened
// (with the page cache and its identity check of the file for a file id of at least 1). A task of its caller;
// dropping it abandons the open and releases what it took.
zembrix_sdk::rt::Task<std::expected<zembrix_sdk::io::ZembrixFileInStream, PendingError>> open_file_in_stream(
    std::shared_ptr<zembrix_sdk::context::FileSystemContext> context, std::string path);

// One `open_file_in_stream` per path, at most 64 in flight, the streams in input order; the first
// failure fails the batch and drops the streams already opened.
zembrix_sdk::rt::Task<BatchResult<std::shared_ptr<zembrix_sdk::io::ZembrixFileInStream>, PendingError>>
batch_open_file_op(std::shared_ptr<zembrix_sdk::context::FileSystemContext> context,
                   std::vector<std::string> paths);

// A list of one `FileReader` / `AsyncFileReader` per stream, in order (interpreter lock held;
// nullptr with the error set, every stream then released).
PyObject* file_readers_to_py(std::vector<std::shared_ptr<zembrix_sdk::io::ZembrixFileInStream>> streams);
PyObject* async_file_readers_to_py(
    std::vector<std::shared_ptr<zembrix_sdk::io::ZembrixFileInStream>> streams);

// A new `FileReader` / `AsyncFileReader` owning `stream` (interpreter lock held; nullptr with the
// error set, the stream then released).
PyObject* new_file_reader(zembrix_sdk::io::ZembrixFileInStream stream);
PyObject* new_async_file_reader(zembrix_sdk::io::ZembrixFileInStream stream);

}  // namespace zembrix_py
