#pragma once

// The page store of one cache directory: the page files and per-file identity files that a later
// client process reads back at start-up.
//
// Layout below a store's root `<cache directory>/<page size>` (names exact, numbers in decimal):
//   <root>/<bucket>/<file_id>/<page_index>      the page's bytes, nothing else
//   <root>/<bucket>/<file_id>/.identity         "<length>,<last_modification_time_ms>"
//   <root>/<bucket>/<file_id>/<name>.tmp-<uuid> a write in progress (or the leftover of one)
// where bucket = XXH3-64 (seed 0) of the file id's bytes, modulo 1000.
//
// Every page and identity file is written to a temporary name in its file directory, forced to
// stable storage and then renamed over the final name, so a reader (or a restore after a crash
// or power loss) sees a whole old file, a whole new one or none, never a partial one.
//
// A page file carries the identity of the file version its bytes belong to in the extended
// attribute "user.zembrix.identity" (the identity file's text), set before the rename, so it is
// part of the very file whose bytes it describes. A read names the identity it wants and gets the
// bytes only from a page file stamped with it: whatever another process sharing the directory
// wrote or replaced meanwhile, bytes of another version are never handed out. A page file without
// a stamp (or on a file system that refuses user attributes) reads as missing.
//
// The cache is private to the user that runs the client: directories are created 0700 and files
// 0600, and no path below the root is resolved through a symbolic link. The root is opened once
// and held for the store's life; everything under it is reached from that descriptor, in one
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) call where the kernel has it and otherwise by
// `*at()` calls one directory at a time with O_NOFOLLOW, so a link planted in the cache is never
// followed nor removed through; operations on such a path fail or miss.
//
// The store keeps no lock: serialising writers of one page is the cache manager's task. A page
// read whose file lookup and bytes are all in memory is served on the calling thread (the
// kernel is asked not to wait: RESOLVE_CACHED, RWF_NOWAIT); the rest of it, and every other file
// operation, runs on the runtime's blocking pool.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "io/bytes.h"
#include "rt/runtime.h"

struct open_how;

namespace zembrix_sdk::pagecache {

// Log target of the page cache.
inline constexpr std::string_view kTarget = "zembrix_sdk::cache::manager";

// The page size used when the configured one is 0.
inline constexpr std::uint64_t kDefaultPageSize = 1ull << 20;
// Number of bucket directories below a root.
inline constexpr std::uint64_t kBuckets = 1000;
inline constexpr std::string_view kIdentityName = ".identity";
inline constexpr std::string_view kTempMarker = ".tmp-";
// The extended attribute of a page file that names the file version of its bytes.
inline constexpr const char* kStampAttribute = "user.zembrix.identity";

// The file id text, shared by every page id of the file and never copied by the cache.
using FileKey = std::shared_ptr<const std::string>;

inline FileKey make_file_key(std::string_view file_id) {
  return std::make_shared<const std::string>(file_id);
}

// One cached page: the file's numeric id in decimal and the page's position in the file.
struct PageId {
  FileKey file_id;
  std::uint64_t page_index = 0;

  PageId() = default;
  PageId(FileKey file, std::uint64_t index) : file_id(std::move(file)), page_index(index) {}
  PageId(std::string_view file, std::uint64_t index) : file_id(make_file_key(file)), page_index(index) {}

  std::string_view file() const { return file_id ? std::string_view(*file_id) : std::string_view(); }

  friend bool operator==(const PageId& a, const PageId& b) {
    return a.page_index == b.page_index && (a.file_id == b.file_id || a.file() == b.file());
  }
};

// A cached file's identity: a different pair for the same file id means it was overwritten.
struct FileIdentity {
  std::int64_t length = 0;
  std::int64_t last_modification_time_ms = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// XXH3-64 with seed 0 and the default secret.
std::uint64_t xxh3_64(std::string_view bytes);

// The page hash: XXH3-64 over the file id's bytes, one byte 0xFF and the page index as 8 bytes
// little-endian. Its low 10 bits choose the page's lock stripe.
std::uint64_t page_hash(const PageId& page);

struct PageIdHash {
  std::size_t operator()(const PageId& page) const noexcept { return page_hash(page); }
};

// The bucket directory of a file: XXH3-64 of the file id's bytes, modulo 1000.
std::uint64_t bucket_of(std::string_view file_id);

// The cache directory of a file among `dirs` directories: 0 for fewer than two, otherwise
// XXH3-64 over the file id's bytes and one byte 0xFF, modulo `dirs`. Stable across restarts.
std::size_t cache_dir_index(std::string_view file_id, std::size_t dirs);

// Whether `file_id` can name a file directory: not empty, not "." or "..", no '/' and no NUL.
// The store refuses every other id, so no id reaches outside its bucket.
bool is_valid_file_id(std::string_view file_id);

// Paths of the layout below `root`.
std::filesystem::path file_dir_path(const std::filesystem::path& root, std::string_view file_id);
std::filesystem::path page_path(const std::filesystem::path& root, const PageId& page);
std::filesystem::path identity_path(const std::filesystem::path& root, std::string_view file_id);

// "<length>,<last_modification_time_ms>".
std::string format_identity(FileIdentity identity);
// Whether the page file at `path` (not followed when a link) is stamped with exactly `stamp`.
bool page_file_stamped(const std::filesystem::path& path, std::string_view stamp);
// The content of an identity file: white space around the text, the numbers and the comma is
// allowed, each number a signed 64-bit decimal with at most one leading '+' or '-'. Anything
// else (no comma, a second comma, an empty or overflowing number, another character) is absent.
std::optional<FileIdentity> parse_identity(std::string_view text);
// A page file's name: an unsigned 64-bit decimal with at most one leading '+'.
std::optional<std::uint64_t> parse_page_index(std::string_view name);

// Creates the store root `<dir>/<page_size>` and the missing directories above it (each 0700;
// existing ones are left as they are) and returns it. Refused when `dir` exists but belongs to
// another user (a symbolic link at `dir` is resolved when it belongs to the user or to root), or
// when the root is anything but a real directory of the effective user with mode 0700. Refused too
// when a file made in the root does not take the page stamp: no page could be stored there. The
// probe file (named as a write in progress) is removed again. Fails with `SdkError::Internal`
// "create cache dir <root>" whose source says why. Runs on the blocking pool.
rt::Task<Result<std::filesystem::path>> create_cache_dir(std::filesystem::path dir, std::uint64_t page_size);

// The call through which `create_cache_dir` stamps its probe file: fsetxattr, unless a test put
// in one that refuses, to stand for a file system without user extended attributes. nullptr
// restores fsetxattr.
using StampCall = int (*)(int fd, const char* name, const void* value, std::size_t size, int flags);
void set_stamp_probe_for_testing(StampCall call);

// The operations on one cache directory. Failures are `SdkError::Internal` whose message is a
// fixed context ("create temp page file", ...) and whose source is the file-system error. A page
// or identity file that does not exist is never an error.
class PageStore {
 public:
  virtual ~PageStore() = default;

  // Writes the page file, stamped with `identity` (the file version `data` was read from), so
  // that it exists complete or not at all; a later write of the same page replaces it whole.
  virtual rt::Task<Result<void>> put_page(PageId page, FileIdentity identity, io::Bytes data) = 0;
  // Reads the page file from `offset` into `buffer` (which must stay valid until the call
  // returns) and returns the number of bytes placed; fewer than the buffer's length only at the
  // end of the file, 0 when the file does not exist or is not stamped with `identity`. Bytes past
  // the count are left as they were unless the call fails.
  virtual rt::Task<Result<std::size_t>> get_page(PageId page, FileIdentity identity, std::uint64_t offset,
                                                 std::span<char> buffer) = 0;
  // `length` bytes of the page from `offset` in one new buffer (fewer at the end of the file,
  // empty when nothing of `identity` is there). Length 0 touches nothing.
  rt::Task<Result<io::Bytes>> read_page(PageId page, FileIdentity identity, std::uint64_t offset,
                                        std::uint64_t length);
  virtual rt::Task<Result<void>> delete_page(PageId page) = 0;
  virtual const std::filesystem::path& root() const = 0;
  virtual rt::Task<Result<void>> put_identity(std::string file_id, std::int64_t length,
                                              std::int64_t last_modification_time_ms) = 0;
  // Absent on any failure, a missing file or content that does not parse.
  virtual rt::Task<std::optional<FileIdentity>> get_identity(std::string file_id) = 0;
  virtual rt::Task<Result<void>> delete_identity(std::string file_id) = 0;
  // Removes the identity file and then the file directory, when nothing else is left in it; a
  // directory that still holds an entry (a page, a write in progress) stays. A missing directory
  // is success. The bucket directory stays.
  virtual rt::Task<Result<void>> delete_file_dir(std::string file_id) = 0;
  // The page indexes of the file that have a page file on disk, indexed or not (temporary files
  // and other names excluded). Empty when the file directory does not exist.
  virtual rt::Task<Result<std::vector<std::uint64_t>>> list_pages(std::string file_id) = 0;
};

// The system calls through which a `LocalPageStore` opens and reads page files: the kernel's by
// default. Tests put in their own to make the kernel's refusals (ENOSYS, EAGAIN, short reads)
// happen on demand. Each returns what the system call returns and sets errno the same way.
struct PageFileCalls {
  std::function<int(int dirfd, const char* path, const open_how* how)> openat2;
  std::function<ssize_t(int fd, char* buffer, std::size_t count, off_t offset, int flags)> preadv2;

  static PageFileCalls kernel();
};

// The store of one cache directory, over its root. The root is opened when the store is made (or
// at the first operation that finds it, when it did not exist yet) and held until the store goes:
// a root renamed or replaced meanwhile is not followed, and one removed is made again by the next
// write. Every open of the root, the first and each one after a removal, takes only a directory
// of the effective user with mode 0700 at the root's own name (not a link), checked on the opened
// descriptor; anything else fails the operation, so a root that another user made again in a
// shared parent is never written to nor read from.
class LocalPageStore final : public PageStore {
 public:
  explicit LocalPageStore(std::filesystem::path root, PageFileCalls calls = PageFileCalls::kernel());
  ~LocalPageStore() override;

  rt::Task<Result<void>> put_page(PageId page, FileIdentity identity, io::Bytes data) override;
  rt::Task<Result<std::size_t>> get_page(PageId page, FileIdentity identity, std::uint64_t offset,
                                         std::span<char> buffer) override;
  rt::Task<Result<void>> delete_page(PageId page) override;
  const std::filesystem::path& root() const override { return root_; }
  rt::Task<Result<void>> put_identity(std::string file_id, std::int64_t length,
                                      std::int64_t last_modification_time_ms) override;
  rt::Task<std::optional<FileIdentity>> get_identity(std::string file_id) override;
  rt::Task<Result<void>> delete_identity(std::string file_id) override;
  rt::Task<Result<void>> delete_file_dir(std::string file_id) override;
  rt::Task<Result<std::vector<std::uint64_t>>> list_pages(std::string file_id) override;

 private:
  // The descriptors and the kernel's abilities, as learnt from its answers.
  class Files;

  std::filesystem::path root_;
  std::unique_ptr<Files> files_;
};

}  // namespace zembrix_sdk::pagecache
