#pragma once

// `CacheManager`: the operations through which readers use the local page cache, and the records
// that cross it.
//
// The operations never fail towards their callers: every failure inside them is counted (in
// counters named "Client.Cache...") and logged, and shows as `false`, as an empty result or as
// nothing. An empty bytes result means the cache did not serve the read, for whatever reason.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/bytes.h"
#include "pagecache/page_store.h"
#include "rt/runtime.h"

namespace zembrix_sdk::pagecache {

enum class CacheState : std::uint8_t { NotInUse = 0, ReadOnly = 1, ReadWrite = 2 };

// One request of `get_pages`: `length` bytes of the page from `page_offset`, of the file version
// `identity` (the one the reader opened the file under).
struct PageRead {
  PageId page_id;
  std::uint64_t page_offset = 0;
  std::uint64_t length = 0;
  FileIdentity identity;
};

class CacheManager {
 public:
  virtual ~CacheManager() = default;

  // Writes the page and indexes it; true when it is cached afterwards because of this call. An
  // empty page or one longer than the page size is refused without a count. `identity` is the
  // file's identity (length, modification time) that `data` was read under: a put for another
  // identity than the one recorded for the file (the file was overwritten since the caller
  // opened it) is refused, so no page of an older version is ever indexed or left on disk under
  // a newer identity. For a file without a recorded identity, the put records it.
  virtual rt::Task<bool> put(PageId page, FileIdentity identity, io::Bytes data) = 0;
  // Hands the page to a background put and returns at once; the put holds the manager alive
  // until it has finished. When all background-put permits are taken the page is dropped (and
  // counted) instead of queued, so a reader never waits for the disk here.
  virtual void put_async(PageId page, FileIdentity identity, io::Bytes data) = 0;
  // Copies the page's bytes from `page_offset` into `buffer` (valid until the call returns) and
  // returns how many; 0 on a miss, leaving the buffer as it was. Reads only serve a page stored
  // under `identity`, the file version the reader opened: a page of any other version (cached
  // after an overwrite, by this process or by another one sharing the directory) is a miss.
  virtual rt::Task<std::size_t> get_into(PageId page, FileIdentity identity, std::uint64_t page_offset,
                                         std::span<char> buffer) = 0;
  // At most `length` bytes of the page from `page_offset` (fewer when the page ends earlier).
  virtual rt::Task<io::Bytes> get(PageId page, FileIdentity identity, std::uint64_t page_offset,
                                  std::uint64_t length) = 0;
  // One result per request, in request order, as `get` gives it; the reads overlap.
  virtual rt::Task<std::vector<io::Bytes>> get_pages(std::vector<PageRead> requests) = 0;
  // Takes the page out of the cache; true when it was indexed.
  virtual rt::Task<bool> delete_page(PageId page) = 0;
  // Afterwards no page of the file that was cached when the call started is served.
  virtual rt::Task<void> invalidate_file(std::string file_id) = 0;
  // Records the file's identity the first time; when it differs from the recorded one, waits
  // for the file's puts under way, drops every cached page of the file and records the new
  // identity, holding the file's later puts off until then. Openers await it before their first
  // read.
  virtual rt::Task<void> check_identity(std::string file_id, std::int64_t length,
                                        std::int64_t last_modification_time_ms) = 0;
  virtual CacheState state() const = 0;
  virtual std::uint64_t page_size() const = 0;
};

// Sets the gauge "Client.CacheHitRate" to the whole percentage of bytes read from the cache
// among all bytes read through the cache path ("Client.CacheBytesReadCache" against
// "Client.CacheBytesReadExternal"); 0 before anything was read.
void update_cache_hit_rate();

}  // namespace zembrix_sdk::pagecache
