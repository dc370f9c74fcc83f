#pragma once

// `WorkerClient` (blocking) and `AsyncWorkerClient` (awaitable): one Worker reached directly by
// address, for positioned reads of blocks whose ids the caller knows.
//
// Both hold a `WorkerClientHandle`: the Worker's "host:port", the under-storage options of the
// block the handle was acquired for (if any), and a cell (a FIFO task mutex over the optional SDK
// client, empty once closed). A read copies the client out of the cell and streams on its copy,
// which shares the channel; the cell's mutex is never held across network I/O, so a close does
// not wait for reads in flight, which finish on their copies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/worker.h"
#include "errors.h"
#include "glue.h"

namespace zembrix_py {

extern TypeCell worker_client_cell;
extern TypeCell async_worker_client_cell;

struct WorkerClientCell;

struct WorkerClientHandle {
  // The block `ufs_options` were built for; meaningful only with options.
  std::int64_t ufs_block_id = 0;
  std::optional<zembrix_sdk::client::worker::block_pb::OpenUfsBlockOptions> ufs_options;
  std::string addr;
  std::shared_ptr<WorkerClientCell> cell;

  // A handle over `client` (its own address becomes `addr`).
  static WorkerClientHandle make(
      zembrix_sdk::client::worker::WorkerClient client, std::int64_t ufs_block_id,
      std::optional<zembrix_sdk::client::worker::block_pb::OpenUfsBlockOptions> ufs_options);
};

// New objects owning `handle` (interpreter lock held; nullptr with the error set, the handle then
// released).
PyObject* new_worker_client(WorkerClientHandle handle);
PyObject* new_async_worker_client(WorkerClientHandle handle);

}  // namespace zembrix_py
