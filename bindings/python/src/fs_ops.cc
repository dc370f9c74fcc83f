/*
 * Runs each client operation as a coroutine on the SDK runtime. Every function awaits one SDK
 * call, passes its arguments on by move, and turns the SDK result into an `Outcome`, whose failure
 * is the already converted Python error. File-system calls go through the shared `BaseFileSystem`
 * handle. Reads and whole-file writes go through the context handle, using the SDK's static reader
 * and writer helpers. A read allocates its `BytesDestination` before the call and hands the SDK a
 * share of it, so a successful result can carry the filled object back.
 */
#include "fs_ops.h"

#include "context.h"
#include "fs/base_filesystem.h"
#include "io/file_reader.h"
#include "io/file_writer.h"

namespace zembrix_py::ops {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::URIStatus;
using zembrix_sdk::context::FileSystemContext;
using zembrix_sdk::fs::BaseFileSystem;
using zembrix_sdk::io::Bytes;
using zembrix_sdk::io::ZembrixFileReader;
using zembrix_sdk::io::ZembrixFileWriter;

rt::Task<Outcome<ClientHandles>> connect(zembrix_sdk::ZembrixConfig config) {
  // A failed connect is converted here, so `BaseFileSystem` is only ever created over a context
  // that connected.
  auto context = co_await FileSystemContext::connect(std::move(config));
  if (!context) co_return std::unexpected(sdk_error_to_py(std::move(context).error()));
  auto fs = BaseFileSystem::create(*context);
  co_return ClientHandles{std::move(*context), std::move(fs)};
}

rt::Task<Outcome<void>> close(std::optional<ClientHandles> handles) {
  // With no handles there is nothing to close. The outcome is success in both cases, and the
  // handles are released when this task ends.
  if (handles) co_await handles->context->close();
  co_return Outcome<void>{};
}

rt::Task<Outcome<URIStatus>> get_status(FsHandle fs, std::string path) {
  co_return outcome(co_await fs->get_status(std::move(path)));
}

rt::Task<Outcome<std::vector<URIStatus>>> list_status(FsHandle fs, std::string path, bool recursive) {
  co_return outcome(co_await fs->list_status(std::move(path), recursive));
}

rt::Task<Outcome<bool>> exists(FsHandle fs, std::string path) {
  co_return outcome(co_await fs->exists(std::move(path)));
}

rt::Task<Outcome<void>> mkdir(FsHandle fs, std::string path, bool recursive) {
  co_return outcome(co_await fs->create_directory(std::move(path), recursive));
}

rt::Task<Outcome<void>> delete_path(FsHandle fs, std::string path, DeleteFlags flags) {
  // The binding's flags are copied field by field into the SDK's delete options.
  zembrix_sdk::fs::DeleteOptions options{
      .recursive = flags.recursive, .unchecked = flags.unchecked, .zembrix_only = flags.zembrix_only};
  co_return outcome(co_await fs->delete_path(std::move(path), options));
}

rt::Task<Outcome<void>> rename(FsHandle fs, std::string src, std::string dst) {
  co_return outcome(co_await fs->rename(std::move(src), std::move(dst)));
}

namespace {
// The result of a whole read that wrote into `destination`; a failure drops the destination, which
// lets go of the unfinished object.
Outcome<ReadBytes> read_outcome(zembrix_sdk::Result<std::size_t> size,
                                std::shared_ptr<BytesDestination> destination) {
  if (!size) return std::unexpected(sdk_error_to_py(std::move(size).error()));
  return ReadBytes{std::move(destination), *size};
}
}  // namespace

rt::Task<Outcome<ReadBytes>> read_file(ContextHandle context, std::string path) {
  // Made before the read so the SDK writes straight into it. `read_outcome` keeps it on success
  // and drops it on failure.
  auto destination = std::make_shared<BytesDestination>();
  auto size = co_await ZembrixFileReader::read_file_into(std::move(context), std::move(path), destination);
  co_return read_outcome(std::move(size), std::move(destination));
}

rt::Task<Outcome<ReadBytes>> read_range(ContextHandle context, std::string path, std::uint64_t offset,
                                        std::uint64_t length) {
  auto destination = std::make_shared<BytesDestination>();
  auto size = co_await ZembrixFileReader::read_range_into(std::move(context), std::move(path), offset, length,
                                                          destination);
  co_return read_outcome(std::move(size), std::move(destination));
}

rt::Task<Outcome<std::uint64_t>> write_file(ContextHandle context, std::string path, Bytes data,
                                            zembrix_sdk::client::master::CreateFilePOptions options) {
  // On success the SDK's 64-bit result is passed through unchanged.
  co_return outcome(co_await ZembrixFileWriter::write_file(std::move(context), std::move(path),
                                                           std::move(data), std::move(options)));
}

}  // namespace zembrix_py::ops
