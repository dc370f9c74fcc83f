#pragma once

// The fixture of the file-reading tests: a test cluster of two Workers, a context connected to it,
// and helpers to store files whose blocks every Worker holds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/master_testing.h"
#include "cluster/test_cluster.h"
#include "config_test_env.h"
#include "context.h"
#include "generated/methods.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zembrix_sdk::io::testing {

using zembrix_sdk::testing::FakeWorker;
using zembrix_sdk::testing::ReadFault;
using zembrix_sdk::testing::ScriptedReply;
using zembrix_sdk::testing::TestCluster;

inline constexpr std::int64_t kBlock = 1 << 20;
// Three full blocks and a short fourth.
inline constexpr std::int64_t kLength = 3 * kBlock + 12345;

class FileReadFixture : public ::testing::Test {
 protected:
  FileReadFixture() : cluster({.workers = 2}) {}
  ~FileReadFixture() override {
    if (context) runtime.block_on(context->close());
  }

  // A completed file of `length` bytes, every block stored on every Worker; returns its bytes.
  std::string add_file(const std::string& path = "/f", std::int64_t length = kLength) {
    auto info = cluster.ns().add_file(path, length, kBlock);
    std::string all = FakeWorker::pattern(length, 7);
    for (int i = 0; i < info.block_ids_size(); ++i) {
      std::string bytes = all.substr(static_cast<std::size_t>(i) * kBlock, kBlock);
      for (std::size_t w = 0; w < cluster.worker_count(); ++w) {
        cluster.block_worker(w).put_block(info.block_ids(i), bytes);
      }
    }
    return all;
  }

  void connect(const std::function<void(ZembrixConfig&)>& adjust = {}) {
    auto config = client::testing::client_config({cluster.master().address()});
    if (adjust) adjust(config);
    auto c = runtime.block_on(context::FileSystemContext::connect(config, clock));
    ASSERT_TRUE(c) << c.error();
    context = *c;
  }

  // The next GetStatus is answered with `info` instead of the namespace's record.
  void script_status(const FileInfo& info) {
    ::com::vantel::lum::zembrix::grpc::file::GetStatusPResponse resp;
    *resp.mutable_file_info() = info;
    cluster.master().script(std::string(generated::methods::kGetStatus.path),
                            ScriptedReply::answer({resp.SerializeAsString()}));
  }

  // The index of the Worker a read of `block_id` goes to first.
  std::size_t first_choice(std::int64_t block_id) {
    auto snapshot = context->router->snapshot();
    auto w = snapshot.select_workers_for_read(block_id, {}, 1, 3);
    EXPECT_TRUE(w) << w.error();
    for (std::size_t i = 0; w && i < cluster.worker_count(); ++i) {
      if (cluster.worker_info(i).id() == w->id()) return i;
    }
    ADD_FAILURE() << "no Worker chosen";
    return 0;
  }

  std::size_t read_calls() {
    std::size_t n = 0;
    for (std::size_t w = 0; w < cluster.worker_count(); ++w) n += cluster.block_worker(w).read_calls().size();
    return n;
  }

  ScopedConfigEnv env;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  TestCluster cluster;
  rt::Runtime runtime;
  std::shared_ptr<context::FileSystemContext> context;
};

}  // namespace zembrix_sdk::io::testing
