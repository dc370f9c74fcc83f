// Block-location enrichment against three test Workers: one CheckBlocks per Worker, answers
// replacing the Master's locations, Workers that cannot be reached or fail keeping them, the
// located percentage, and the switch that keeps enrichment off.

#include "block/locations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "cluster/fake_worker.h"
#include "logging/logging.h"
#include "rt/runtime.h"

namespace zembrix_sdk::block {
namespace {

using namespace std::chrono_literals;
using client::worker::WorkerClient;
using client::worker::WorkerClientPool;
using zembrix_sdk::testing::FakeWorker;

// Never one of the test Workers' ids 1 to 3, so a location still naming 99 shows the Master's
// answer was kept.
constexpr std::int64_t kMasterWorkerId = 99;  // the Worker the Master names for every block
constexpr std::int64_t kBlockLength = 1000;
constexpr std::int64_t kFirstBlockId = std::int64_t{1} << 24;

// A file whose blocks each name Worker 99 as their location, `kBlockLength` bytes each.
FileInfo file_with_blocks(const std::vector<std::int64_t>& block_ids) {
  FileInfo file;
  file.set_path("/f");
  file.set_length(kBlockLength * static_cast<std::int64_t>(block_ids.size()));
  // 7 is not a value the recomputation can produce for these files, so a remaining 7 shows the
  // percentage was left alone.
  file.set_in_zembrix_percentage(7);
  std::int64_t offset = 0;
  for (std::int64_t id : block_ids) {
    auto* fbi = file.add_file_block_infos();
    fbi->set_offset(offset);
    offset += kBlockLength;
    auto* info = fbi->mutable_block_info();
    info->set_block_id(id);
    info->set_length(kBlockLength);
    info->add_locations()->set_worker_id(kMasterWorkerId);
  }
  return file;
}

// "127.0.0.1:<port>" for "<host>:<port>".
std::string on_loopback(const std::string& addr) {
  std::string out = "127.0.0.1";
  out.append(addr, addr.rfind(':'));
  return out;
}

// Worker ids of each block's locations, by block id.
std::map<std::int64_t, std::vector<std::int64_t>> location_ids(const FileInfo& file) {
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (const auto& fbi : file.file_block_infos()) {
    // operator[] gives a block with no locations an empty vector, so tests can compare against an
    // empty list.
    auto& ids = out[fbi.block_info().block_id()];
    for (const auto& loc : fbi.block_info().locations()) ids.push_back(loc.worker_id());
    // Sorted so that comparisons don't depend on the order of the answers.
    std::sort(ids.begin(), ids.end());
  }
  return out;
}

// Three test Workers registered under the hosts "w0", "w1", "w2" (ids 1, 2, 3); the pool's
// connector sends every host to loopback, so the ring sees three distinct hosts.
class EnrichmentTest : public ::testing::Test {
 protected:
  EnrichmentTest() {
    config_ = ZembrixConfig::defaults();
    config_.auth_username = "alice";
    // Long enough that, in the cancellation test, the connects could not finish before the 10 s
    // check unless they were abandoned.
    config_.connect_timeout = 30s;
    for (int i = 0; i < 3; ++i) {
      WorkerInfo w;
      w.set_id(i + 1);
      w.mutable_address()->set_host("w" + std::to_string(i));
      w.mutable_address()->set_rpc_port(workers_[i].port());
      list_.push_back(w);
    }
    pool_ = WorkerClientPool::create(config_);
    // Workers keep their "wN" hosts in the list, so the ring and the host test in walk_ring treat
    // them as three machines. Only the connection goes to loopback.
    pool_->set_connector([](std::string addr, const ZembrixConfig& config) {
      return WorkerClient::connect(on_loopback(addr), config);
    });
  }

  WorkerSnapshot snapshot() const {
    // A new snapshot on every call starts with no failure marks, so one enrichment's failures
    // can't affect the next.
    auto list = std::make_shared<const WorkerList>(list_);
    return WorkerSnapshot(std::nullopt, kWorkerCooldown, list,
                          std::make_shared<const HashRing>(build_ring(*list)));
  }
  // The position of the Worker the ring gives block `id` first.
  std::size_t first_choice(std::int64_t id) const {
    auto snap = snapshot();
    // Worker ids 1 to 3 are positions 0 to 2, hence the minus 1.
    return static_cast<std::size_t>(snap.select_workers(id, 1)->front().id() - 1);
  }
  // Block ids 1, 2, ... until every Worker is the first choice of `per_worker` of them; the
  // blocks of Worker i are in blocks_of_[i].
  std::vector<std::int64_t> blocks_covering_every_worker(std::size_t per_worker) {
    std::vector<std::int64_t> ids;
    // Ids in the range of real block ids, away from the Worker ids that key the ring points.
    for (std::int64_t id = kFirstBlockId; id < kFirstBlockId + 10000; ++id) {
      auto& mine = blocks_of_[first_choice(id)];
      if (mine.size() < per_worker) {
        mine.push_back(id);
        ids.push_back(id);
      }
      // Stops once every Worker has exactly per_worker blocks. With per_worker 2 this yields 6
      // ids; ids whose first-choice Worker is already full are skipped.
      if (std::all_of(std::begin(blocks_of_), std::end(blocks_of_),
                      [&](auto& b) { return b.size() == per_worker; }))
        break;
    }
    return ids;
  }

  FileInfo enrich(FileInfo file, std::int32_t candidates) {
    auto snap = snapshot();
    return runtime_.block_on(enrich_block_locations(std::move(file), snap, pool_, candidates));
  }
  std::size_t check_calls() const {
    std::size_t n = 0;
    for (const auto& w : workers_) n += w.check_blocks_calls().size();
    return n;
  }

  rt::Runtime runtime_;
  FakeWorker workers_[3];
  ZembrixConfig config_;
  WorkerList list_;
  std::shared_ptr<WorkerClientPool> pool_;
  std::vector<std::int64_t> blocks_of_[3];
};

TEST_F(EnrichmentTest, OneCallPerWorkerAndTheAnswersReplaceTheLocations) {
  logging::ScopedCapture capture("zembrix_sdk::block::locations=debug");
  auto ids = blocks_covering_every_worker(2);
  // Each Worker caches its first block and holds its second with 0 bytes.
  for (int i = 0; i < 3; ++i) {
    workers_[i].put_block(blocks_of_[i][0], std::string(4096, 'x'));
    // An empty block is held with 0 cached bytes. The test expects it to give no location.
    workers_[i].put_block(blocks_of_[i][1], "");
  }
  FileInfo file = enrich(file_with_blocks(ids), 1);

  for (int i = 0; i < 3; ++i) {
    auto calls = workers_[i].check_blocks_calls();
    ASSERT_EQ(calls.size(), 1u) << "worker " << i;
    EXPECT_EQ(std::set<std::int64_t>(calls[0].begin(), calls[0].end()),
              std::set<std::int64_t>(blocks_of_[i].begin(), blocks_of_[i].end()));
  }
  auto locations = location_ids(file);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(locations[blocks_of_[i][0]], (std::vector<std::int64_t>{i + 1}));
    EXPECT_TRUE(locations[blocks_of_[i][1]].empty()) << "asked and not cached: no location";
  }
  for (const auto& fbi : file.file_block_infos()) {
    for (const auto& loc : fbi.block_info().locations()) {
      EXPECT_EQ(loc.worker_address().host(), "w" + std::to_string(loc.worker_id() - 1));
    }
    EXPECT_EQ(fbi.block_info().length(), kBlockLength) << "the rest of the record is untouched";
  }
  // Three of six equal blocks are located: 3000 of 6000 bytes, which is 50.
  EXPECT_EQ(file.in_zembrix_percentage(), 50);
  EXPECT_EQ(file.block_ids_size(), 6) << "block ids completed from the block records";
  // One debug line for each block cached, which is one per Worker here.
  EXPECT_EQ(capture.find("checkBlocks: block present on worker").size(), 3u);
}

TEST_F(EnrichmentTest, UnreachableOrFailingWorkersKeepTheMastersLocations) {
  logging::ScopedCapture capture("zembrix_sdk::block::locations=debug");
  auto ids = blocks_covering_every_worker(1);
  const std::string refused = zembrix_sdk::testing::refused_address();
  // Worker 3 keeps host "w2" but gets a port nothing listens on, so the connector's loopback
  // connect is refused.
  list_[2].mutable_address()->set_rpc_port(std::stoi(refused.substr(refused.find(':') + 1)));
  workers_[1].script_check_blocks_raw("\xff\xff\xff");  // an answer that cannot be decoded
  for (int i = 0; i < 3; ++i) workers_[i].put_block(blocks_of_[i][0], "data");

  FileInfo file = enrich(file_with_blocks(ids), 1);
  auto locations = location_ids(file);
  EXPECT_EQ(locations[blocks_of_[0][0]], (std::vector<std::int64_t>{1}));
  EXPECT_EQ(locations[blocks_of_[1][0]], (std::vector<std::int64_t>{kMasterWorkerId})) << "RPC failed";
  EXPECT_EQ(locations[blocks_of_[2][0]], (std::vector<std::int64_t>{kMasterWorkerId})) << "not reachable";
  // Each block keeps a location, either Worker 1's or the Master's, so the whole length counts.
  EXPECT_EQ(file.in_zembrix_percentage(), 100);

  auto connect = capture.find("checkBlocks: failed to connect worker");
  ASSERT_EQ(connect.size(), 1u);
  // The log uses the registered host:port key, not the loopback address actually dialled.
  EXPECT_EQ(connect[0].field("worker"), "w2:" + refused.substr(refused.find(':') + 1));
  auto rpc = capture.find("checkBlocks: RPC failed");
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_EQ(rpc[0].field("worker"), "w1:" + std::to_string(workers_[1].port()));

  // Nothing was marked or retried: the next enrichment asks the failing Worker again.
  FileInfo again = enrich(file_with_blocks(ids), 1);
  // The second enrichment gets a decodable answer from Worker 2, which holds the block, so its
  // location replaces the Master's.
  EXPECT_EQ(location_ids(again)[blocks_of_[1][0]], (std::vector<std::int64_t>{2}));
}

TEST_F(EnrichmentTest, AnUnaskedReportCountsOnlyForBlocksSomeWorkerAnswered) {
  auto ids = blocks_covering_every_worker(1);
  const std::int64_t a = blocks_of_[0][0], b = blocks_of_[1][0], c = blocks_of_[2][0];
  // Port 1 on loopback is expected to refuse. Worker 3 never answers, so c is in no answered set.
  list_[2].mutable_address()->set_rpc_port(1);  // Worker 3 cannot be reached: c is never answered
  // Worker 1 reports b and c besides its own block; Worker 2 answers without b.
  block_pb::CheckBlocksResponse report;
  (*report.mutable_block_cached_bytes())[a] = 10;
  (*report.mutable_block_cached_bytes())[b] = 10;
  (*report.mutable_block_cached_bytes())[c] = 10;
  workers_[0].script_check_blocks_raw(report.SerializeAsString());

  FileInfo file = enrich(file_with_blocks(ids), 1);
  auto locations = location_ids(file);
  EXPECT_EQ(locations[a], (std::vector<std::int64_t>{1}));
  // Worker 2 answered and holds nothing, so b is answered; its new location comes only from Worker
  // 1's unasked report.
  EXPECT_EQ(locations[b], (std::vector<std::int64_t>{1})) << "asked of Worker 2, reported by Worker 1";
  EXPECT_EQ(locations[c], (std::vector<std::int64_t>{kMasterWorkerId})) << "no answer about c: Master's";
}

TEST_F(EnrichmentTest, SeveralCandidatesPerBlock) {
  auto ids = blocks_covering_every_worker(1);
  const std::int64_t a = blocks_of_[0][0];
  workers_[1].put_block(a, "x");
  workers_[2].put_block(a, "x");
  // With 3 candidates every block is asked of all three Workers, so each call carries all 3
  // blocks.
  FileInfo file = enrich(file_with_blocks(ids), 3);
  // Worker 1 does not hold a, so only Workers 2 and 3 report it.
  EXPECT_EQ(location_ids(file)[a], (std::vector<std::int64_t>{2, 3}));
  for (int i = 0; i < 3; ++i) {
    auto calls = workers_[i].check_blocks_calls();
    ASSERT_EQ(calls.size(), 1u) << "one call per Worker carrying all of its blocks";
    EXPECT_EQ(calls[0].size(), 3u);
  }
  // One located block of three: 1000 of 3000 is 33.3, truncated to 33.
  EXPECT_EQ(file.in_zembrix_percentage(), 33);
}

TEST_F(EnrichmentTest, OffOrNothingToAskMakesNoCall) {
  auto ids = blocks_covering_every_worker(1);
  // Zero and negative candidate counts both turn enrichment off; block ids are still completed.
  for (std::int32_t candidates : {0, -1}) {
    FileInfo file = enrich(file_with_blocks(ids), candidates);
    EXPECT_EQ(location_ids(file)[ids[0]], (std::vector<std::int64_t>{kMasterWorkerId}));
    EXPECT_EQ(file.in_zembrix_percentage(), 7) << "left as the Master sent it";
    EXPECT_EQ(file.block_ids_size(), 3);
  }
  FileInfo directory;
  directory.set_folder(true);
  directory.set_in_zembrix_percentage(7);
  EXPECT_EQ(enrich(directory, 1).in_zembrix_percentage(), 7);
  // Ids 0 and -4 are below 1, so there is nothing to ask and the percentage keeps the Master's
  // value.
  FileInfo no_ids = file_with_blocks({0, -4});
  EXPECT_EQ(enrich(no_ids, 1).in_zembrix_percentage(), 7);
  EXPECT_EQ(check_calls(), 0u);

  // No Worker to choose from: no call, but the percentage is recomputed from the Master's
  // locations.
  logging::ScopedCapture capture("zembrix_sdk::block::locations=warn");
  // Clearing the list makes the next snapshot empty, so choosing a Worker fails for each of the 3
  // blocks.
  list_.clear();
  FileInfo file = enrich(file_with_blocks(ids), 1);
  EXPECT_EQ(file.in_zembrix_percentage(), 100);
  EXPECT_EQ(location_ids(file)[ids[0]], (std::vector<std::int64_t>{kMasterWorkerId}));
  auto skipped = capture.find("checkBlocks: failed to select workers for block, skipping");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].field("error"), "no worker available: no workers registered");
  EXPECT_EQ(check_calls(), 0u);
}

TEST_F(EnrichmentTest, CancellingTheCallerAbandonsTheChecks) {
  // The three connects hang here, so the task can only end through the abort.
  zembrix_sdk::testing::SilentListener silent;  // a connect to it never completes
  std::mutex mu;
  std::condition_variable cv;
  int connecting = 0;
  pool_->set_connector([&, addr = silent.address()](std::string, const ZembrixConfig& config) {
    {
      std::lock_guard lock(mu);
      ++connecting;
    }
    cv.notify_all();
    return WorkerClient::connect(addr, config);
  });
  auto snap = snapshot();
  auto ids = blocks_covering_every_worker(1);
  auto task = runtime_.spawn(enrich_block_locations(file_with_blocks(ids), snap, pool_, 1));
  {
    std::unique_lock lock(mu);
    // All three connects start before any finishes, which shows the checks run at the same time.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return connecting == 3; })) << "all three checks run at once";
  }
  auto aborted = std::chrono::steady_clock::now();
  task.abort();
  auto result = task.join_blocking();
  // A task that was aborted yields no result.
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 10s) << "the connects (30 s) were not awaited";
}

TEST(LocatedPercentage, Rules) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> file_length;
    std::vector<std::pair<std::optional<std::int64_t>, bool>> blocks;  // (length, has a location)
    std::int32_t expected;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"no length", std::nullopt, {{10, false}}, 100},
      {"length 0 with blocks", 0, {{10, false}}, 100},
      {"truncated", 3, {{1, true}, {2, false}}, 33},
      {"blocks without location count nothing", 10, {{5, false}, {5, false}}, 0},
      {"more located than the length", 10, {{8, true}, {8, true}}, 100},
      {"negative or absent block length counts 0", 10, {{-5, true}, {std::nullopt, true}, {5, true}}, 50},
      {"sum overflows", 10, {{kMax, true}, {kMax, true}}, 100},
      {"exact for the largest lengths", kMax, {{kMax / 2, true}}, 49},
      {"negative file length", -10, {{5, true}}, 0},
  };
  for (const auto& c : cases) {
    FileInfo f;
    if (c.file_length) f.set_length(*c.file_length);
    for (const auto& [length, located] : c.blocks) {
      auto* info = f.add_file_block_infos()->mutable_block_info();
      if (length) info->set_length(*length);
      if (located) info->add_locations()->set_worker_id(1);
    }
    EXPECT_EQ(located_percentage(f), c.expected) << c.name;
  }
}

TEST(MergeBlockLocations, OnlyAnsweredBlocksChange) {
  FileInfo file = file_with_blocks({1, 2});
  file.mutable_file_block_infos(0)->add_ufs_string_locations("ufs://x");
  WorkerBlockReport report;
  // An empty report changes no location but still replaces 7 with 100.
  merge_block_locations(file, report);
  EXPECT_EQ(location_ids(file)[1], (std::vector<std::int64_t>{kMasterWorkerId}));
  EXPECT_EQ(file.in_zembrix_percentage(), 100) << "recomputed even when nothing was answered";

  report.answered = {1};
  // Block 2 has a reported location but is not in answered, so it is ignored.
  report.locations[2].emplace_back().set_worker_id(5);  // reported, but asked of no Worker that answered
  merge_block_locations(file, report);
  // Block 1 is answered with no locations entry, so its Master location is removed.
  EXPECT_TRUE(location_ids(file)[1].empty());
  EXPECT_EQ(location_ids(file)[2], (std::vector<std::int64_t>{kMasterWorkerId}));
  // Only Worker locations are replaced; the record's other fields stay as they were.
  EXPECT_EQ(file.file_block_infos(0).ufs_string_locations(0), "ufs://x");
  EXPECT_EQ(file.in_zembrix_percentage(), 50);
}

}  // namespace
}  // namespace zembrix_sdk::block
