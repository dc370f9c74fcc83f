#include "pagecache/page_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "uuid.h"

namespace zembrix_sdk::pagecache {

// ---------------------------------------------------------------------------------------------
// Hashes and names

std::uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

namespace {

// XXH3-64 of `file_id` followed by `tail`, without allocating for ids of usual length.
std::uint64_t xxh3_with_tail(std::string_view file_id, std::span<const char> tail) {
  std::array<char, 128> small;
  if (file_id.size() + tail.size() <= small.size()) {
    std::memcpy(small.data(), file_id.data(), file_id.size());
    std::memcpy(small.data() + file_id.size(), tail.data(), tail.size());
    return XXH3_64bits(small.data(), file_id.size() + tail.size());
  }
  std::string joined(file_id);
  joined.append(tail.data(), tail.size());
  return XXH3_64bits(joined.data(), joined.size());
}

}  // namespace

std::uint64_t page_hash(const PageId& page) {
  std::array<char, 9> tail;
  tail[0] = static_cast<char>(0xFF);
  for (int i = 0; i < 8; ++i) tail[1 + i] = static_cast<char>((page.page_index >> (8 * i)) & 0xFF);
  return xxh3_with_tail(page.file(), tail);
}

std::uint64_t bucket_of(std::string_view file_id) { return xxh3_64(file_id) % kBuckets; }

std::size_t cache_dir_index(std::string_view file_id, std::size_t dirs) {
  if (dirs < 2) return 0;
  const char tail[1] = {static_cast<char>(0xFF)};
  return static_cast<std::size_t>(xxh3_with_tail(file_id, tail) % dirs);
}

bool is_valid_file_id(std::string_view file_id) {
  return !file_id.empty() && file_id != "." && file_id != ".." &&
         file_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::filesystem::path file_dir_path(const std::filesystem::path& root, std::string_view file_id) {
  return root / std::to_string(bucket_of(file_id)) / std::string(file_id);
}

std::filesystem::path page_path(const std::filesystem::path& root, const PageId& page) {
  return file_dir_path(root, page.file()) / std::to_string(page.page_index);
}

std::filesystem::path identity_path(const std::filesystem::path& root, std::string_view file_id) {
  return file_dir_path(root, file_id) / std::string(kIdentityName);
}

namespace {

// An identity's text ("<length>,<mtime>", as the identity file and a page's stamp hold it), without
// allocating: every cache hit makes one.
class IdentityText {
 public:
  explicit IdentityText(FileIdentity identity)
      : size_(fmt::format_to_n(text_.data(), text_.size(), "{},{}", identity.length,
                               identity.last_modification_time_ms)
                  .size) {}
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, 48> text_;  // two signed 64-bit decimals and a comma take at most 41
  std::size_t size_;
};

}  // namespace

std::string format_identity(FileIdentity identity) { return std::string(IdentityText(identity).view()); }

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A decimal that fills `text` exactly, with at most one leading sign ('-' only when signed).
template <typename Int>
std::optional<Int> parse_decimal(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FileIdentity> parse_identity(std::string_view text) {
  text = trim(text);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto length = parse_decimal<std::int64_t>(trim(text.substr(0, comma)));
  auto mtime = parse_decimal<std::int64_t>(trim(text.substr(comma + 1)));
  if (!length || !mtime) return std::nullopt;
  return FileIdentity{*length, *mtime};
}

std::optional<std::uint64_t> parse_page_index(std::string_view name) {
  return parse_decimal<std::uint64_t>(name);
}

// ---------------------------------------------------------------------------------------------
// File-system helpers (blocking)

namespace {

std::string os_message(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

SdkError fs_error(std::string context, int err) {
  return SdkError::internal(std::move(context), os_message(err));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the error of the close (0 when none).
  int close() {
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

using FdResult = std::expected<Fd, int>;

FdResult open_at(int dirfd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// A directory entry of `dirfd` that must be a real directory (never a link to one); created 0700
// when missing and `create` is set.
FdResult open_dir_at(int dirfd, const char* name, bool create) {
  for (int attempt = 0;; ++attempt) {
    auto fd = open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd || fd.error() != ENOENT || !create || attempt == 3) return fd;
    if (::mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
}

// How to open a relative path in one call that never leaves the directory it starts from nor
// follows a link (nor a magic link of /proc) on the way.
open_how beneath(int flags, std::uint64_t extra_resolve = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | extra_resolve;
  return how;
}

// O_NONBLOCK: a planted FIFO must not hang the read; it changes nothing for a regular file.
constexpr int kPageOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

// A page read under way: the page file once it is open, and the bytes placed so far.
struct PageRead {
  Fd fd;
  std::size_t done = 0;
};

struct WriteContexts {
  const char* create;
  const char* write;
  const char* flush;
  const char* rename;
};
constexpr WriteContexts kPageWrite{"create temp page file", "write temp page file", "flush temp page file",
                                   "rename temp page file"};
constexpr WriteContexts kIdentityWrite{"write temp identity file", "write temp identity file",
                                       "write temp identity file", "rename temp identity file"};

// Whether the attribute `get(buffer, size)` reads is exactly `stamp`. An attribute that is
// missing, longer than any stamp or unreadable is not.
template <typename Get>
bool stamp_is(Get get, std::string_view stamp) {
  std::array<char, 64> value;
  const ssize_t n = get(value.data(), value.size());
  return n >= 0 && std::string_view(value.data(), static_cast<std::size_t>(n)) == stamp;
}

// Whether the open page file `fd` is stamped with exactly `stamp`.
bool stamped(int fd, std::string_view stamp) {
  return stamp_is(
      [fd](char* buffer, std::size_t size) { return ::fgetxattr(fd, kStampAttribute, buffer, size); }, stamp);
}

// Writes `data` to a fresh temporary name in `dirfd`, stamps it with `stamp` when one is given,
// forces it to stable storage and renames it over `final_name`. On failure the temporary file is
// removed (best effort).
Result<void> write_atomically(int dirfd, const std::string& final_name, std::string_view data,
                              const WriteContexts& ctx, std::string_view stamp = {}) {
  const std::string temp = final_name + std::string(kTempMarker) + Uuid::random_v4().to_string();
  auto fd = open_at(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fs_error(ctx.create, fd.error()));
  auto failed = [&](const char* context, int err) -> Result<void> {
    fd->reset();
    (void)::unlinkat(dirfd, temp.c_str(), 0);
    return std::unexpected(fs_error(context, err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd->get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(ctx.write, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (!stamp.empty() && ::fsetxattr(fd->get(), kStampAttribute, stamp.data(), stamp.size(), 0) != 0)
    return failed("stamp temp page file", errno);
  if (::fdatasync(fd->get()) != 0) return failed(ctx.flush, errno);
  if (const int err = fd->close(); err != 0) return failed(ctx.flush, err);
  if (::renameat(dirfd, temp.c_str(), dirfd, final_name.c_str()) != 0) return failed(ctx.rename, errno);
  return {};
}

// Why an opened store root may not be used.
struct RootRefusal {
  int err;
  std::string why;
};

// Opens the store root itself, never through a link at its own name, and keeps the descriptor
// only when it is a directory of the effective user with mode 0700: what is checked is what was
// opened, so nothing can be swapped in between. With `create`, a missing root is made 0700.
// Another user who recreates a removed root in a shared parent (such as /tmp) is thus never
// adopted, nor is a link planted in its place.
std::expected<Fd, RootRefusal> open_private_root(const std::filesystem::path& root, bool create) {
  for (int attempt = 0;; ++attempt) {
    auto fd = open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd && fd.error() == ENOENT && create && attempt < 3) {
      if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(RootRefusal{errno, os_message(errno)});
      continue;
    }
    if (!fd) {
      // O_NOFOLLOW with O_DIRECTORY answers a link with ELOOP or ENOTDIR; which one it was is
      // looked up only to say so (nothing was opened).
      struct stat st;
      if ((fd.error() == ELOOP || fd.error() == ENOTDIR) && ::lstat(root.c_str(), &st) == 0 &&
          S_ISLNK(st.st_mode))
        return std::unexpected(RootRefusal{ELOOP, "the cache root is a symbolic link"});
      return std::unexpected(RootRefusal{fd.error(), os_message(fd.error())});
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(RootRefusal{errno, os_message(errno)});
    if (st.st_uid != ::geteuid())
      return std::unexpected(RootRefusal{EPERM, "the cache root belongs to another user"});
    if ((st.st_mode & 07777) != 0700)
      return std::unexpected(
          RootRefusal{EPERM, fmt::format("the cache root has mode {:04o}, not 0700", st.st_mode & 07777)});
    return std::move(*fd);
  }
}

std::atomic<StampCall> stamp_probe_call{nullptr};

// Makes a file in `root_fd` and stamps it as a page file is stamped: 0 when the stamp is taken,
// otherwise the errno of the failure. The file is removed again.
int probe_stamp(int root_fd) {
  const std::string name = "stamp-probe" + std::string(kTempMarker) + Uuid::random_v4().to_string();
  auto fd = open_at(root_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  const StampCall test_call = stamp_probe_call.load(std::memory_order_acquire);
  const std::string_view stamp = "0,0";
  const int set = test_call ? test_call(fd->get(), kStampAttribute, stamp.data(), stamp.size(), 0)
                            : ::fsetxattr(fd->get(), kStampAttribute, stamp.data(), stamp.size(), 0);
  const int err = set == 0 ? 0 : errno;
  fd->reset();
  (void)::unlinkat(root_fd, name.c_str(), 0);
  return err;
}

Result<std::filesystem::path> create_root(const std::filesystem::path& dir, std::uint64_t page_size) {
  const std::filesystem::path root = dir / std::to_string(page_size);
  auto fail = [&](std::string why) -> Result<std::filesystem::path> {
    return std::unexpected(
        SdkError::internal(fmt::format("create cache dir {}", root.string()), std::move(why)));
  };
  if (dir.empty()) return fail("empty cache directory");
  // Missing directories down to the configured one are created private; existing ones (such as
  // /tmp) are left as they are.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_message(errno));
  }
  const uid_t self = ::geteuid();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_message(errno));
  if (S_ISLNK(st.st_mode) && st.st_uid != self && st.st_uid != 0)
    return fail("the cache directory is a symbolic link of another user");
  if (::stat(dir.c_str(), &st) != 0) return fail(os_message(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_message(ENOTDIR));
  if (st.st_uid != self) return fail("the cache directory belongs to another user");
  auto opened = open_private_root(root, true);
  if (!opened) return fail(std::move(opened.error().why));
  // Every page file carries its stamp: where the file system refuses it, every write would fail.
  static_assert(ENOTSUP == EOPNOTSUPP);
  if (const int err = probe_stamp(opened->get()); err != 0)
    return fail(err == ENOTSUP
                    ? "the file system of the cache directory does not keep user extended attributes"
                    : os_message(err));
  return root;
}

}  // namespace

bool page_file_stamped(const std::filesystem::path& path, std::string_view stamp) {
  return stamp_is(
      [&path](char* buffer, std::size_t size) {
        return ::lgetxattr(path.c_str(), kStampAttribute, buffer, size);
      },
      stamp);
}

void set_stamp_probe_for_testing(StampCall call) { stamp_probe_call.store(call, std::memory_order_release); }

rt::Task<Result<std::filesystem::path>> create_cache_dir(std::filesystem::path dir, std::uint64_t page_size) {
  auto job = [dir = std::move(dir), page_size] { return create_root(dir, page_size); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// ---------------------------------------------------------------------------------------------
// PageStore

rt::Task<Result<io::Bytes>> PageStore::read_page(PageId page, FileIdentity identity, std::uint64_t offset,
                                                 std::uint64_t length) {
  if (length == 0) co_return io::Bytes();
  auto buffer = std::make_shared_for_overwrite<char[]>(length);
  auto n = co_await get_page(std::move(page), identity, offset, std::span<char>(buffer.get(), length));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return io::Bytes();
  const char* data = buffer.get();
  co_return io::Bytes(std::shared_ptr<const void>(std::move(buffer), data), data, *n);
}

// ---------------------------------------------------------------------------------------------
// LocalPageStore

PageFileCalls PageFileCalls::kernel() {
  return PageFileCalls{
      .openat2 = [](int dirfd, const char* path, const open_how* how) -> int {
        return static_cast<int>(::syscall(SYS_openat2, dirfd, path, how, sizeof(open_how)));
      },
      .preadv2 = [](int fd, char* buffer, std::size_t count, off_t offset, int flags) -> ssize_t {
        iovec one{buffer, count};
        return ::preadv2(fd, &one, 1, offset, flags);
      },
  };
}

// Everything the store does below its root. The kernel's abilities start as assumed and are
// switched off for the store's life at the first answer that says the kernel lacks them.
class LocalPageStore::Files {
 public:
  Files(std::filesystem::path root_path, PageFileCalls calls)
      : root_path_(std::move(root_path)), calls_(std::move(calls)) {
    // A root that is not there yet is opened by the first write that creates it.
    (void)root(false);
  }
  ~Files() {
    if (const int fd = root_fd_.load(std::memory_order_acquire); fd >= 0) ::close(fd);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // The held root directory (a borrowed descriptor); opened, and with `create` made 0700, when it
  // was not open yet. Blocking.
  std::expected<int, int> root(bool create) {
    if (const int fd = root_fd_.load(std::memory_order_acquire); fd >= 0) return fd;
    auto opened = open_root(create);
    if (!opened) return std::unexpected(opened.error());
    int held = -1;
    if (root_fd_.compare_exchange_strong(held, opened->get(), std::memory_order_acq_rel))
      return opened->release();
    // Another thread opened it first; ours closes.
    return held;
  }

  // The file directory of `file_id`, readable (it may be listed), never reached through a link.
  FdResult open_file_dir(std::string_view file_id, bool create) {
    if (!is_valid_file_id(file_id)) return std::unexpected(EINVAL);
    auto root_fd = root(create);
    if (!root_fd) return std::unexpected(root_fd.error());
    auto dir = open_file_dir_below(*root_fd, file_id, create);
    // A root removed from under the store (by a cleaner of /tmp, say) is made again by the next
    // write, as one missing at the start is.
    if (!dir && dir.error() == ENOENT && create && removed(*root_fd)) {
      root_fd = replace_root(*root_fd);
      if (!root_fd) return std::unexpected(root_fd.error());
      dir = open_file_dir_below(*root_fd, file_id, create);
    }
    return dir;
  }

  // The page's file, opened read-only. `cached_only`: fails with EAGAIN rather than wait for the
  // disk to look a name up (and is refused when the kernel cannot promise that).
  FdResult open_page(int root_fd, const PageId& page, bool cached_only) {
    if (!is_valid_file_id(page.file())) return std::unexpected(EINVAL);
    if (has_openat2_.load(std::memory_order_relaxed)) {
      const auto how = beneath(kPageOpenFlags, cached_only ? RESOLVE_CACHED : 0);
      auto fd = call_openat2(
          root_fd, fmt::format("{}/{}/{}", bucket_of(page.file()), page.file(), page.page_index), how);
      if (fd || fd.error() != ENOSYS) return fd;
    }
    if (cached_only) return std::unexpected(EAGAIN);
    auto dir = open_file_dir_below(root_fd, page.file(), false);
    if (!dir) return dir;
    return open_at(dir->get(), std::to_string(page.page_index).c_str(), kPageOpenFlags);
  }

  // The read from the calling thread when the name and the bytes are in memory: a result, or
  // nothing when the rest of it (`pending`) must go to the blocking pool. Never waits for a disk.
  std::optional<Result<std::size_t>> read_now(const PageId& page, std::string_view stamp,
                                              std::uint64_t offset, std::span<char> buffer,
                                              PageRead& pending) {
    if (!has_openat2_.load(std::memory_order_relaxed) ||
        !has_resolve_cached_.load(std::memory_order_relaxed) || !has_nowait_.load(std::memory_order_relaxed))
      return std::nullopt;
    if (!is_valid_file_id(page.file()))
      return Result<std::size_t>(std::unexpected(fs_error(kOpenPage, EINVAL)));
    const int root_fd = root_fd_.load(std::memory_order_acquire);
    if (root_fd < 0) return std::nullopt;
    auto fd = open_page(root_fd, page, true);
    if (!fd) {
      switch (fd.error()) {
        case ENOENT:
          return Result<std::size_t>(0);
        case EAGAIN:
          return std::nullopt;
        case EINVAL:
          // Kernels before 5.12 know no RESOLVE_CACHED.
          has_resolve_cached_.store(false, std::memory_order_relaxed);
          return std::nullopt;
        default:
          return Result<std::size_t>(std::unexpected(fs_error(kOpenPage, fd.error())));
      }
    }
    // Checked on the descriptor whose bytes are read: a page file of another version, whoever
    // put it there, is a miss.
    if (!stamped(fd->get(), stamp)) return Result<std::size_t>(0);
    pending.fd = std::move(*fd);
    while (pending.done < buffer.size()) {
      const ssize_t n = call_pread(pending, offset, buffer, RWF_NOWAIT);
      if (n > 0) {
        pending.done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      if (errno == EOPNOTSUPP) {
        // The file system cannot read without waiting (tmpfs, for one): its reads go to the pool.
        has_nowait_.store(false, std::memory_order_relaxed);
        return std::nullopt;
      }
      return Result<std::size_t>(std::unexpected(fs_error(kReadPage, errno)));
    }
    return Result<std::size_t>(pending.done);
  }

  // The read, or what `read_now` left of it, waiting for the disk as needed. Blocking.
  Result<std::size_t> read(const PageId& page, std::string_view stamp, std::uint64_t offset,
                           std::span<char> buffer, PageRead pending) {
    if (!pending.fd.valid()) {
      auto root_fd = root(false);
      if (!root_fd) {
        if (root_fd.error() == ENOENT) return 0;
        return std::unexpected(fs_error(kOpenPage, root_fd.error()));
      }
      auto fd = open_page(*root_fd, page, false);
      if (!fd) {
        if (fd.error() == ENOENT) return 0;
        return std::unexpected(fs_error(kOpenPage, fd.error()));
      }
      if (!stamped(fd->get(), stamp)) return 0;
      pending.fd = std::move(*fd);
    }
    while (pending.done < buffer.size()) {
      const ssize_t n = call_pread(pending, offset, buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fs_error(kReadPage, errno));
      if (n == 0) break;
      pending.done += static_cast<std::size_t>(n);
    }
    return pending.done;
  }

  // Removes `name` from the file directory of `file_id`; a missing file (or directory) is success.
  Result<void> remove_in_file_dir(std::string_view file_id, const std::string& name, const char* context) {
    auto dir = open_file_dir(file_id, false);
    if (!dir) {
      if (dir.error() == ENOENT) return {};
      return std::unexpected(fs_error(context, dir.error()));
    }
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(fs_error(context, errno));
    return {};
  }

  // Removes the identity file of `file_id`, then its directory when that is empty.
  Result<void> remove_file_dir(std::string_view file_id) {
    constexpr const char* kContext = "delete file dir";
    if (auto identity = remove_in_file_dir(file_id, std::string(kIdentityName), "delete identity file"); !identity)
      return identity;
    auto root_fd = root(false);
    if (!root_fd) {
      if (root_fd.error() == ENOENT) return {};
      return std::unexpected(fs_error(kContext, root_fd.error()));
    }
    auto bucket = open_dir_at(*root_fd, std::to_string(bucket_of(file_id)).c_str(), false);
    if (!bucket) {
      if (bucket.error() == ENOENT) return {};
      return std::unexpected(fs_error(kContext, bucket.error()));
    }
    // Removes only an empty directory and never through a link: whatever is still in it (a page
    // of another process sharing the directory, a write in progress) keeps it.
    if (::unlinkat(bucket->get(), std::string(file_id).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST)
      return std::unexpected(fs_error(kContext, errno));
    return {};
  }

  std::optional<FileIdentity> read_identity(std::string_view file_id) {
    auto dir = open_file_dir(file_id, false);
    if (!dir) return std::nullopt;
    auto fd = open_at(dir->get(), std::string(kIdentityName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return std::nullopt;
    // A well-formed identity is about 40 bytes; anything that fills this buffer is not one.
    std::array<char, 256> text;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd->get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == text.size()) return std::nullopt;
    return parse_identity(std::string_view(text.data(), done));
  }

  Result<std::vector<std::uint64_t>> list_page_files(std::string_view file_id) {
    constexpr const char* kContext = "list page files";
    std::vector<std::uint64_t> pages;
    auto dir = open_file_dir(file_id, false);
    if (!dir) {
      if (dir.error() == ENOENT) return pages;
      return std::unexpected(fs_error(kContext, dir.error()));
    }
    DIR* stream = ::fdopendir(dir->get());
    if (!stream) return std::unexpected(fs_error(kContext, errno));
    // The stream owns the descriptor from here on.
    (void)dir->release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
    while (dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name.find(kTempMarker) != std::string_view::npos) continue;
      if (auto index = parse_page_index(name)) pages.push_back(*index);
    }
    return pages;
  }

 private:
  static constexpr const char* kOpenPage = "open page file";
  static constexpr const char* kReadPage = "read page file";

  // Every open of the root, the first and each one after a removal, is checked alike.
  FdResult open_root(bool create) {
    auto opened = open_private_root(root_path_, create);
    if (!opened) return std::unexpected(opened.error().err);
    return std::move(*opened);
  }

  static bool removed(int dir_fd) {
    struct stat st;
    return ::fstat(dir_fd, &st) == 0 && st.st_nlink == 0;
  }

  // Holds a new root in place of `gone` (unless another thread did already).
  std::expected<int, int> replace_root(int gone) {
    std::lock_guard lock(replace_mu_);
    if (const int held = root_fd_.load(std::memory_order_acquire); held != gone) return held;
    auto opened = open_root(true);
    if (!opened) return std::unexpected(opened.error());
    // Other threads may be using the old descriptor's number right now: it stays open, unused,
    // until the store goes, so that number never names another file under them.
    retired_.emplace_back(gone);
    const int fd = opened->release();
    root_fd_.store(fd, std::memory_order_release);
    return fd;
  }

  // `bucket/file_id` below `root_fd`, made 0700 with `create`.
  FdResult open_file_dir_below(int root_fd, std::string_view file_id, bool create) {
    const std::string bucket = std::to_string(bucket_of(file_id));
    const std::string name(file_id);
    if (has_openat2_.load(std::memory_order_relaxed)) {
      const auto how = beneath(O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      auto dir = call_openat2(root_fd, fmt::format("{}/{}", bucket, name), how);
      if (dir || (dir.error() != ENOSYS && !(create && dir.error() == ENOENT))) return dir;
    }
    auto bucket_fd = open_dir_at(root_fd, bucket.c_str(), create);
    if (!bucket_fd) return bucket_fd;
    return open_dir_at(bucket_fd->get(), name.c_str(), create);
  }

  FdResult call_openat2(int dirfd, const std::string& path, const open_how& how) {
    for (;;) {
      const int fd = calls_.openat2(dirfd, path.c_str(), &how);
      if (fd >= 0) return Fd(fd);
      if (errno == EINTR) continue;
      // A kernel before 5.6 (or a sandbox that hides the call): one directory at a time from here.
      if (errno == ENOSYS) has_openat2_.store(false, std::memory_order_relaxed);
      return std::unexpected(errno);
    }
  }

  ssize_t call_pread(const PageRead& pending, std::uint64_t offset, std::span<char> buffer, int flags) {
    return calls_.preadv2(pending.fd.get(), buffer.data() + pending.done, buffer.size() - pending.done,
                          static_cast<off_t>(offset + pending.done), flags);
  }

  const std::filesystem::path root_path_;
  const PageFileCalls calls_;
  std::atomic<int> root_fd_{-1};
  std::mutex replace_mu_;
  std::vector<Fd> retired_;  // roots replaced after they were removed; guarded by replace_mu_
  std::atomic<bool> has_openat2_{true};
  std::atomic<bool> has_resolve_cached_{true};
  std::atomic<bool> has_nowait_{true};
};

LocalPageStore::LocalPageStore(std::filesystem::path root, PageFileCalls calls)
    : root_(std::move(root)), files_(std::make_unique<Files>(root_, std::move(calls))) {}

LocalPageStore::~LocalPageStore() = default;

namespace {

// Whether the directory `dir_fd` has been removed (its last name is gone).
bool dir_removed(int dir_fd) {
  struct stat st;
  return ::fstat(dir_fd, &st) == 0 && st.st_nlink == 0;
}

// `write_atomically` into the directory `open_dir()` opens (making it when missing); a failure to
// open it has the context `dir_context()`. Another process sharing the cache directory may remove the file's
// directory, once empty, between its opening here and the write: the write then goes to a
// directory made again.
template <typename OpenDir, typename DirContext>
Result<void> write_in_file_dir(OpenDir open_dir, DirContext dir_context, const std::string& name,
                               std::string_view data, const WriteContexts& ctx, std::string_view stamp = {}) {
  for (int attempt = 0;; ++attempt) {
    auto dir = open_dir();
    if (!dir) return std::unexpected(fs_error(dir_context(), dir.error()));
    auto written = write_atomically(dir->get(), name, data, ctx, stamp);
    if (written || attempt == 2 || !dir_removed(dir->get())) return written;
  }
}

}  // namespace

rt::Task<Result<void>> LocalPageStore::put_page(PageId page, FileIdentity identity, io::Bytes data) {
  auto job = [this, page = std::move(page), identity, data = std::move(data)]() -> Result<void> {
    return write_in_file_dir(
        [&] { return files_->open_file_dir(page.file(), true); },
        [&] { return fmt::format("create page dir {}", file_dir_path(root_, page.file()).string()); },
        std::to_string(page.page_index), data.view(), kPageWrite, IdentityText(identity).view());
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::size_t>> LocalPageStore::get_page(PageId page, FileIdentity identity,
                                                       std::uint64_t offset, std::span<char> buffer) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    co_return std::unexpected(fs_error("seek page file", EINVAL));
  // A hot page costs no hand-off: only what would wait for the disk goes to the pool, with the
  // file already open when it was found in memory.
  const IdentityText stamp(identity);
  PageRead pending;
  if (auto now = files_->read_now(page, stamp.view(), offset, buffer, pending)) co_return std::move(*now);
  auto job = [this, page = std::move(page), stamp, offset, buffer, pending = std::move(pending)]() mutable {
    return files_->read(page, stamp.view(), offset, buffer, std::move(pending));
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::delete_page(PageId page) {
  auto job = [this, page = std::move(page)] {
    return files_->remove_in_file_dir(page.file(), std::to_string(page.page_index), "delete page file");
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::put_identity(std::string file_id, std::int64_t length,
                                                    std::int64_t last_modification_time_ms) {
  auto job = [this, file_id = std::move(file_id), length, last_modification_time_ms]() -> Result<void> {
    return write_in_file_dir(
        [&] { return files_->open_file_dir(file_id, true); },
        [&] { return fmt::format("create identity dir {}", file_dir_path(root_, file_id).string()); },
        std::string(kIdentityName), format_identity({length, last_modification_time_ms}), kIdentityWrite);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<FileIdentity>> LocalPageStore::get_identity(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] { return files_->read_identity(file_id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::delete_identity(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] {
    return files_->remove_in_file_dir(file_id, std::string(kIdentityName), "delete identity file");
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::delete_file_dir(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] { return files_->remove_file_dir(file_id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::vector<std::uint64_t>>> LocalPageStore::list_pages(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] { return files_->list_page_files(file_id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace zembrix_sdk::pagecache
