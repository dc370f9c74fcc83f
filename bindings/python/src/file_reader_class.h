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

// Opens `path` through `context` for a reader: the configuration checked, the stream opened and,
// with a page cache and a file id of at least 1, the cache's identity check of the file awaited
// before any read. A task of its caller; dropping it abandons the open and releases what it took.
zembrix_sdk::rt::Task<std::expected<zembrix_sdk::io::ZembrixFileInStream, PendingError>> open_file_in_stream(
    std::shared_ptr<zembrix_sdk::context::FileSystemContext> context, std::string path);

// A new `FileReader` / `AsyncFileReader` owning `stream` (interpreter lock held; nullptr with the
// error set, the stream then released).
PyObject* new_file_reader(zembrix_sdk::io::ZembrixFileInStream stream);
PyObject* new_async_file_reader(zembrix_sdk::io::ZembrixFileInStream stream);

}  // namespace zembrix_py
