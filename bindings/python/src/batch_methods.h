#pragma once

// What the batch methods of `Zembrix` and `AsyncZembrix` share: their arguments, their
// operations (one `run_batch` over the single-path SDK call of each member) and the conversion of
// their results into Python objects. The clients add only their bridge.
//
// An operation owns its items, its handle and its flags and holds no Python object; a failed
// item's `SdkError` becomes its pending Python error when the item finishes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "client/master.h"
#include "errors.h"
#include "fs_ops.h"
#include "glue.h"
#include "options.h"
#include "rt/runtime.h"
#include "status_list.h"
#include "uri_status.h"

namespace zembrix_py {

// ---- Arguments -------------------------------------------------------------------------------
// Each reads its list argument into owned strings first, then converts the keyword-only
// arguments in their declared order; nullopt with the Python error set.

// Parameter names of the members, for the clients' ArgSpecs; the keyword-only ones are those of
// the single-path methods.
inline constexpr const char* kBatchPathsPos[] = {"paths"};
inline constexpr const char* kBatchDirsPos[] = {"dirs"};
inline constexpr const char* kBatchPairsPos[] = {"pairs"};

// `paths` (or `dirs`) alone: batch_get_status, batch_exists.
std::optional<std::vector<std::string>> batch_paths_args(const ArgSpec& spec, PyObject* args,
                                                         PyObject* kwargs);

// A list and `recursive`: batch_create_dir, batch_list_status, batch_list_status_grouped.
struct BatchRecursiveArgs {
  std::vector<std::string> paths;
  bool recursive = false;
};
std::optional<BatchRecursiveArgs> batch_recursive_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

struct BatchDeleteArgs {
  std::vector<std::string> paths;
  DeleteFlags flags;
};
std::optional<BatchDeleteArgs> batch_delete_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// `paths` and the create options of `write_file` (write_type, block_size_bytes, recursive); only
// these three options come from the caller, the writer fills in the rest.
struct BatchCreateFileArgs {
  std::vector<std::string> paths;
  zembrix_sdk::client::master::CreateFilePOptions options;
};
inline constexpr const char* kBatchCreateFileKw[] = {"write_type", "block_size_bytes", "recursive"};
std::optional<BatchCreateFileArgs> batch_create_file_args(const ArgSpec& spec, PyObject* args,
                                                          PyObject* kwargs);

// `pairs` as (source, destination) pairs; an odd count raises ValueError.
using RenamePairs = std::vector<std::pair<std::string, std::string>>;
std::optional<RenamePairs> batch_rename_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// ---- Operations ------------------------------------------------------------------------------
// Each runs as one task of its bridge; cancelling that task cancels the running items (see
// run_batch). The handle is shared by every item.

using FsHandle = ops::FsHandle;

zembrix_sdk::rt::Task<BatchResult<zembrix_sdk::URIStatus, PendingError>> batch_get_status_op(
    FsHandle fs, std::vector<std::string> paths);
zembrix_sdk::rt::Task<BatchResult<bool, PendingError>> batch_exists_op(FsHandle fs,
                                                                       std::vector<std::string> paths);
// Creates, writes with nothing and completes a file at every path; yields each byte count (0).
zembrix_sdk::rt::Task<BatchResult<std::uint64_t, PendingError>> batch_create_file_op(
    ops::ContextHandle context, std::vector<std::string> paths,
    zembrix_sdk::client::master::CreateFilePOptions options);
zembrix_sdk::rt::Task<BatchResult<void, PendingError>> batch_create_dir_op(FsHandle fs,
                                                                           std::vector<std::string> paths,
                                                                           bool recursive);
zembrix_sdk::rt::Task<BatchResult<void, PendingError>> batch_rename_op(FsHandle fs, RenamePairs pairs);
zembrix_sdk::rt::Task<BatchResult<void, PendingError>> batch_delete_op(FsHandle fs,
                                                                       std::vector<std::string> paths,
                                                                       DeleteFlags flags);
zembrix_sdk::rt::Task<BatchResult<std::vector<zembrix_sdk::URIStatus>, PendingError>> batch_list_status_op(
    FsHandle fs, std::vector<std::string> dirs, bool recursive);
// Each listing becomes a shared entry vector as its item finishes, without a copy.
zembrix_sdk::rt::Task<BatchResult<StatusEntries, PendingError>> batch_list_status_grouped_op(
    FsHandle fs, std::vector<std::string> dirs, bool recursive);

// ---- Results ---------------------------------------------------------------------------------
// With the interpreter lock held; input order kept, records moved into their objects. On failure
// nothing is left of the partial result.

PyObject* bool_list_to_py(const std::vector<bool>& values);
PyObject* int_list_to_py(const std::vector<std::uint64_t>& values);
PyObject* nested_status_lists_to_py(std::vector<std::vector<zembrix_sdk::URIStatus>> lists);
PyObject* grouped_lists_to_py(std::vector<StatusEntries> lists);

}  // namespace zembrix_py
