/*
 * Finds which Workers hold a file's blocks and rewrites the file's block locations from their
 * answers. Positive block ids are collected, the snapshot names candidate Workers for each, and
 * the blocks are grouped by Worker address so that each Worker gets one check_blocks call; the
 * calls run concurrently and fold into one report. A Worker that cannot be reached or whose call
 * fails is logged and dropped, so blocks no other Worker answered for keep the locations the file
 * already had. The located percentage is recomputed afterwards.
 */
#include "block/locations.h"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <limits>
#include <utility>

#include "logging/logging.h"
#include "rt/time.h"

namespace zembrix_sdk::block {
namespace {

constexpr std::string_view kTarget = "zembrix_sdk::block::locations";

using client::worker::WorkerClientPool;

// Lets the early returns of enrich_block_locations hand back the file unchanged in the same task
// type, without asking any Worker.
rt::Task<FileInfo> ready(FileInfo file) { co_return file; }

rt::Task<FileInfo> ask_and_merge(FileInfo file, std::vector<WorkerGroup> groups,
                                 std::shared_ptr<WorkerClientPool> pool) {
  WorkerBlockReport report = co_await check_worker_groups(std::move(groups), std::move(pool));
  merge_block_locations(file, report);
  co_return file;
}

}  // namespace

std::vector<std::int64_t> blocks_to_check(const FileInfo& file) {
  std::vector<std::int64_t> ids;
  for (const auto& fbi : file.file_block_infos()) {
    // Ids below 1 are skipped; a repeated id is kept and settled during grouping.
    if (fbi.has_block_info() && fbi.block_info().has_block_id() && fbi.block_info().block_id() >= 1) {
      ids.push_back(fbi.block_info().block_id());
    }
  }
  return ids;
}

std::vector<WorkerGroup> group_blocks_by_worker(const std::vector<std::int64_t>& block_ids,
                                                WorkerSnapshot& snapshot, std::int32_t candidates) {
  // The candidates of each block; a repeated id is chosen again and its later choice counts.
  std::vector<std::pair<std::int64_t, WorkerList>> chosen;
  std::unordered_map<std::int64_t, std::size_t> chosen_index;
  for (std::int64_t id : block_ids) {
    // A negative candidate count is clamped to 0 before it reaches the snapshot.
    auto workers = snapshot.select_workers(id, static_cast<std::size_t>(std::max(candidates, 0)));
    auto at = chosen_index.find(id);
    if (!workers) {
      ZMX_WARN(kTarget, "checkBlocks: failed to select workers for block, skipping", {"block_id", id},
               {"error", workers.error()});
      // A failed selection for a repeated id empties the earlier choice: ids [7, 7] with success
      // then failure leave block 7 asked of no Worker.
      if (at != chosen_index.end()) chosen[at->second].second.clear();
      continue;
    }
    if (at != chosen_index.end()) {
      chosen[at->second].second = std::move(*workers);
    } else {
      chosen_index.emplace(id, chosen.size());
      chosen.emplace_back(id, std::move(*workers));
    }
  }

  std::vector<WorkerGroup> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  // Groups appear in the order their address first comes up, and within a group blocks keep the
  // order of their first occurrence in the input.
  for (auto& [id, workers] : chosen) {
    for (auto& w : workers) {
      if (!w.has_address()) continue;
      std::string key = client::worker::worker_address(w.address());
      auto [at, inserted] = group_index.try_emplace(key, groups.size());
      if (inserted) groups.push_back(WorkerGroup{std::move(key), w, {}});
      auto& blocks = groups[at->second].blocks;
      // Two candidates of one block can share an address (Workers without host).
      if (blocks.empty() || blocks.back() != id) blocks.push_back(id);
    }
  }
  return groups;
}

rt::Task<std::optional<WorkerBlockAnswer>> check_worker_blocks(WorkerGroup group,
                                                               std::shared_ptr<WorkerClientPool> pool) {
  // A connection failure drops the whole group, so none of its blocks counts as answered by this
  // Worker.
  auto client = co_await pool->get_or_create(group.key);
  if (!client) {
    ZMX_WARN(kTarget, "checkBlocks: failed to connect worker", {"worker", group.key},
             {"error", client.error()});
    co_return std::nullopt;
  }
  auto span = ZMX_SPAN(logging::Level::info, "zembrix_sdk::client::worker", "check_blocks",
                       {"block_count", group.blocks.size()});
  auto answer = co_await rt::instrument(std::move(span), client->check_blocks(group.blocks));
  if (!answer) {
    ZMX_WARN(kTarget, "checkBlocks: RPC failed", {"worker", group.key}, {"error", answer.error()});
    co_return std::nullopt;
  }
  // asked lists every block sent, cached or not, so the report can mark them all answered.
  co_return WorkerBlockAnswer{std::move(group.worker), std::move(group.blocks), std::move(*answer)};
}

rt::Task<WorkerBlockReport> check_worker_groups(std::vector<WorkerGroup> groups,
                                                std::shared_ptr<WorkerClientPool> pool) {
  std::vector<std::optional<WorkerBlockAnswer>> answers;
  if (!groups.empty()) {
    // The checks are coroutines of this task on its strand, not tasks of their own: they end
    // with it, and cancelling it cancels them all (the group forwards the cancellation).
    rt::Executor ex = rt::detail::serial_executor(co_await boost::asio::this_coro::executor);
    using Op =
        decltype(boost::asio::co_spawn(ex, check_worker_blocks(WorkerGroup{}, pool), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(groups.size());
    for (auto& g : groups) {
      ops.push_back(
          boost::asio::co_spawn(ex, check_worker_blocks(std::move(g), pool), boost::asio::deferred));
    }
    auto [order, errors, values] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    for (auto& e : errors) {
      if (e) std::rethrow_exception(e);  // only the cancellation of this task
    }
    // A check that saw the cancellation ends as a failed call; the task ends here all the same.
    co_await rt::cancellation_point();
    answers = std::move(values);
  }

  WorkerBlockReport report;
  for (auto& answer : answers) {
    if (!answer) continue;
    for (std::int64_t id : answer->asked) {
      report.answered.insert(id);
      // An answered block always gets an entry, even an empty one, so a block no Worker caches
      // ends with no locations after merging.
      report.locations.try_emplace(id);
    }
    for (const auto& [id, bytes] : answer->cached_bytes) {
      // Zero or negative cached bytes do not count as a location.
      if (bytes < 1) continue;
      BlockLocation location;
      if (answer->worker.has_id()) location.set_worker_id(answer->worker.id());
      *location.mutable_worker_address() = answer->worker.address();
      report.locations[id].push_back(std::move(location));
      ZMX_DEBUG(kTarget, "checkBlocks: block present on worker", {"block_id", id},
                {"worker_id", answer->worker.id()}, {"cached_bytes", bytes});
    }
  }
  co_return report;
}

rt::Task<WorkerBlockReport> check_blocks_all_workers(const std::vector<std::int64_t>& block_ids,
                                                     WorkerSnapshot& snapshot,
                                                     std::shared_ptr<WorkerClientPool> pool,
                                                     std::int32_t candidates) {
  return check_worker_groups(group_blocks_by_worker(block_ids, snapshot, candidates), std::move(pool));
}

void merge_block_locations(FileInfo& file, const WorkerBlockReport& report) {
  // With nothing answered the locations stay as they were, but the percentage below is still
  // recomputed.
  if (!report.answered.empty()) {
    for (auto& fbi : *file.mutable_file_block_infos()) {
      if (!fbi.has_block_info() || !fbi.block_info().has_block_id()) continue;
      const std::int64_t id = fbi.block_info().block_id();
      if (!report.answered.contains(id)) continue;
      auto* locations = fbi.mutable_block_info()->mutable_locations();
      // Existing locations of an answered block are replaced, not merged: a block the file placed
      // on W1 that only W2 reports cached ends with W2 alone.
      locations->Clear();
      if (auto it = report.locations.find(id); it != report.locations.end()) {
        for (const auto& loc : it->second) *locations->Add() = loc;
      }
    }
  }
  file.set_in_zembrix_percentage(located_percentage(file));
}

std::int32_t located_percentage(const FileInfo& file) {
  if (!file.has_length() || file.length() == 0) return 100;
  // 128-bit arithmetic: no sum of 64-bit block lengths, nor a hundred times it, can overflow.
  __int128 located = 0;
  for (const auto& fbi : file.file_block_infos()) {
    if (!fbi.has_block_info() || fbi.block_info().locations_size() == 0) continue;
    const auto& info = fbi.block_info();
    // Only blocks with at least one location and a positive length add to the located bytes.
    if (info.has_length() && info.length() > 0) located += info.length();
  }
  // A negative length is no length a file can have; it must not make a negative share.
  const __int128 percent = located * 100 / file.length();
  return static_cast<std::int32_t>(std::clamp<__int128>(percent, 0, 100));
}

rt::Task<FileInfo> enrich_block_locations(FileInfo file, WorkerSnapshot& snapshot,
                                          std::shared_ptr<WorkerClientPool> pool, std::int32_t candidates) {
  fill_block_ids_from_file_block_infos(file);
  // With fewer than one candidate no Worker is asked and the percentage is not recomputed.
  if (candidates < 1) return ready(std::move(file));
  std::vector<std::int64_t> ids = blocks_to_check(file);
  if (ids.empty()) return ready(std::move(file));
  // The snapshot is used here, before the task is returned, so the task holds the file, groups and
  // pool by value and keeps no reference to the caller's snapshot.
  auto groups = group_blocks_by_worker(ids, snapshot, candidates);
  return ask_and_merge(std::move(file), std::move(groups), std::move(pool));
}

}  // namespace zembrix_sdk::block
