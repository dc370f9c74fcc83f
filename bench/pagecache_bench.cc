// The page cache's data path.
//
// BM_GetInto1MiB against BM_OpenPreadClose1MiB: a cached 1 MiB page read with `get_into` (stripe,
// index lookup, the page file opened in one call below the held root without following links,
// read on the calling runtime thread since it is in memory, counters) against the plain system
// calls on the same file from the calling thread. Both read warm files; the cache should reach
// at least half the plain rate.
// BM_GetInto4KiB: the latency of a 4 KiB hit, in microseconds per call. BM_BlockingPoolRoundTrip
// is the hand-off to the blocking pool and back that such a hit no longer pays, and that a page
// whose name or bytes must come from the disk still does.
// BM_PutGet1MiB/16 threads: each thread puts its own 1 MiB pages and reads them back, on disk
// (every put forces its page to stable storage) and in memory (/dev/shm).
//
// Run with interleaved repetitions and compare medians (bench/pagecache.sh does).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pagecache/local_cache_manager.h"
#include "rt/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zembrix_sdk;
using pagecache::LocalCacheManager;
using pagecache::PageId;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr int kBatch = 16;
// The one identity every benchmark page is put under.
constexpr pagecache::FileIdentity kIdentity{1, 1};

fs::path make_temp_dir(const fs::path& base) {
  std::string pattern = (base / "zembrix-pagecache-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// One runtime and one cache per place, shared by every benchmark of the process.
struct Cache {
  fs::path dir;
  std::shared_ptr<LocalCacheManager> manager;
};

struct World {
  rt::Runtime runtime{{.worker_threads = 8, .max_blocking_threads = 64}};
  Cache disk = make(fs::temp_directory_path());
  Cache memory = make("/dev/shm");

  Cache make(const fs::path& base) {
    Cache c{make_temp_dir(base), nullptr};
    pagecache::CacheSettings s;
    s.dirs = {c.dir.string()};
    s.page_size = kMiB;
    s.cache_size = 1ull << 30;
    c.manager = *runtime.block_on(LocalCacheManager::create(s));
    return c;
  }
  ~World() {
    disk.manager.reset();
    memory.manager.reset();
    std::error_code ec;
    fs::remove_all(disk.dir, ec);
    fs::remove_all(memory.dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// A cached page of `size` bytes in the disk cache, and its file.
fs::path cached_page(const PageId& page, std::size_t size) {
  auto& w = world();
  std::string text(size, 'p');
  (void)w.runtime.block_on(w.disk.manager->put(page, kIdentity, io::Bytes::from_string(std::move(text))));
  return pagecache::page_path(w.disk.manager->store(0)->root(), page);
}

rt::Task<std::size_t> read_batch(std::shared_ptr<LocalCacheManager> m, PageId page, std::span<char> buffer) {
  std::size_t total = 0;
  for (int i = 0; i < kBatch; ++i) total += co_await m->get_into(page, kIdentity, 0, buffer);
  co_return total;
}

void BM_GetInto1MiB(benchmark::State& state) {
  const PageId page("bench-1m", 0);
  cached_page(page, kMiB);
  auto& w = world();
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    const auto n = w.runtime.block_on(read_batch(w.disk.manager, page, buffer));
    if (n != kBatch * kMiB) state.SkipWithError("miss");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kMiB);
}
BENCHMARK(BM_GetInto1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenPreadClose1MiB(benchmark::State& state) {
  const fs::path file = cached_page(PageId("bench-1m", 0), kMiB);
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::pread(fd, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(kMiB))
        state.SkipWithError("read");
      ::close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kMiB);
}
BENCHMARK(BM_OpenPreadClose1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Microseconds per 4 KiB hit, measured inside the runtime (no hand-off from this thread counted).
rt::Task<double> timed_batch(std::shared_ptr<LocalCacheManager> m, PageId page, std::span<char> buffer) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) (void)co_await m->get_into(page, kIdentity, 0, buffer);
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kBatch;
}

void BM_GetInto4KiB(benchmark::State& state) {
  const PageId page("bench-4k", 0);
  cached_page(page, 4096);
  auto& w = world();
  std::vector<char> buffer(4096);
  for (auto _ : state) state.SetIterationTime(w.runtime.block_on(timed_batch(w.disk.manager, page, buffer)));
}
BENCHMARK(BM_GetInto4KiB)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor under every hit: one round trip to the blocking pool and back, doing nothing.
rt::Task<double> timed_hops() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) co_await rt::spawn_blocking([] {});
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kBatch;
}

void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) state.SetIterationTime(w.runtime.block_on(timed_hops()));
}
BENCHMARK(BM_BlockingPoolRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

rt::Task<bool> put_get(std::shared_ptr<LocalCacheManager> m, PageId page, io::Bytes data,
                       std::span<char> buffer) {
  const bool cached = co_await m->put(page, kIdentity, std::move(data));
  if (!cached) co_return false;
  const std::size_t n = co_await m->get_into(std::move(page), kIdentity, 0, buffer);
  co_return n == buffer.size();
}

// Arg 0: the cache on disk; 1: in memory.
void BM_PutGet1MiB(benchmark::State& state) {
  static std::atomic<std::uint64_t> next{0};
  auto& w = world();
  auto& cache = state.range(0) == 0 ? w.disk : w.memory;
  const auto data = io::Bytes::from_string(std::string(kMiB, 'q'));
  std::vector<char> buffer(kMiB);
  const auto file = pagecache::make_file_key("put-get-" + std::to_string(state.thread_index()));
  for (auto _ : state) {
    if (!w.runtime.block_on(put_get(cache.manager, PageId(file, next.fetch_add(1)), data, buffer)))
      state.SkipWithError("put or get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kMiB);
}
BENCHMARK(BM_PutGet1MiB)->Arg(0)->Arg(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
