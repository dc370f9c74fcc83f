#pragma once

// Helpers of the page cache's tests: a private temporary directory and whole-file reads and writes.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zembrix_sdk::pagecache::testing {

// A fresh directory, removed with everything in it. It lives in memory (/dev/shm) when the
// machine has it: the cache forces every page to stable storage, which a disk makes a matter of
// milliseconds per page, and the tests write thousands.
class TempDir {
 public:
  TempDir() : TempDir(memory_or_temp()) {}
  // Below `base` instead (a test that needs a real disk).
  explicit TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "zembrix-pagecache-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path memory_or_temp() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
  }

  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Stamps the page file at `p` as a put under `identity` does.
inline void stamp(const std::filesystem::path& p, std::string_view identity) {
  if (::setxattr(p.c_str(), "user.zembrix.identity", identity.data(), identity.size(), 0) != 0) std::abort();
}

// The permission bits of `p` itself (a link is not followed).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace zembrix_sdk::pagecache::testing
