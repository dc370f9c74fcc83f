#include "pagecache/page_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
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

std::string format_identity(FileIdentity identity) {
  return fmt::format("{},{}", identity.length, identity.last_modification_time_ms);
}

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

// The file directory of `file_id`, reached from the root without following any link below it.
FdResult open_file_dir(const std::filesystem::path& root, std::string_view file_id, bool create) {
  if (!is_valid_file_id(file_id)) return std::unexpected(EINVAL);
  auto root_fd = open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  if (!root_fd && root_fd.error() == ENOENT && create) {
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    root_fd = open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  }
  if (!root_fd) return root_fd;
  const std::string bucket = std::to_string(bucket_of(file_id));
  auto bucket_fd = open_dir_at(root_fd->get(), bucket.c_str(), create);
  if (!bucket_fd) return bucket_fd;
  const std::string name(file_id);
  return open_dir_at(bucket_fd->get(), name.c_str(), create);
}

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

// Writes `data` to a fresh temporary name in `dirfd`, forces it to stable storage and renames it
// over `final_name`. On failure the temporary file is removed (best effort).
Result<void> write_atomically(int dirfd, const std::string& final_name, std::string_view data,
                              const WriteContexts& ctx) {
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
  if (::fdatasync(fd->get()) != 0) return failed(ctx.flush, errno);
  if (const int err = fd->close(); err != 0) return failed(ctx.flush, err);
  if (::renameat(dirfd, temp.c_str(), dirfd, final_name.c_str()) != 0) return failed(ctx.rename, errno);
  return {};
}

// Removes `name` from the file directory of `file_id`; a missing file (or directory) is success.
Result<void> remove_in_file_dir(const std::filesystem::path& root, std::string_view file_id,
                                const std::string& name, const char* context) {
  auto dir = open_file_dir(root, file_id, false);
  if (!dir) {
    if (dir.error() == ENOENT) return {};
    return std::unexpected(fs_error(context, dir.error()));
  }
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(fs_error(context, errno));
  return {};
}

Result<std::size_t> read_page_file(const std::filesystem::path& root, const PageId& page,
                                   std::uint64_t offset, std::span<char> buffer) {
  constexpr const char* kOpen = "open page file";
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(fs_error("seek page file", EINVAL));
  auto dir = open_file_dir(root, page.file(), false);
  if (!dir) {
    if (dir.error() == ENOENT) return 0;
    return std::unexpected(fs_error(kOpen, dir.error()));
  }
  const std::string name = std::to_string(page.page_index);
  // O_NONBLOCK: a planted FIFO must not hang the read; it changes nothing for a regular file.
  auto fd = open_at(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == ENOENT) return 0;
    return std::unexpected(fs_error(kOpen, fd.error()));
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd->get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fs_error("read page file", errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::optional<FileIdentity> read_identity(const std::filesystem::path& root, std::string_view file_id) {
  auto dir = open_file_dir(root, file_id, false);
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

Result<std::vector<std::uint64_t>> list_page_files(const std::filesystem::path& root,
                                                   std::string_view file_id) {
  constexpr const char* kContext = "list page files";
  std::vector<std::uint64_t> pages;
  auto dir = open_file_dir(root, file_id, false);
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
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_message(errno));
  if (::lstat(root.c_str(), &st) != 0) return fail(os_message(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_message(ENOTDIR));
  if (st.st_uid != self) return fail("the cache root belongs to another user");
  return root;
}

}  // namespace

rt::Task<Result<std::filesystem::path>> create_cache_dir(std::filesystem::path dir, std::uint64_t page_size) {
  auto job = [dir = std::move(dir), page_size] { return create_root(dir, page_size); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// ---------------------------------------------------------------------------------------------
// PageStore

rt::Task<Result<io::Bytes>> PageStore::read_page(PageId page, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) co_return io::Bytes();
  auto buffer = std::make_shared_for_overwrite<char[]>(length);
  auto n = co_await get_page(std::move(page), offset, std::span<char>(buffer.get(), length));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return io::Bytes();
  const char* data = buffer.get();
  co_return io::Bytes(std::shared_ptr<const void>(std::move(buffer), data), data, *n);
}

rt::Task<Result<void>> LocalPageStore::put_page(PageId page, io::Bytes data) {
  auto job = [this, page = std::move(page), data = std::move(data)]() -> Result<void> {
    auto dir = open_file_dir(root_, page.file(), true);
    if (!dir)
      return std::unexpected(fs_error(
          fmt::format("create page dir {}", file_dir_path(root_, page.file()).string()), dir.error()));
    return write_atomically(dir->get(), std::to_string(page.page_index), data.view(), kPageWrite);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::size_t>> LocalPageStore::get_page(PageId page, std::uint64_t offset,
                                                       std::span<char> buffer) {
  auto job = [this, page = std::move(page), offset, buffer] {
    return read_page_file(root_, page, offset, buffer);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::delete_page(PageId page) {
  auto job = [this, page = std::move(page)] {
    return remove_in_file_dir(root_, page.file(), std::to_string(page.page_index), "delete page file");
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::put_identity(std::string file_id, std::int64_t length,
                                                    std::int64_t last_modification_time_ms) {
  auto job = [this, file_id = std::move(file_id), length, last_modification_time_ms]() -> Result<void> {
    auto dir = open_file_dir(root_, file_id, true);
    if (!dir)
      return std::unexpected(fs_error(
          fmt::format("create identity dir {}", file_dir_path(root_, file_id).string()), dir.error()));
    return write_atomically(dir->get(), std::string(kIdentityName),
                            format_identity({length, last_modification_time_ms}), kIdentityWrite);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<std::optional<FileIdentity>> LocalPageStore::get_identity(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] { return read_identity(root_, file_id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<void>> LocalPageStore::delete_identity(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] {
    return remove_in_file_dir(root_, file_id, std::string(kIdentityName), "delete identity file");
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Result<std::vector<std::uint64_t>>> LocalPageStore::list_pages(std::string file_id) {
  auto job = [this, file_id = std::move(file_id)] { return list_page_files(root_, file_id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace zembrix_sdk::pagecache
