// The input stream reading through a real page cache on local disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "io/file_in_stream.h"
#include "io/file_read_testing.h"
#include "metrics_registry.h"
#include "pagecache/cache_manager.h"
#include "pagecache/cache_testing.h"

namespace zembrix_sdk::io {
namespace {

using namespace testing;

// Four pages per block; the file's last page holds its 12345 last bytes.
constexpr std::int64_t kPage = kBlock / 4;

struct Fetch {
  std::int64_t block_id;
  std::int64_t offset;
  std::int64_t length;
  friend bool operator==(const Fetch&, const Fetch&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Fetch& f) {
    return o << "{block " << f.block_id << " +" << f.offset << " len " << f.length << "}";
  }
};

class FileInStreamCacheTest : public FileReadFixture {
 protected:
  // The cache goes before its directory does.
  ~FileInStreamCacheTest() override {
    if (context) disconnect();
  }

  // A context with a page cache in a fresh directory: pages of `kPage` bytes, written back before
  // the read returns unless `async_writes`.
  void connect_cached(bool sequential = false, bool async_writes = false) {
    dir.emplace();
    connect([&](ZembrixConfig& c) {
      c.cache_enabled = true;
      c.cache_dirs = {dir->path().string()};
      c.cache_page_size = kPage;
      c.cache_size = 64 << 20;
      c.cache_async_write_enabled = async_writes;
      c.cache_sequential_read_enabled = sequential;
      // Every open asks the Master, so a changed status is seen.
      c.metadata_cache_enabled = false;
    });
    ASSERT_TRUE(context->page_cache);
  }

  ZembrixFileInStream open() {
    auto s = runtime.block_on(ZembrixFileInStream::open_with_context(context, path));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  std::string read_at(ZembrixFileInStream& s, std::int64_t offset, std::int64_t length) {
    auto got = runtime.block_on(s.read_at(offset, length));
    EXPECT_TRUE(got) << got.error();
    return got ? std::string(got->data(), got->size()) : std::string();
  }

  // Reads `s` to its end with buffers of `n` bytes.
  std::string read_all(ZembrixFileInStream& s, std::size_t n) {
    std::string out;
    std::string buf(n, '\0');
    for (;;) {
      auto got = runtime.block_on(s.read(std::span<char>(buf)));
      EXPECT_TRUE(got) << got.error();
      if (!got || *got == 0) return out;
      out.append(buf.data(), *got);
    }
  }

  // The block ranges the Workers were asked for since the last call, in order of arrival per
  // Worker (the tests read one block at a time).
  std::vector<Fetch> fetches() {
    std::vector<Fetch> out;
    for (std::size_t w = 0; w < cluster.worker_count(); ++w) {
      for (const auto& r : cluster.block_worker(w).read_calls()) {
        out.push_back({r.first.block_id(), r.first.offset(), r.first.length()});
      }
      cluster.block_worker(w).clear_records();
    }
    std::sort(out.begin(), out.end(), [](const Fetch& a, const Fetch& b) {
      return std::tie(a.block_id, a.offset) < std::tie(b.block_id, b.offset);
    });
    return out;
  }

  std::int64_t block_id(std::int64_t index) { return info.block_ids(static_cast<int>(index)); }
  // The identity the cache records for the stored file.
  pagecache::FileIdentity identity() const { return {info.length(), info.last_modification_time_ms()}; }

  // `length` bytes of the file from `offset` as stored.
  std::string bytes(std::int64_t offset, std::int64_t length) const {
    return all.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

  // A new file of `kLength` bytes at a new path, every block on every Worker.
  void store() {
    path = "/f" + std::to_string(++files);
    info = cluster.ns().add_file(path, kLength, kBlock);
    all = FakeWorker::pattern(kLength, 7);
    replace_bytes(7);
  }
  // Every Worker now holds other bytes for the file's blocks.
  void replace_bytes(std::int64_t seed) {
    all = FakeWorker::pattern(static_cast<std::int64_t>(all.size()), seed);
    for (int i = 0; i < info.block_ids_size(); ++i) {
      for (std::size_t w = 0; w < cluster.worker_count(); ++w) {
        cluster.block_worker(w).put_block(info.block_ids(i),
                                          all.substr(static_cast<std::size_t>(i) * kBlock, kBlock));
      }
    }
  }

  // Closes the context, so the next case connects with its own settings and cache.
  void disconnect() {
    runtime.block_on(context->close());
    context.reset();
  }

  std::optional<pagecache::testing::TempDir> dir;
  std::string path;
  int files = 0;
  FileInfo info;
  std::string all;
};

TEST_F(FileInStreamCacheTest, AFileReadTwiceIsServedFromTheCacheTheSecondTime) {
  store();
  connect_cached();
  {
    auto s = open();
    ASSERT_TRUE(read_at(s, 0, kLength) == all);
    // Every page came from the Workers once, whole, block by block.
    EXPECT_EQ(fetches().size(), 13u);
  }
  auto s = open();
  EXPECT_TRUE(read_at(s, 0, kLength) == all);
  // Inside one page, across pages and blocks, and running past the end.
  EXPECT_TRUE(read_at(s, kPage + 10, 100) == bytes(kPage + 10, 100));
  EXPECT_TRUE(read_at(s, kBlock - 7, 2 * kPage) == bytes(kBlock - 7, 2 * kPage));
  EXPECT_TRUE(read_at(s, kLength - 50, 1000) == bytes(kLength - 50, 50));
  EXPECT_EQ(fetches(), std::vector<Fetch>{});
  EXPECT_EQ(s.tell(), 0);
}

TEST_F(FileInStreamCacheTest, OnlyMissingPagesAreFetchedAndAlwaysWhole) {
  store();
  connect_cached();
  auto s = open();
  auto requested = [] { return MetricsRegistry::counter("Client.CacheBytesRequestedExternal").get(); };
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    std::vector<Fetch> want;
  };
  // The cases run in order on one cache: each sees the pages the ones before cached.
  const std::vector<Case> cases = {
      {"the middle of pages 1 and 2",
       kPage + 5,
       kPage,
       {{block_id(0), kPage, kPage}, {block_id(0), 2 * kPage, kPage}}},
      {"pages 0 to 4, 1 and 2 cached",
       3,
       4 * kPage + 1,
       {{block_id(0), 0, kPage}, {block_id(0), 3 * kPage, kPage}, {block_id(1), 0, kPage}}},
      {"pages 0 to 4 again", 0, 5 * kPage, {}},
      {"the file's short last page", kLength - 10, 5, {{block_id(3), 0, kLength - 3 * kBlock}}},
      {"pages 3 to 12, 3, 4 and 12 cached",
       3 * kPage,
       kLength,
       {{block_id(1), kPage, kPage},
        {block_id(1), 2 * kPage, kPage},
        {block_id(1), 3 * kPage, kPage},
        {block_id(2), 0, kPage},
        {block_id(2), kPage, kPage},
        {block_id(2), 2 * kPage, kPage},
        {block_id(2), 3 * kPage, kPage}}},
  };
  for (const auto& c : cases) {
    const std::int64_t before = requested();
    const std::int64_t want_length = std::min(c.length, kLength - c.offset);
    EXPECT_TRUE(read_at(s, c.offset, c.length) == bytes(c.offset, want_length)) << c.name;
    EXPECT_EQ(fetches(), c.want) << c.name;
    std::int64_t fetched = 0;
    for (const auto& f : c.want) fetched += f.length;
    EXPECT_EQ(requested() - before, fetched) << c.name;
  }
}

TEST_F(FileInStreamCacheTest, ACachedPageShorterThanAskedIsFetchedAgain) {
  store();
  connect_cached();
  // A page of the file's id that ends early, as a page of an earlier, shorter version would.
  const std::string id = std::to_string(info.file_id());
  ASSERT_TRUE(runtime.block_on(
      context->page_cache->put(pagecache::PageId(id, 1), identity(), Bytes::copy_of(bytes(kPage, 100)))));
  auto s = open();
  EXPECT_TRUE(read_at(s, kPage + 50, 100) == bytes(kPage + 50, 100));
  EXPECT_EQ(fetches(), (std::vector<Fetch>{{block_id(0), kPage, kPage}}));
  // The whole page was written back over the short one.
  EXPECT_TRUE(read_at(s, kPage, kPage) == bytes(kPage, kPage));
  EXPECT_EQ(fetches(), std::vector<Fetch>{});
}

TEST_F(FileInStreamCacheTest, AFileWithANewIdentityUnderTheSameIdIsReadAfresh) {
  struct Case {
    const char* name;
    std::int64_t length_change;
    std::int64_t mtime_change;
    bool afresh;
  };
  const std::vector<Case> cases = {
      {"same identity", 0, 0, false},
      {"new modification time", 0, 1, true},
      {"new length", -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store();
    connect_cached();
    {
      auto s = open();
      ASSERT_TRUE(read_at(s, 0, kLength) == all);
    }
    fetches();
    const std::string old = all;
    replace_bytes(99);
    FileInfo changed = info;
    changed.set_length(info.length() + c.length_change);
    changed.set_last_modification_time_ms(info.last_modification_time_ms() + c.mtime_change);
    script_status(changed);
    auto s = open();
    const std::int64_t length = changed.length();
    const std::string got = read_at(s, 0, length);
    if (c.afresh) {
      EXPECT_TRUE(got == all.substr(0, static_cast<std::size_t>(length)));
      EXPECT_EQ(fetches().size(), 13u);
    } else {
      // The cache is what serves the unchanged file, so the bytes the Workers hold now are not seen.
      EXPECT_TRUE(got == old);
      EXPECT_EQ(fetches().size(), 0u);
    }
    disconnect();
  }
}

// A stream opened before the file was overwritten still reads the old version from the
// Workers, but the cache refuses its pages: a stream of the new version never gets them.
TEST_F(FileInStreamCacheTest, AStreamOfAnOverwrittenVersionCachesNothingForTheNewOne) {
  store();
  connect_cached();
  auto old_stream = open();
  const std::string old = all;
  FileInfo changed = info;
  changed.set_last_modification_time_ms(info.last_modification_time_ms() + 1);
  script_status(changed);
  auto new_stream = open();
  // The old stream fetches (the Workers still hold the old bytes) and hands the page to the cache.
  ASSERT_TRUE(read_at(old_stream, 0, kPage) == old.substr(0, kPage));
  fetches();
  replace_bytes(99);
  EXPECT_TRUE(read_at(new_stream, 0, kPage) == all.substr(0, kPage));
  EXPECT_EQ(fetches(), (std::vector<Fetch>{{block_id(0), 0, kPage}}));
}

TEST_F(FileInStreamCacheTest, SequentialReadsUseTheCacheOnlyWhenSwitchedOn) {
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "switched on" : "switched off");
    store();
    connect_cached(sequential);
    {
      // Positioned reads fill the cache either way.
      auto s = open();
      ASSERT_TRUE(read_at(s, 0, kLength) == all);
    }
    fetches();
    auto s = open();
    for (std::size_t n : {std::size_t{1000}, std::size_t{kPage + 3}}) {
      ASSERT_TRUE(runtime.block_on(s.seek(0)));
      EXPECT_TRUE(read_all(s, n) == all) << "buffer " << n;
      EXPECT_EQ(s.tell(), kLength);
    }
    if (sequential) {
      EXPECT_EQ(fetches(), std::vector<Fetch>{});
    } else {
      EXPECT_FALSE(fetches().empty());
    }
    disconnect();
  }
}

TEST_F(FileInStreamCacheTest, SequentialReadsThroughAnEmptyCacheFetchAndKeepEveryPage) {
  store();
  connect_cached(/*sequential=*/true);
  auto s = open();
  EXPECT_TRUE(read_all(s, 100000) == all);
  // Each page once, however many reads it took.
  EXPECT_EQ(fetches().size(), 13u);
  auto again = open();
  EXPECT_TRUE(read_at(again, 0, kLength) == all);
  EXPECT_EQ(fetches(), std::vector<Fetch>{});
}

// One large sequential read over a file some of whose pages are cached: cached pages are copied
// as they are, a missing or short page is fetched once, and the bytes come out in order.
TEST_F(FileInStreamCacheTest, ALargeSequentialReadMixesCachedAndFetchedPages) {
  store();
  connect_cached(/*sequential=*/true);
  {
    auto s = open();
    ASSERT_TRUE(read_at(s, kPage, kPage) == bytes(kPage, kPage));
    ASSERT_TRUE(read_at(s, 3 * kPage, 2 * kPage) == bytes(3 * kPage, 2 * kPage));
  }
  // Page 4 is replaced by a short one, as an earlier, shorter version of the file would leave it.
  const std::string id = std::to_string(info.file_id());
  ASSERT_TRUE(runtime.block_on(context->page_cache->delete_page(pagecache::PageId(id, 4))));
  ASSERT_TRUE(runtime.block_on(
      context->page_cache->put(pagecache::PageId(id, 4), identity(), Bytes::copy_of(bytes(4 * kPage, 10)))));
  fetches();
  auto s = open();
  ASSERT_TRUE(runtime.block_on(s.seek(5)));
  EXPECT_TRUE(read_all(s, static_cast<std::size_t>(kLength)) == bytes(5, kLength - 5));
  std::vector<Fetch> want = {
      {block_id(0), 0, kPage}, {block_id(0), 2 * kPage, kPage}, {block_id(1), 0, kPage}};
  for (std::int64_t page = 5; page < 13; ++page) {
    const std::int64_t at = page * kPage;
    want.push_back({block_id(at / kBlock), at % kBlock, std::min(kPage, kLength - at)});
  }
  EXPECT_EQ(fetches(), want);
  // Every page is cached now.
  ASSERT_TRUE(runtime.block_on(s.seek(0)));
  EXPECT_TRUE(read_all(s, static_cast<std::size_t>(kLength)) == all);
  EXPECT_EQ(fetches(), std::vector<Fetch>{});
}

TEST_F(FileInStreamCacheTest, WriteBehindServesTheFetchedBytesAtOnce) {
  store();
  connect_cached(/*sequential=*/false, /*async_writes=*/true);
  auto s = open();
  EXPECT_TRUE(read_at(s, kBlock - 10, kPage) == bytes(kBlock - 10, kPage));
  EXPECT_EQ(fetches().size(), 2u);
}

// A cache that answers every lookup with one result too few, each the right length but of the
// wrong bytes, and records what it was handed.
class MiscountingCache : public pagecache::CacheManager {
 public:
  rt::Task<bool> put(pagecache::PageId page, pagecache::FileIdentity, Bytes) override {
    puts.push_back(page.page_index);
    co_return true;
  }
  void put_async(pagecache::PageId page, pagecache::FileIdentity, Bytes) override {
    puts.push_back(page.page_index);
  }
  rt::Task<std::size_t> get_into(pagecache::PageId, pagecache::FileIdentity, std::uint64_t,
                                 std::span<char>) override {
    co_return 0;
  }
  rt::Task<Bytes> get(pagecache::PageId, pagecache::FileIdentity, std::uint64_t, std::uint64_t) override {
    co_return Bytes();
  }
  rt::Task<std::vector<Bytes>> get_pages(std::vector<pagecache::PageRead> requests) override {
    ++lookups;
    std::vector<Bytes> out;
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
      out.push_back(Bytes::from_string(std::string(requests[i].length, 'x')));
    }
    co_return out;
  }
  rt::Task<bool> delete_page(pagecache::PageId) override { co_return false; }
  rt::Task<void> invalidate_file(std::string) override { co_return; }
  rt::Task<void> check_identity(std::string, std::int64_t, std::int64_t) override { co_return; }
  pagecache::CacheState state() const override { return pagecache::CacheState::ReadWrite; }
  std::uint64_t page_size() const override { return kPage; }

  int lookups = 0;
  std::vector<std::uint64_t> puts;
};

TEST_F(FileInStreamCacheTest,
       LookupsThatCannotBeMatchedToTheirPagesAreAllMissesAndFilesWithoutIdSkipTheCache) {
  store();
  connect();
  for (const std::int64_t file_id : {info.file_id(), std::int64_t{0}}) {
    SCOPED_TRACE(file_id);
    auto cache = std::make_shared<MiscountingCache>();
    auto file = runtime.block_on(context->get_status(path));
    ASSERT_TRUE(file) << file.error();
    file->set_file_id(file_id);
    auto s = ZembrixFileInStream::create({
        .status = std::make_shared<const URIStatus>(URIStatus::from_proto(std::move(*file))),
        .snapshot = context->router->snapshot(),
        .pool = context->worker_pool,
        .config = context->config,
        .cache = cache,
    });
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(read_at(*s, kPage - 5, 2 * kPage) == bytes(kPage - 5, 2 * kPage));
    if (file_id > 0) {
      EXPECT_EQ(cache->lookups, 1);
      EXPECT_EQ(cache->puts, (std::vector<std::uint64_t>{0, 1, 2}));
      EXPECT_EQ(fetches().size(), 3u);
    } else {
      // Pages keyed "0" would be shared by every file without an id.
      EXPECT_EQ(cache->lookups, 0);
      EXPECT_TRUE(cache->puts.empty());
      EXPECT_EQ(fetches().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace zembrix_sdk::io
