#pragma once

// Block-location enrichment: before a file is read, or when a status with locations is answered,
// the Workers that the hash ring assigns to each block are asked through CheckBlocks which of
// the blocks they cache, and their answers replace the Master's locations. One call per distinct
// Worker carries all of its blocks; all calls run at once. Enrichment never fails its caller: a
// block whose Workers cannot be chosen or do not answer keeps the Master's locations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block/router.h"
#include "client/worker.h"
#include "rt/runtime.h"
#include "uri_status.h"

namespace zembrix_sdk::block {

// One Worker to ask, with every block for which it is a candidate.
struct WorkerGroup {
  std::string key;    // "host:port", as the Worker is connected to
  WorkerInfo worker;  // the first candidate record with this key
  std::vector<std::int64_t> blocks;
};

// What one Worker answered.
struct WorkerBlockAnswer {
  WorkerInfo worker;
  std::vector<std::int64_t> asked;
  std::unordered_map<std::int64_t, std::int64_t> cached_bytes;  // as the Worker sent it
};

// What all Workers answered. `answered` holds the blocks asked of at least one Worker that
// answered; `locations` has an entry (possibly empty) for each of them, and for every block a
// Worker reported as cached, with one location per reporting Worker.
struct WorkerBlockReport {
  std::unordered_set<std::int64_t> answered;
  std::unordered_map<std::int64_t, std::vector<BlockLocation>> locations;
};

// The blocks of `file` to ask about: every block record with a block id of 1 or more, in file
// order.
std::vector<std::int64_t> blocks_to_check(const FileInfo& file);

// Groups `block_ids` by the Workers `snapshot` chooses for them (`candidates` per block, the
// ring walk of `WorkerSnapshot::select_workers`). A block whose choice fails is logged and left
// out; candidates without an address are left out.
std::vector<WorkerGroup> group_blocks_by_worker(const std::vector<std::int64_t>& block_ids,
                                                WorkerSnapshot& snapshot, std::int32_t candidates);

// Asks one Worker about its blocks over a pooled client. Nothing when the Worker cannot be
// connected or the call fails (logged); no failure is marked and nothing is retried.
rt::Task<std::optional<WorkerBlockAnswer>> check_worker_blocks(
    WorkerGroup group, std::shared_ptr<client::worker::WorkerClientPool> pool);

// Asks every group at once, inside the calling task, and combines the answers once all have
// finished. Cancelling the task abandons the calls still running.
rt::Task<WorkerBlockReport> check_worker_groups(std::vector<WorkerGroup> groups,
                                                std::shared_ptr<client::worker::WorkerClientPool> pool);

// The blocks' Workers chosen on `snapshot` and asked at once. The choice is made before this
// returns: `snapshot` is not used by the returned task.
rt::Task<WorkerBlockReport> check_blocks_all_workers(const std::vector<std::int64_t>& block_ids,
                                                     WorkerSnapshot& snapshot,
                                                     std::shared_ptr<client::worker::WorkerClientPool> pool,
                                                     std::int32_t candidates);

// Replaces the locations of every answered block of `file` by the Workers that reported it (none
// when no Worker did), leaves the other blocks as they are, then recomputes
// `in_zembrix_percentage`.
void merge_block_locations(FileInfo& file, const WorkerBlockReport& report);

// The share of the file's length, in percent (0 to 100, truncated), held by blocks with at least
// one location; 100 for a file without length.
std::int32_t located_percentage(const FileInfo& file);

// `file` (the caller's copy, never a cached record) with its block ids completed and, when
// `candidates` is 1 or more and it has blocks, its locations replaced by what the Workers report.
// The Workers are chosen on `snapshot` before this returns; the returned task does not use it.
rt::Task<FileInfo> enrich_block_locations(FileInfo file, WorkerSnapshot& snapshot,
                                          std::shared_ptr<client::worker::WorkerClientPool> pool,
                                          std::int32_t candidates);

}  // namespace zembrix_sdk::block
