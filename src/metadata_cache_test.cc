/*
 * Tests the path-keyed metadata cache, which keeps one entry per normalised key holding a status
 * record, a listing or both. It covers key normalisation and parent lookup, hit, miss and
 * negative-hit counting, expiry on an injectable clock, and least-recently-used eviction. It also
 * covers single-path and subtree invalidation with its debug log, the create, delete and rename
 * invalidation helpers, and the fetch guard that refuses an answer whose path was invalidated
 * after the fetch began. Counters and the size gauge live in the process-wide registry, so each
 * test snapshots a Counters before the step it checks and compares deltas.
 */
#include "metadata_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "metrics_registry.h"

namespace zembrix_sdk {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
  // The time point sits behind a shared pointer, so the closure handed to the cache and later
  // advance calls read and write the same value. Starting one hour past the clock's zero leaves
  // room to move it backwards.
  std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(TimePoint{} + 1h);
  MetadataCache::Clock fn() const {
    // Captures the shared pointer by value, so the cache can keep calling the clock after this
    // ManualClock object is gone.
    return [now = now] { return *now; };
  }
  // Negative durations are allowed; ClockGoingBackwardsCountsAsAgeZero moves the clock back by 5
  // s.
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

// Both read the process-wide registry, whose values carry over from earlier tests.
std::int64_t counter(std::string_view name) { return MetricsRegistry::counter(name).get(); }
std::int64_t gauge(std::string_view name) { return MetricsRegistry::gauge(name).get(); }

// Counter deltas across one test step.
struct Counters {
  // Each field is read when a Counters is constructed, so a default-constructed object is a
  // snapshot of that moment.
  std::int64_t hits = counter("Client.MetadataCacheHits");
  std::int64_t misses = counter("Client.MetadataCacheMisses");
  std::int64_t negative = counter("Client.MetadataCacheNegativeHits");
  std::int64_t expirations = counter("Client.MetadataCacheExpirations");
  std::int64_t invalidations = counter("Client.MetadataCacheInvalidations");

  // Takes a fresh snapshot and subtracts field by field; for example, hits of 4 at the snapshot
  // and 6 now give a delta of 2.
  Counters delta() const {
    Counters now;
    return {now.hits - hits, now.misses - misses, now.negative - negative, now.expirations - expirations,
            now.invalidations - invalidations};
  }
};

// A null completed leaves the flag unset, which lets a test tell an unset flag apart from false.
SharedFileInfo file(std::string path, std::optional<bool> completed = true) {
  auto info = std::make_shared<FileInfo>();
  info->set_path(std::move(path));
  if (completed) info->set_completed(*completed);
  return info;
}

TEST(NormalizePath, Table) {
  struct Case {
    std::string in, key;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"///", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"//a", "//a"},
      {"/a/./b", "/a/./b"},
      // Blanks are part of the path: "/a " and "/a" are different files.
      {" /a ", "/ /a "},
      {"/a ", "/a "},
      {"   ", "/   "},
  };
  // Expected keys always start with a slash and lose their trailing slashes. An all-slash input
  // becomes "/", but "//a" keeps both leading slashes, and dot segments are kept as given.
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.key) << "input '" << c.in << "'";
}

TEST(ParentPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> parent;
  } cases[] = {
      {"/", std::nullopt}, {"", std::nullopt}, {"///", std::nullopt}, {"/a", "/"},      {"a", "/"},
      {"a/", "/"},         {"/a/b/", "/a"},    {"//a", "/"},          {"/a//b", "/a/"}, {"/a b/c", "/a b"},
  };
  // The root has no parent in any spelling. Otherwise the input is normalised and cut at its last
  // slash, so "/a//b" gives "/a/" with the inner double slash kept, and "//a" gives "/".
  for (const auto& c : cases) EXPECT_EQ(parent_path(c.in), c.parent) << "input '" << c.in << "'";
}

TEST(MetadataCache, StatusLookupUsesNormalisedKeysAndCountsHitsAndMisses) {
  ManualClock clock;
  MetadataCache cache(16, 600s, clock.fn());
  Counters before;
  auto rec = file("/a/b");
  // The record is stored under the normalised key "/a/b", which the lookup below spells
  // differently.
  cache.insert("a/b/", rec);
  EXPECT_EQ(gauge("Client.MetadataCacheSize"), 1);

  auto found = cache.get("/a/b");
  EXPECT_EQ(found.status(), rec) << "the shared record itself, not a copy";
  EXPECT_TRUE(cache.get("/a/c").is_miss());
  EXPECT_TRUE(cache.get("/a/b ").is_miss()) << "a trailing blank names another path";

  // One hit for "/a/b" and two misses, "/a/c" and "/a/b " with its trailing blank.
  auto d = before.delta();
  EXPECT_EQ(d.hits, 1);
  EXPECT_EQ(d.misses, 2);
  EXPECT_EQ(d.negative, 0);
}

TEST(MetadataCache, IncompleteStatusIsReturnedButCountedAsMiss) {
  MetadataCache cache(16, 600s);
  cache.insert("/open", file("/open", false));
  // Both records are handed back by get, yet each lookup adds to misses, not hits: a record with
  // completed false or unset does not count as a hit.
  cache.insert("/unset", file("/unset", std::nullopt));
  Counters before;
  EXPECT_NE(cache.get("/open").status(), nullptr);
  EXPECT_NE(cache.get("/unset").status(), nullptr);
  auto d = before.delta();
  EXPECT_EQ(d.hits, 0);
  EXPECT_EQ(d.misses, 2);
}

TEST(MetadataCache, AbsentMarkIsANegativeHit) {
  MetadataCache cache(16, 600s);
  // A null record marks the path as known to be absent.
  cache.insert("/gone", nullptr);
  Counters before;
  // The key is normalised first, and an absent mark counts both as a hit and as a negative hit.
  EXPECT_TRUE(cache.get("gone/").is_absent());
  auto d = before.delta();
  EXPECT_EQ(d.hits, 1);
  EXPECT_EQ(d.negative, 1);
  EXPECT_EQ(d.misses, 0);
}

TEST(MetadataCache, EntryExactlyTtlOldIsExpiredAndRemoved) {
  ManualClock clock;
  MetadataCache cache(16, 10s, clock.fn());
  cache.insert("/f", file("/f"));
  // At 10 s minus 1 ns the entry is fresh; one more nanosecond makes its age exactly the 10 s ttl,
  // which already counts as expired.
  clock.advance(10s - 1ns);
  EXPECT_NE(cache.get("/f").status(), nullptr) << "one nanosecond before expiry";
  clock.advance(1ns);
  Counters before;
  // The expired lookup removes the entry, counts one expiration and one miss, and the size gauge
  // drops to zero.
  EXPECT_TRUE(cache.get("/f").is_miss());
  auto d = before.delta();
  EXPECT_EQ(d.expirations, 1);
  EXPECT_EQ(d.misses, 1);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(gauge("Client.MetadataCacheSize"), 0);
}

TEST(MetadataCache, ClockGoingBackwardsCountsAsAgeZero) {
  ManualClock clock;
  MetadataCache cache(16, 10s, clock.fn());
  cache.insert("/f", file("/f"));
  // Now reads 5 s before the insert time; the negative age is treated as zero, so the entry is
  // still fresh.
  clock.advance(-5s);
  EXPECT_NE(cache.get("/f").status(), nullptr);
}

TEST(MetadataCache, ListingAndStatusShareAnEntryAndRenewEachOther) {
  ManualClock clock;
  MetadataCache cache(16, 10s, clock.fn());
  // The listing and a later status for "/d" share one entry.
  auto listing = std::make_shared<const std::vector<FileInfo>>(std::vector<FileInfo>{*file("/d/x")});
  cache.insert_listing("/d", listing);

  Counters before;
  // The status lookup counts one miss and the listing lookup one hit.
  EXPECT_TRUE(cache.get("/d").is_miss()) << "a listing alone is no status";
  EXPECT_EQ(cache.get_listing("/d"), listing);
  auto d = before.delta();
  EXPECT_EQ(d.misses, 1);
  EXPECT_EQ(d.hits, 1);

  clock.advance(8s);
  auto rec = file("/d");
  cache.insert("/d", rec);  // renews the listing's age too
  // Now t = 16 s: the listing is 16 s old but its entry was renewed at 8 s, so with a 10 s ttl
  // both the status and the listing are still served.
  clock.advance(8s);
  EXPECT_EQ(cache.get("/d").status(), rec);
  EXPECT_EQ(cache.get_listing("/d"), listing);

  EXPECT_EQ(cache.get_listing("/nothing"), nullptr);
  cache.insert("/file", file("/file"));
  Counters before2;
  EXPECT_EQ(cache.get_listing("/file"), nullptr) << "an entry without listing";
  // A listing lookup on an entry that holds only a status returns null and counts as a miss.
  EXPECT_EQ(before2.delta().misses, 1);
}

TEST(MetadataCache, LeastRecentlyUsedEntryIsEvicted) {
  MetadataCache cache(2, 600s);
  cache.insert("/a", file("/a"));
  cache.insert("/b", file("/b"));
  // A successful get renews recency just as an insert does.
  EXPECT_NE(cache.get("/a").status(), nullptr);  // /b is now least recently used
  cache.insert("/c", file("/c"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.get("/a").status(), nullptr);
  EXPECT_TRUE(cache.get("/b").is_miss());
  EXPECT_NE(cache.get("/c").status(), nullptr);

  // A capacity of zero is raised to one, so the second insert evicts the first.
  MetadataCache one(0, 600s);  // raised to one entry
  one.insert("/a", file("/a"));
  one.insert("/b", file("/b"));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.get("/a").is_miss());
}

TEST(MetadataCache, InvalidateRemovesOnlyCachedKeysAndLogsThem) {
  logging::ScopedCapture capture("zembrix_sdk::metadata_cache=debug");
  MetadataCache cache(16, 600s);
  cache.insert("/a/b", file("/a/b"));
  Counters before;
  // Invalidating a key that is not cached changes no counter and logs nothing.
  cache.invalidate("/nothing");
  EXPECT_EQ(before.delta().invalidations, 0);
  EXPECT_FALSE(capture.contains("MetadataCache: invalidated entry"));

  // The argument is normalised, so "a/b/" removes "/a/b", and the logged path field carries the
  // normalised key.
  cache.invalidate("a/b/");
  EXPECT_EQ(before.delta().invalidations, 1);
  EXPECT_TRUE(cache.get("/a/b").is_miss());
  auto events = capture.find("MetadataCache: invalidated entry");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), "/a/b");
  EXPECT_EQ(events[0].target, "zembrix_sdk::metadata_cache");
  EXPECT_EQ(gauge("Client.MetadataCacheSize"), 0);
}

TEST(MetadataCache, InvalidateTreeRemovesDescendantsButNotSiblingsWithSharedPrefix) {
  MetadataCache cache(16, 600s);
  for (const char* p : {"/d", "/d/x", "/d/x/y", "/dx", "/e"}) cache.insert(p, file(p));
  // The argument is normalised to "/d"; the key itself and keys below "/d/" go, matched on whole
  // segments.
  cache.invalidate_tree("/d/");
  EXPECT_TRUE(cache.get("/d").is_miss());
  EXPECT_TRUE(cache.get("/d/x").is_miss());
  EXPECT_TRUE(cache.get("/d/x/y").is_miss());
  // "/dx" shares the characters of "/d" but is not below it, so it stays.
  EXPECT_FALSE(cache.get("/dx").is_miss());
  EXPECT_FALSE(cache.get("/e").is_miss());

  // The root's tree covers every key.
  cache.invalidate_tree("/");
  EXPECT_EQ(cache.size(), 0u);
}

// Returns the path field of each invalidation event in logged order, which the ordering tests
// compare.
std::vector<std::string> invalidated_paths(const logging::ScopedCapture& capture) {
  std::vector<std::string> paths;
  for (const auto& e : capture.find("MetadataCache: invalidated entry")) paths.push_back(*e.field("path"));
  return paths;
}

TEST(MetadataCacheInvalidation, ParentComesBeforeThePath) {
  logging::ScopedCapture capture("zembrix_sdk::metadata_cache=debug");
  MetadataCache cache(16, 600s);
  for (const char* p : {"/", "/a", "/a/b"}) cache.insert(p, file(p));
  // The parent "/a" is dropped first, then "/a/b" itself.
  invalidate_with_parent(&cache, "/a/b");
  invalidate_with_parent(&cache, "/");  // the root has no parent
  EXPECT_EQ(invalidated_paths(capture), (std::vector<std::string>{"/a", "/a/b", "/"}));
  invalidate_with_parent(nullptr, "/a");  // no cache: nothing to do
}

TEST(MetadataCacheInvalidation, RenameDropsBothTreesAndBothParentsInOrder) {
  logging::ScopedCapture capture("zembrix_sdk::metadata_cache=debug");
  MetadataCache cache(16, 600s);
  for (const char* p : {"/a", "/a/x", "/a/x/in", "/b", "/b/y", "/b/y/old", "/a/xy"}) cache.insert(p, file(p));
  // Expected order: the source's parent, the source tree, the destination's parent, then the
  // destination tree.
  invalidate_after_rename(&cache, "/a/x", "/b/y");
  auto paths = invalidated_paths(capture);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/x", "/a/x/in", "/b", "/b/y", "/b/y/old"}));
  EXPECT_FALSE(cache.get("/a/xy").is_miss()) << "a sibling sharing the prefix stays";
}

TEST(MetadataCacheInvalidation, DeleteDropsTheTreeOnlyWhenRecursive) {
  MetadataCache cache(16, 600s);
  for (const char* p : {"/", "/d", "/d/f"}) cache.insert(p, file(p));
  // A non-recursive delete drops the parent and the path but leaves its descendants.
  invalidate_after_delete(&cache, "/d", false);
  EXPECT_TRUE(cache.get("/").is_miss());
  EXPECT_TRUE(cache.get("/d").is_miss());
  EXPECT_FALSE(cache.get("/d/f").is_miss());
  cache.insert("/d", file("/d"));
  // "/d" is put back first so the recursive delete has a tree root to remove along with "/d/f".
  invalidate_after_delete(&cache, "/d", true);
  EXPECT_TRUE(cache.get("/d/f").is_miss());
}

TEST(MetadataCacheInvalidation, RecursiveCreationDropsEveryAncestorNearestFirst) {
  struct Case {
    const char* name;
    bool recursive;
    std::vector<std::string> dropped;
  } cases[] = {
      {"recursive", true, {"/x/y", "/x", "/", "/x/y/z"}},
      {"not recursive", false, {"/x/y", "/x/y/z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedCapture capture("zembrix_sdk::metadata_cache=debug");
    MetadataCache cache(16, 600s);
    // Every path starts as an absent mark, so a survivor still reads is_absent afterwards.
    for (const char* p : {"/", "/x", "/x/y", "/x/y/z", "/xy", "/x/y/z/below"}) cache.insert(p, nullptr);
    // A listing on the ancestor "/x" shows that dropping an ancestor removes its listing as well.
    cache.insert_listing("/x", std::make_shared<const std::vector<FileInfo>>());
    // Recursive creation drops every ancestor, nearest first, and then the path; otherwise only
    // the parent and the path go, and never anything below the path.
    invalidate_after_create(&cache, "/x/y/z", c.recursive);
    EXPECT_EQ(invalidated_paths(capture), c.dropped);
    EXPECT_EQ(cache.get_listing("/x") == nullptr, c.recursive) << "an ancestor's listing goes with it";
    EXPECT_TRUE(cache.get("/xy").is_absent()) << "not an ancestor";
    EXPECT_TRUE(cache.get("/x/y/z/below").is_absent()) << "below the created path nothing changed";
  }
  invalidate_after_create(nullptr, "/a/b", true);  // no cache: nothing to do
}

// A request's answer is stored only when nothing invalidated its path after the request began:
// otherwise an answer the Master gave before a change would come back after it for a whole
// expiration time.
TEST(MetadataCacheFetch, AnAnswerOvertakenByAnInvalidationIsNotStored) {
  struct Case {
    const char* name;
    std::function<void(MetadataCache&)> change;  // runs while the request is on its way
    bool stored;
  } cases[] = {
      {"nothing changed", [](MetadataCache&) {}, true},
      {"the path", [](MetadataCache& c) { c.invalidate("/d/f/"); }, false},
      {"an ancestor's tree", [](MetadataCache& c) { c.invalidate_tree("/d"); }, false},
      {"the root's tree", [](MetadataCache& c) { c.invalidate_tree("/"); }, false},
      {"a deleted path", [](MetadataCache& c) { invalidate_after_delete(&c, "/d/f", false); }, false},
      {"a renamed path", [](MetadataCache& c) { invalidate_after_rename(&c, "/d/f", "/e"); }, false},
      {"a sibling", [](MetadataCache& c) { c.invalidate("/d/g"); }, true},
      {"a path sharing the prefix", [](MetadataCache& c) { c.invalidate_tree("/d/f2"); }, true},
      {"the parent only", [](MetadataCache& c) { c.invalidate("/d"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataCache cache(16, 600s);
    {
      // Two fetches of the same key are open at once, and the change made between begin and insert
      // decides both of them alike.
      auto status = cache.begin_fetch("/d/f");
      auto listing = cache.begin_fetch("d/f");  // the same key
      c.change(cache);
      // insert reports whether the answer was stored. Refusal needs the invalidation to reach the
      // fetched key itself, directly or through an ancestor's tree. A sibling, a prefix-sharing
      // path or a non-tree invalidation of the parent is not enough.
      EXPECT_EQ(status.insert(file("/d/f")), c.stored);
      EXPECT_EQ(listing.insert_listing(std::make_shared<const std::vector<FileInfo>>()), c.stored);
    }
    // After both fetches have ended, the cache holds their answers only in the stored cases.
    EXPECT_EQ(cache.get("/d/f").is_miss(), !c.stored);
    EXPECT_EQ(cache.get_listing("/d/f") == nullptr, !c.stored);
  }
}

TEST(MetadataCacheFetch, OnlyRequestsBegunBeforeTheInvalidationAreRefused) {
  MetadataCache cache(16, 600s);
  auto before = cache.begin_fetch("/p");
  cache.invalidate("/p");
  auto after = cache.begin_fetch("/p");
  // The refused insert stores nothing, not even an absent mark.
  EXPECT_FALSE(before.insert(nullptr));
  EXPECT_TRUE(cache.get("/p").is_miss());
  EXPECT_TRUE(after.insert(file("/p")));
  EXPECT_NE(cache.get("/p").status(), nullptr);

  // Once every request of a path has ended, nothing of it is remembered: a later request
  // starts afresh, and a moved-from fetch releases nothing twice.
  {
    auto first = cache.begin_fetch("/q");
    auto moved = std::move(first);
    // The invalidation lands while the moved-to fetch is open; leaving the scope ends it, and the
    // moved-from object ends nothing.
    cache.invalidate("/q");
  }
  auto fresh = cache.begin_fetch("/q");
  // No fetch of "/q" was open when this one began, so the earlier invalidation no longer applies.
  EXPECT_TRUE(fresh.insert(nullptr));
  EXPECT_TRUE(cache.get("/q").is_absent());
}

}  // namespace
}  // namespace zembrix_sdk
