#include "pagecache/page_store.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pagecache/cache_testing.h"

namespace zembrix_sdk::pagecache {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The file version every page of these tests is stored and read under.
constexpr FileIdentity kId{1, 1};

// ---------------------------------------------------------------------------------------------
// Layout: names and hashes (no disk)

TEST(PageLayout, GoldenPathsAndHashes) {
  const fs::path root = "/cache/1048576";
  // XXH3-64("42") = 1303733993043075473, so file 42 lives in bucket 473.
  EXPECT_EQ(xxh3_64("42"), 1303733993043075473ull);
  EXPECT_EQ(bucket_of("42"), 473u);
  EXPECT_EQ(page_path(root, PageId("42", 3)), fs::path("/cache/1048576/473/42/3"));
  EXPECT_EQ(identity_path(root, "42"), fs::path("/cache/1048576/473/42/.identity"));
  EXPECT_EQ(file_dir_path(root, "7"), fs::path("/cache/1048576/674/7"));

  struct HashCase {
    PageId page;
    std::uint64_t hash;
  };
  const HashCase hashes[] = {
      {PageId("42", 3), 1792583149087050413ull},
      // The index is little-endian: a byte order mix-up changes this one.
      {PageId("42", 0x0102030405060708ull), 1993694739252818524ull},
      // An id too long for the stack buffer takes the other path.
      {PageId(std::string(200, '9'), 5), 3746736003116838904ull},
  };
  for (const auto& c : hashes)
    EXPECT_EQ(page_hash(c.page), c.hash) << c.page.file() << "/" << c.page.page_index;

  struct DirCase {
    std::string_view file_id;
    std::size_t dirs;
    std::size_t index;
  };
  const DirCase dirs[] = {{"42", 0, 0}, {"42", 1, 0}, {"1", 3, 2}, {"3", 3, 1},
                          {"4", 3, 0},  {"42", 3, 0}, {"9", 3, 1}, {"10", 3, 0}};
  for (const auto& c : dirs)
    EXPECT_EQ(cache_dir_index(c.file_id, c.dirs), c.index) << c.file_id << " of " << c.dirs;
}

TEST(PageLayout, IdentityTextParses) {
  struct Case {
    std::string_view text;
    std::optional<FileIdentity> want;
  };
  const Case cases[] = {
      {"10,20", FileIdentity{10, 20}},
      {"  10 ,\t20 \n", FileIdentity{10, 20}},
      {"+10,+20", FileIdentity{10, 20}},
      {"-1,-9223372036854775808", FileIdentity{-1, INT64_MIN}},
      {"9223372036854775807,0", FileIdentity{INT64_MAX, 0}},
      {"", std::nullopt},
      {"10", std::nullopt},
      {",20", std::nullopt},
      {"10,", std::nullopt},
      {"10,20,30", std::nullopt},
      {"10,2x", std::nullopt},
      {"1 0,20", std::nullopt},
      {"++10,20", std::nullopt},
      {"+-10,20", std::nullopt},
      {"-,20", std::nullopt},
      {"9223372036854775808,0", std::nullopt},
      {"0,-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_identity(c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(format_identity({-5, 1700000000000}), "-5,1700000000000");
  EXPECT_EQ(parse_identity(format_identity({INT64_MIN, INT64_MAX})), (FileIdentity{INT64_MIN, INT64_MAX}));
}

TEST(PageLayout, PageFileNamesParse) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{"0", 0},
                        {"7", 7},
                        {"+7", 7},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"+", std::nullopt},
                        {"-", std::nullopt},
                        {"-7", std::nullopt},
                        {"++7", std::nullopt},
                        {"7a", std::nullopt},
                        {" 7", std::nullopt},
                        {"", std::nullopt},
                        {".identity", std::nullopt},
                        {"7.tmp-x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_page_index(c.name), c.want) << "'" << c.name << "'";
}

TEST(PageLayout, FileIdsThatLeaveTheirBucketAreRefused) {
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("../x"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_valid_file_id(bad)) << bad;
  for (std::string_view good : {"42", ".x", "..."}) EXPECT_TRUE(is_valid_file_id(good)) << good;
}

// ---------------------------------------------------------------------------------------------
// The store on disk

class PageStoreTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  std::vector<std::string> leftovers(const PageId& page) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file_dir_path(store_->root(), page.file()), ec)) {
      const auto name = e.path().filename().string();
      if (name.find(kTempMarker) != std::string::npos) names.push_back(name);
    }
    return names;
  }

  rt::Runtime rt_{{.worker_threads = 2, .max_blocking_threads = 4}};
  TempDir tmp_;
  std::shared_ptr<LocalPageStore> store_ = std::make_shared<LocalPageStore>(tmp_.path() / "4096");
};

TEST_F(PageStoreTest, PagesRoundTripAndReplaceWhole) {
  const PageId page("42", 3);
  ASSERT_TRUE(run(store_->put_page(page, kId, io::Bytes::copy_of("first version"))));
  ASSERT_TRUE(run(store_->put_page(page, kId, io::Bytes::copy_of("second"))));
  EXPECT_EQ(read_file(page_path(store_->root(), page)), "second");
  EXPECT_TRUE(leftovers(page).empty());

  struct ReadCase {
    std::uint64_t offset, length;
    std::string_view want;
  };
  const ReadCase reads[] = {{0, 6, "second"}, {2, 3, "con"}, {4, 100, "nd"}, {6, 10, ""}, {1000, 1, ""}};
  for (const auto& c : reads) {
    auto got = run(store_->read_page(page, kId, c.offset, c.length));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->view(), c.want) << c.offset << "+" << c.length;
  }
  // Bytes past the count stay as they were.
  std::string buffer(10, '#');
  auto n = run(store_->get_page(page, kId, 0, std::span<char>(buffer.data(), buffer.size())));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(buffer, "second####");

  // Missing pages, files and directories read as nothing and delete as success.
  EXPECT_EQ(run(store_->read_page(PageId("42", 4), kId, 0, 10))->size(), 0u);
  EXPECT_EQ(run(store_->read_page(PageId("43", 0), kId, 0, 10))->size(), 0u);
  EXPECT_TRUE(run(store_->delete_page(page)));
  EXPECT_FALSE(fs::exists(page_path(store_->root(), page)));
  EXPECT_TRUE(run(store_->delete_page(page)));
  EXPECT_TRUE(run(store_->delete_page(PageId("43", 0))));
}

TEST_F(PageStoreTest, ZeroLengthReadTouchesNothing) {
  // A root that is a regular file fails every read that opens something.
  write_file(tmp_.path() / "file", "x");
  LocalPageStore broken(tmp_.path() / "file");
  auto empty = run(broken.read_page(PageId("1", 0), kId, 0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto failed = run(broken.read_page(PageId("1", 0), kId, 0, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "internal error: open page file");
}

TEST_F(PageStoreTest, IdentitiesRoundTrip) {
  EXPECT_EQ(run(store_->get_identity("7")), std::nullopt);
  ASSERT_TRUE(run(store_->put_identity("7", 10, -20)));
  EXPECT_EQ(read_file(identity_path(store_->root(), "7")), "10,-20");
  EXPECT_EQ(run(store_->get_identity("7")), (FileIdentity{10, -20}));
  ASSERT_TRUE(run(store_->put_identity("7", 11, 21)));
  EXPECT_EQ(run(store_->get_identity("7")), (FileIdentity{11, 21}));
  EXPECT_TRUE(leftovers(PageId("7", 0)).empty());
  write_file(identity_path(store_->root(), "7"), "11");
  EXPECT_EQ(run(store_->get_identity("7")), std::nullopt);
  EXPECT_TRUE(run(store_->delete_identity("7")));
  EXPECT_FALSE(fs::exists(identity_path(store_->root(), "7")));
  EXPECT_TRUE(run(store_->delete_identity("7")));
}

TEST_F(PageStoreTest, AFailedWriteKeepsTheOldPageAndLeavesNoTemporaryFile) {
  const PageId page("42", 3);
  ASSERT_TRUE(run(store_->put_page(page, kId, io::Bytes::copy_of("old"))));
  // A directory in the page's place makes the rename fail after the data was written.
  const PageId blocked("42", 4);
  fs::create_directory(page_path(store_->root(), blocked));
  auto r = run(store_->put_page(blocked, kId, io::Bytes::copy_of("new")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "internal error: rename temp page file");
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_TRUE(leftovers(page).empty());
  EXPECT_EQ(read_file(page_path(store_->root(), page)), "old");
}

TEST_F(PageStoreTest, ListsThePageFilesOnDisk) {
  const PageId page("5", 0);
  ASSERT_TRUE(run(store_->put_page(page, kId, io::Bytes::copy_of("a"))));
  ASSERT_TRUE(run(store_->put_page(PageId("5", 9), kId, io::Bytes::copy_of("b"))));
  ASSERT_TRUE(run(store_->put_identity("5", 1, 1)));
  write_file(file_dir_path(store_->root(), "5") / "3.tmp-abc", "c");
  write_file(file_dir_path(store_->root(), "5") / "notes", "d");
  auto pages = run(store_->list_pages("5"));
  ASSERT_TRUE(pages);
  std::sort(pages->begin(), pages->end());
  EXPECT_EQ(*pages, (std::vector<std::uint64_t>{0, 9}));
  EXPECT_TRUE(run(store_->list_pages("6"))->empty());
}

// Two processes share a cache directory: a page is served only under the file version (identity)
// it was stored with, whoever replaced it on disk since. What another version's writer left, or
// a page file nobody stamped, reads as missing.
TEST_F(PageStoreTest, APageIsReadOnlyUnderTheIdentityItWasStoredWith) {
  const PageId page("42", 3);
  const FileIdentity old_version{10, 1};
  const FileIdentity new_version{20, 2};
  ASSERT_TRUE(run(store_->put_page(page, old_version, io::Bytes::copy_of("old bytes"))));
  EXPECT_EQ(run(store_->read_page(page, old_version, 0, 20))->view(), "old bytes");
  for (const FileIdentity other : {FileIdentity{10, 2}, FileIdentity{11, 1}, new_version})
    EXPECT_TRUE(run(store_->read_page(page, other, 0, 20))->empty()) << format_identity(other);
  std::array<char, 64> stamp{};
  const ssize_t n =
      ::getxattr(page_path(store_->root(), page).c_str(), kStampAttribute, stamp.data(), stamp.size());
  EXPECT_EQ(std::string_view(stamp.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "10,1");

  // The other process's store replaces the page with the new version's bytes.
  LocalPageStore other_process(store_->root());
  ASSERT_TRUE(run(other_process.put_page(page, new_version, io::Bytes::copy_of("new"))));
  EXPECT_TRUE(run(store_->read_page(page, old_version, 0, 20))->empty());
  std::string untouched(20, '#');
  auto none =
      run(store_->get_page(page, old_version, 0, std::span<char>(untouched.data(), untouched.size())));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(untouched, std::string(20, '#'));
  EXPECT_EQ(run(store_->read_page(page, new_version, 0, 20))->view(), "new");

  // A page file without a stamp (written by something else than a store) serves no version.
  fs::remove(page_path(store_->root(), page));
  write_file(page_path(store_->root(), page), "unstamped");
  EXPECT_TRUE(run(store_->read_page(page, new_version, 0, 20))->empty());
  EXPECT_TRUE(run(store_->read_page(page, old_version, 0, 20))->empty());
}

// A file's directory is removed with its identity file once no page is left in it; anything
// still in it keeps it, and a planted link is neither followed nor removed.
TEST_F(PageStoreTest, AFileDirectoryIsRemovedOnlyWhenNothingElseIsInIt) {
  const fs::path dir = file_dir_path(store_->root(), "5");
  ASSERT_TRUE(run(store_->put_page(PageId("5", 0), kId, io::Bytes::copy_of("a"))));
  ASSERT_TRUE(run(store_->put_identity("5", 1, 1)));
  ASSERT_TRUE(run(store_->delete_file_dir("5")));
  EXPECT_FALSE(fs::exists(identity_path(store_->root(), "5")));
  EXPECT_EQ(run(store_->read_page(PageId("5", 0), kId, 0, 1))->view(), "a");

  ASSERT_TRUE(run(store_->delete_page(PageId("5", 0))));
  write_file(dir / "1.tmp-x", "a write in progress");
  ASSERT_TRUE(run(store_->delete_file_dir("5")));
  EXPECT_TRUE(fs::exists(dir));
  fs::remove(dir / "1.tmp-x");
  ASSERT_TRUE(run(store_->put_identity("5", 1, 1)));
  ASSERT_TRUE(run(store_->delete_file_dir("5")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(dir.parent_path()));
  // Gone already, or never there: nothing to do.
  EXPECT_TRUE(run(store_->delete_file_dir("5")));
  EXPECT_TRUE(run(store_->delete_file_dir("6")));
  // And back with the next write.
  ASSERT_TRUE(run(store_->put_page(PageId("5", 2), kId, io::Bytes::copy_of("b"))));
  EXPECT_EQ(run(store_->read_page(PageId("5", 2), kId, 0, 1))->view(), "b");

  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / ".identity", "1,1");
  const fs::path linked = file_dir_path(store_->root(), "7");
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside, linked);
  EXPECT_FALSE(run(store_->delete_file_dir("7")));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(outside / ".identity"), "1,1");
}

// Another process sharing the directory removes a file's directory (once empty) while this one
// has just opened it to write a page: the write goes to the directory made again.
TEST_F(PageStoreTest, APutIntoAFileDirectoryRemovedMeanwhileMakesItAgain) {
  const auto kernel = PageFileCalls::kernel();
  std::atomic<bool> armed{false};
  PageFileCalls calls = kernel;
  // The removal, forced into the moment after the put opened the file's directory.
  calls.openat2 = [&armed, kernel](int dirfd, const char* path, const open_how* how) -> int {
    const int fd = kernel.openat2(dirfd, path, how);
    if (fd >= 0 && (how->flags & O_DIRECTORY) != 0 && armed.exchange(false)) {
      EXPECT_EQ(::unlinkat(dirfd, path, AT_REMOVEDIR), 0) << std::strerror(errno);
    }
    return fd;
  };
  LocalPageStore store(tmp_.path() / "4096", calls);
  ASSERT_TRUE(run(store.put_page(PageId("5", 0), kId, io::Bytes::copy_of("a"))));
  ASSERT_TRUE(run(store.delete_page(PageId("5", 0))));
  armed = true;
  ASSERT_TRUE(run(store.put_page(PageId("5", 1), kId, io::Bytes::copy_of("b"))));
  EXPECT_FALSE(armed);
  ASSERT_TRUE(run(store.delete_page(PageId("5", 1))));
  armed = true;
  ASSERT_TRUE(run(store.put_identity("5", 3, 4)));
  EXPECT_FALSE(armed);
  EXPECT_EQ(run(store.get_identity("5")), (FileIdentity{3, 4}));
  ASSERT_TRUE(run(store.put_page(PageId("5", 1), kId, io::Bytes::copy_of("b"))));
  EXPECT_EQ(run(store.read_page(PageId("5", 1), kId, 0, 1))->view(), "b");
}

TEST_F(PageStoreTest, FilesAndDirectoriesArePrivate) {
  ASSERT_TRUE(run(store_->put_page(PageId("42", 3), kId, io::Bytes::copy_of("x"))));
  ASSERT_TRUE(run(store_->put_identity("42", 1, 2)));
  // A permissive process mask must not widen them either.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(run(store_->put_page(PageId("9", 0), kId, io::Bytes::copy_of("x"))));
  ::umask(old);
  for (const auto& dir : {store_->root(), store_->root() / "473", file_dir_path(store_->root(), "42"),
                          file_dir_path(store_->root(), "9")})
    EXPECT_EQ(testing::mode_of(dir), 0700u) << dir;
  for (const auto& file : {page_path(store_->root(), PageId("42", 3)), identity_path(store_->root(), "42"),
                           page_path(store_->root(), PageId("9", 0))})
    EXPECT_EQ(testing::mode_of(file), 0600u) << file;
}

// The store holds its root open; a root removed meanwhile (a cleaner of /tmp) must not stop the
// cache for the rest of the process.
TEST_F(PageStoreTest, ARootRemovedWhileHeldIsMadeAgainByTheNextWrite) {
  const PageId page("42", 3);
  ASSERT_TRUE(run(store_->put_page(page, kId, io::Bytes::copy_of("old"))));
  fs::remove_all(store_->root());
  EXPECT_EQ(run(store_->read_page(page, kId, 0, 3))->size(), 0u);
  ASSERT_TRUE(run(store_->put_page(page, kId, io::Bytes::copy_of("new"))));
  EXPECT_EQ(testing::mode_of(store_->root()), 0700u);
  EXPECT_EQ(run(store_->read_page(page, kId, 0, 3))->view(), "new");
  ASSERT_TRUE(run(store_->put_identity("42", 3, 1)));
  EXPECT_EQ(run(store_->get_identity("42")), (FileIdentity{3, 1}));
}

// The user and group ids of `nobody`.
std::pair<uid_t, gid_t> nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? std::pair{pw->pw_uid, pw->pw_gid} : std::pair{uid_t{65534}, gid_t{65534}};
}

// Makes `dirs` (in order, mode 0700) and then `file` holding `text`, as user nobody in a child
// process; true when all of it was made.
bool make_as_nobody(const std::vector<fs::path>& dirs, const fs::path& file, std::string_view text) {
  const auto [uid, gid] = nobody();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Only system calls from here: the child is the copy of a process with other threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    for (const auto& d : dirs)
      if (::mkdir(d.c_str(), 0700) != 0) ::_exit(3);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The takeover that a cleaner of /tmp opens: the held root is removed, and another user makes
// the cache directory and the root again in the shared sticky parent, with a page of theirs
// where a cached page was. The store neither adopts that root for its next write nor serves
// the planted page.
TEST_F(PageStoreTest, ARootRemadeByAnotherUserIsNotAdopted) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  // nobody must reach the shared parent.
  fs::permissions(tmp_.path(), fs::perms(0755), fs::perm_options::replace);
  const fs::path shared = tmp_.path() / "tmp";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777), fs::perm_options::replace);
  const fs::path cache_dir = shared / "zembrix_cache";
  auto root = run(create_cache_dir(cache_dir, 4096));
  ASSERT_TRUE(root) << root.error();
  LocalPageStore store(*root);
  const PageId page("42", 3);
  ASSERT_TRUE(run(store.put_page(page, kId, io::Bytes::copy_of("mine"))));
  ASSERT_EQ(run(store.read_page(page, kId, 0, 6))->view(), "mine");

  fs::remove_all(cache_dir);
  const fs::path planted = page_path(*root, page);
  ASSERT_TRUE(make_as_nobody({cache_dir, *root, planted.parent_path().parent_path(), planted.parent_path()},
                             planted, "theirs"));

  // A write is what makes a removed root again.
  EXPECT_FALSE(run(store.put_page(PageId("42", 4), kId, io::Bytes::copy_of("x"))));
  EXPECT_FALSE(run(store.put_identity("42", 1, 1)));
  auto read = run(store.read_page(page, kId, 0, 6));
  EXPECT_TRUE(!read || read->empty()) << read->view();
  EXPECT_EQ(run(store.get_identity("42")), std::nullopt);
  EXPECT_FALSE(fs::exists(planted.parent_path() / "4"));
  EXPECT_FALSE(fs::exists(planted.parent_path() / ".identity"));
  EXPECT_EQ(read_file(planted), "theirs");

  // Once that tree is gone and the cache directory is the user's again, the store goes on.
  fs::remove_all(cache_dir);
  fs::create_directory(cache_dir);
  ASSERT_TRUE(run(store.put_page(page, kId, io::Bytes::copy_of("again"))));
  EXPECT_EQ(run(store.read_page(page, kId, 0, 6))->view(), "again");
  EXPECT_EQ(testing::mode_of(*root), 0700u);
}

// A root is used only when it is itself a directory of the user with mode 0700, from its first
// open on: a link to one is not, nor a directory open to others or owned by another user.
TEST_F(PageStoreTest, RootsOtherThanAPrivateDirectoryOfTheUserAreRefused) {
  const fs::path target = tmp_.path() / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  std::vector<Case> cases = {
      {"a link to a private directory of the user",
       [&](const fs::path& root) { fs::create_directory_symlink(target, root); },
       "the cache root is a symbolic link"},
      {"a directory of the user open to others",
       [](const fs::path& root) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
       },
       "the cache root has mode 0755, not 0700"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a private directory of another user",
                     [](const fs::path& root) {
                       fs::create_directory(root);
                       fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
                       ASSERT_EQ(::chown(root.c_str(), nobody().first, nobody().second), 0);
                     },
                     "the cache root belongs to another user"});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.path() / ("dir" + std::to_string(n++));
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path root = dir / "4096";
    c.make(root);

    auto created = run(create_cache_dir(dir, 4096));
    ASSERT_FALSE(created);
    ASSERT_NE(created.error().source(), nullptr);
    EXPECT_EQ(*created.error().source(), c.why);

    LocalPageStore store(root);
    EXPECT_FALSE(run(store.put_page(PageId("42", 3), kId, io::Bytes::copy_of("x"))));
    EXPECT_FALSE(run(store.put_identity("42", 1, 1)));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(fs::is_empty(fs::symlink_status(root).type() == fs::file_type::symlink ? target : root));
  }
}

TEST_F(PageStoreTest, InvalidFileIdsAreRefused) {
  auto put = run(store_->put_page(PageId("..", 0), kId, io::Bytes::copy_of("x")));
  EXPECT_FALSE(put);
  EXPECT_FALSE(run(store_->get_page(PageId("a/b", 0), kId, 0, std::span<char>())));
  EXPECT_FALSE(fs::exists(tmp_.path() / "0"));
}

// A link planted where a file directory, a page or an identity belongs is never followed: reads
// miss or fail, writes fail, and deletes remove at most the link itself.
TEST_F(PageStoreTest, PlantedLinksAreNeitherFollowedNorRemovedThrough) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "3", "secret");
  write_file(outside / ".identity", "1,1");
  fs::create_directories(store_->root() / "473");
  fs::permissions(store_->root(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(outside, file_dir_path(store_->root(), "42"));

  auto read = run(store_->read_page(PageId("42", 3), kId, 0, 6));
  EXPECT_TRUE(!read || read->empty());
  EXPECT_FALSE(run(store_->put_page(PageId("42", 4), kId, io::Bytes::copy_of("x"))));
  EXPECT_FALSE(run(store_->put_identity("42", 2, 2)));
  EXPECT_EQ(run(store_->get_identity("42")), std::nullopt);
  EXPECT_FALSE(run(store_->delete_page(PageId("42", 3))));
  EXPECT_FALSE(run(store_->list_pages("42")));
  EXPECT_EQ(read_file(outside / "3"), "secret");
  EXPECT_EQ(read_file(outside / ".identity"), "1,1");
  EXPECT_FALSE(fs::exists(outside / "4"));

  // A page file that is a link to another file.
  ASSERT_TRUE(run(store_->put_page(PageId("7", 0), kId, io::Bytes::copy_of("mine"))));
  fs::create_symlink(outside / "3", file_dir_path(store_->root(), "7") / "1");
  auto linked = run(store_->read_page(PageId("7", 1), kId, 0, 6));
  EXPECT_TRUE(!linked || linked->empty());
  EXPECT_TRUE(run(store_->delete_page(PageId("7", 1))));
  EXPECT_EQ(read_file(outside / "3"), "secret");
}

// ---------------------------------------------------------------------------------------------
// Reads from memory on the calling thread, and the kernel's refusals

// The kernel's calls, with its refusals made on demand. It counts what the store asked for: a
// read with RWF_NOWAIT is the attempt on the calling thread, one without it a read on the
// blocking pool.
struct ScriptedKernel {
  enum class Open { Kernel, LookupNeedsDisk, NoOpenat2, NoResolveCached };
  enum class Read { InMemory, NotInMemory, First100BytesInMemory, NoNowait };
  Open open = Open::Kernel;
  Read read = Read::InMemory;

  std::atomic<int> openat2_calls{0};
  std::atomic<int> cached_opens{0};
  std::atomic<int> nowait_reads{0};
  std::atomic<int> waiting_reads{0};

  void reset_counts() {
    for (auto* c : {&openat2_calls, &cached_opens, &nowait_reads, &waiting_reads}) c->store(0);
  }

  PageFileCalls calls() {
    const auto kernel = PageFileCalls::kernel();
    return PageFileCalls{
        .openat2 = [this, kernel](int dirfd, const char* path, const open_how* how) -> int {
          ++openat2_calls;
          const bool cached = (how->resolve & RESOLVE_CACHED) != 0;
          if (cached) ++cached_opens;
          if (open == Open::NoOpenat2) return errno = ENOSYS, -1;
          if (open == Open::LookupNeedsDisk && cached) return errno = EAGAIN, -1;
          if (open == Open::NoResolveCached && cached) return errno = EINVAL, -1;
          return kernel.openat2(dirfd, path, how);
        },
        .preadv2 = [this, kernel](int fd, char* buffer, std::size_t count, off_t offset,
                                  int flags) -> ssize_t {
          if ((flags & RWF_NOWAIT) == 0) {
            ++waiting_reads;
            return kernel.preadv2(fd, buffer, count, offset, flags);
          }
          ++nowait_reads;
          switch (read) {
            case Read::InMemory:
              // The test's files live in memory anyway; a file system without RWF_NOWAIT
              // (tmpfs) must not turn this case into a refusal.
              return kernel.preadv2(fd, buffer, count, offset, 0);
            case Read::NotInMemory:
              return errno = EAGAIN, -1;
            case Read::First100BytesInMemory:
              if (offset >= 100) return errno = EAGAIN, -1;
              return kernel.preadv2(fd, buffer, std::min<std::size_t>(count, 100 - offset), offset, 0);
            case Read::NoNowait:
              break;
          }
          return errno = EOPNOTSUPP, -1;
        },
    };
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

class PageReadPathTest : public PageStoreTest {
 protected:
  using Open = ScriptedKernel::Open;
  using Read = ScriptedKernel::Read;

  std::shared_ptr<LocalPageStore> store_with(ScriptedKernel& kernel) {
    return std::make_shared<LocalPageStore>(tmp_.path() / "4096", kernel.calls());
  }
  // The bytes `store` reads of the page from `offset` into a buffer of `size`, and what the buffer
  // held past them before the read ('#').
  std::string read(PageStore& store, const PageId& page, std::uint64_t offset, std::size_t size,
                   FileIdentity identity = kId) {
    std::string buffer(size, '#');
    auto n = run(store.get_page(page, identity, offset, std::span<char>(buffer.data(), buffer.size())));
    if (!n) return "error: " + n.error().to_string();
    EXPECT_EQ(buffer.substr(*n), std::string(size - *n, '#')) << "bytes past the count changed";
    return buffer.substr(0, *n);
  }
};

// Whatever the kernel refuses, a read gives the same bytes; what differs is where it ran.
TEST_F(PageReadPathTest, EveryRefusalFallsBackToTheSameBytes) {
  struct Case {
    std::string_view name;
    Open open;
    Read read;
    bool on_pool;  // some read waited on the blocking pool
  };
  const Case cases[] = {
      {"name and bytes in memory: served on the calling thread", Open::Kernel, Read::InMemory, false},
      {"the name lookup needs the disk", Open::LookupNeedsDisk, Read::InMemory, true},
      {"no byte in memory", Open::Kernel, Read::NotInMemory, true},
      {"the first 100 bytes in memory", Open::Kernel, Read::First100BytesInMemory, true},
      {"a file system without RWF_NOWAIT", Open::Kernel, Read::NoNowait, true},
      {"a kernel without RESOLVE_CACHED", Open::NoResolveCached, Read::InMemory, true},
      {"a kernel without openat2", Open::NoOpenat2, Read::InMemory, true},
  };
  const std::string content = pattern(10000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "4096");
    ScriptedKernel kernel{.open = c.open, .read = c.read};
    auto store = store_with(kernel);
    // Writes, identities and deletes take the same ways to their directory.
    ASSERT_TRUE(run(store->put_page(PageId("42", 3), kId, io::Bytes::copy_of(content))));
    ASSERT_TRUE(run(store->put_page(PageId("42", 5), kId, io::Bytes::copy_of("gone"))));
    ASSERT_TRUE(run(store->put_identity("42", 10000, 7)));
    ASSERT_TRUE(run(store->delete_page(PageId("42", 5))));
    EXPECT_EQ(run(store->get_identity("42")), (FileIdentity{10000, 7}));
    kernel.reset_counts();

    EXPECT_EQ(read(*store, PageId("42", 3), 0, 10000), content);
    EXPECT_EQ(read(*store, PageId("42", 3), 50, 100), content.substr(50, 100));
    EXPECT_EQ(read(*store, PageId("42", 3), 9000, 2000), content.substr(9000));
    EXPECT_EQ(read(*store, PageId("42", 3), 10000, 10), "");
    EXPECT_EQ(read(*store, PageId("42", 5), 0, 10), "");
    EXPECT_EQ(read(*store, PageId("43", 0), 0, 10), "");
    EXPECT_EQ(kernel.waiting_reads > 0, c.on_pool);
    // Another version of the file reads as missing, whichever way the read went.
    EXPECT_EQ(read(*store, PageId("42", 3), 0, 10000, FileIdentity{10000, 8}), "");
  }
}

// A page file found in memory is handed to the pool open: the rest of the read does not look
// the name up again.
TEST_F(PageReadPathTest, APartlyCachedReadFinishesOnThePoolWithoutReopening) {
  ScriptedKernel kernel{.read = ScriptedKernel::Read::First100BytesInMemory};
  auto store = store_with(kernel);
  const std::string content = pattern(4096);
  ASSERT_TRUE(run(store->put_page(PageId("7", 0), kId, io::Bytes::copy_of(content))));
  kernel.reset_counts();
  EXPECT_EQ(read(*store, PageId("7", 0), 0, 4096), content);
  EXPECT_EQ(kernel.openat2_calls, 1);
  EXPECT_EQ(kernel.cached_opens, 1);
  EXPECT_EQ(kernel.nowait_reads, 2);  // the first 100 bytes, then the refusal
  EXPECT_EQ(kernel.waiting_reads, 1);
}

// A missing ability is learnt once: later calls do not ask for it again.
TEST_F(PageReadPathTest, TheKernelsMissingAbilitiesAreNotAskedForAgain) {
  struct Case {
    std::string_view name;
    Open open;
    Read read;
    int openat2_calls, cached_opens, nowait_reads;  // over the second of two reads
  };
  const Case cases[] = {
      {"without openat2 the directories are walked", Open::NoOpenat2, Read::InMemory, 0, 0, 0},
      {"without RESOLVE_CACHED every read opens on the pool", Open::NoResolveCached, Read::InMemory, 1, 0, 0},
      {"without RWF_NOWAIT every read runs on the pool", Open::Kernel, Read::NoNowait, 1, 0, 0},
      {"a refusal of the moment is asked again", Open::LookupNeedsDisk, Read::InMemory, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "4096");
    ScriptedKernel kernel{.open = c.open, .read = c.read};
    auto store = store_with(kernel);
    ASSERT_TRUE(run(store->put_page(PageId("7", 0), kId, io::Bytes::copy_of("abc"))));
    EXPECT_EQ(read(*store, PageId("7", 0), 0, 3), "abc");
    kernel.reset_counts();
    EXPECT_EQ(read(*store, PageId("7", 0), 0, 3), "abc");
    EXPECT_EQ(kernel.openat2_calls, c.openat2_calls);
    EXPECT_EQ(kernel.cached_opens, c.cached_opens);
    EXPECT_EQ(kernel.nowait_reads, c.nowait_reads);
  }
}

// A link planted at any level below the root is refused by every way a read, a write or a delete
// can take (in memory, on the pool, by the walk), whether it leads out of the cache or to
// another place inside it.
TEST_F(PageReadPathTest, PlantedLinksAreRefusedOnEveryPath) {
  struct Way {
    std::string_view name;
    Open open;
  };
  const Way ways[] = {
      {"in memory", Open::Kernel}, {"on the pool", Open::LookupNeedsDisk}, {"by the walk", Open::NoOpenat2}};
  enum class Level { Bucket, FileDir, Page };
  const Level levels[] = {Level::Bucket, Level::FileDir, Level::Page};
  const fs::path root = tmp_.path() / "4096";
  // A relative link, so that only the refusal of links (not of absolute paths) stops it.
  auto plant = [](const fs::path& target, const fs::path& at) {
    const auto relative = fs::relative(target, at.parent_path());
    fs::is_directory(target) ? fs::create_directory_symlink(relative, at) : fs::create_symlink(relative, at);
  };
  for (const bool inside : {false, true}) {
    // A tree shaped like a bucket, whose 42/3 holds "secret": out of the cache, or an unused
    // bucket of it.
    const fs::path elsewhere = inside ? root / "999" : tmp_.path() / "outside";
    for (const auto& way : ways) {
      for (const auto level : levels) {
        SCOPED_TRACE(fmt::format("{}, link {} the cache at level {}", way.name, inside ? "inside" : "out of",
                                 static_cast<int>(level)));
        fs::remove_all(root);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere / "42");
        write_file(elsewhere / "42" / "3", "secret");
        fs::create_directories(root / "473" / "42");
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        switch (level) {
          case Level::Bucket:
            fs::remove_all(root / "473");
            plant(elsewhere, root / "473");
            break;
          case Level::FileDir:
            fs::remove_all(root / "473" / "42");
            plant(elsewhere / "42", root / "473" / "42");
            break;
          case Level::Page:
            plant(elsewhere / "42" / "3", root / "473" / "42" / "3");
            break;
        }
        ScriptedKernel kernel{.open = way.open};
        auto store = store_with(kernel);
        EXPECT_NE(read(*store, PageId("42", 3), 0, 6), "secret");
        EXPECT_EQ(run(store->get_identity("42")), std::nullopt);
        auto put = run(store->put_page(PageId("42", 4), kId, io::Bytes::copy_of("x")));
        EXPECT_EQ(put.has_value(), level == Level::Page);
        (void)run(store->delete_page(PageId("42", 3)));
        EXPECT_EQ(read_file(elsewhere / "42" / "3"), "secret");
        EXPECT_FALSE(fs::exists(elsewhere / "42" / "4"));
      }
    }
  }
}

// On a file system that reads without waiting (not tmpfs), a page just written is read on the
// calling thread by the kernel's own calls.
TEST(PageReadOnDiskTest, AHotPageIsReadWithoutTheBlockingPool) {
  rt::Runtime rt{{.worker_threads = 2, .max_blocking_threads = 4}};
  TempDir tmp(fs::temp_directory_path());
  ScriptedKernel kernel;  // counts the opens; the reads below are the kernel's own
  const auto real = PageFileCalls::kernel();
  std::atomic<int> refused{0};
  auto calls = kernel.calls();
  calls.preadv2 = [&](int fd, char* buffer, std::size_t count, off_t offset, int flags) -> ssize_t {
    ((flags & RWF_NOWAIT) ? kernel.nowait_reads : kernel.waiting_reads)++;
    const ssize_t n = real.preadv2(fd, buffer, count, offset, flags);
    if (n < 0 && errno == EOPNOTSUPP) ++refused;
    return n;
  };
  auto store = std::make_shared<LocalPageStore>(tmp.path() / "4096", std::move(calls));
  const std::string content = pattern(4096);
  ASSERT_TRUE(rt.block_on(store->put_page(PageId("9", 1), kId, io::Bytes::copy_of(content))));
  kernel.reset_counts();
  std::string buffer(4096, '#');
  auto n =
      rt.block_on(store->get_page(PageId("9", 1), kId, 0, std::span<char>(buffer.data(), buffer.size())));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(buffer.substr(0, *n), content);
  if (refused > 0) GTEST_SKIP() << fs::temp_directory_path() << " cannot read without waiting";
  EXPECT_EQ(kernel.cached_opens, 1);
  EXPECT_GE(kernel.nowait_reads, 1);
  EXPECT_EQ(kernel.waiting_reads, 0);
}

// ---------------------------------------------------------------------------------------------
// create_cache_dir

class CreateCacheDirTest : public PageStoreTest {};

TEST_F(CreateCacheDirTest, CreatesPrivateDirectoriesBelowExistingParents) {
  fs::permissions(tmp_.path(), fs::perms(0755));
  const fs::path dir = tmp_.path() / "a" / "b";
  auto root = run(create_cache_dir(dir, 1048576));
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, dir / "1048576");
  for (const auto& d : {tmp_.path() / "a", dir, *root}) EXPECT_EQ(testing::mode_of(d), 0700u) << d;
  EXPECT_EQ(testing::mode_of(tmp_.path()), 0755u);
  // Existing directories are accepted as they are.
  EXPECT_TRUE(run(create_cache_dir(dir, 1048576)));
}

TEST_F(CreateCacheDirTest, RefusesWhatIsNotTheUsersDirectory) {
  write_file(tmp_.path() / "plain", "x");
  auto on_file = run(create_cache_dir(tmp_.path() / "plain", 4096));
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().to_string(),
            fmt::format("internal error: create cache dir {}", (tmp_.path() / "plain" / "4096").string()));

  // A link to the user's own directory is fine; a link as the root below it is not.
  fs::create_directories(tmp_.path() / "real");
  fs::create_directory_symlink(tmp_.path() / "real", tmp_.path() / "link");
  EXPECT_TRUE(run(create_cache_dir(tmp_.path() / "link", 4096)));
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directories(tmp_.path() / "d");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", tmp_.path() / "d" / "4096");
  EXPECT_FALSE(run(create_cache_dir(tmp_.path() / "d", 4096)));

  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const fs::path foreign = tmp_.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  auto refused = run(create_cache_dir(foreign, 4096));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().source(), nullptr);
  EXPECT_NE(refused.error().source()->find("another user"), std::string::npos);
  EXPECT_FALSE(fs::exists(foreign / "4096"));
  // Nor through a link of that user.
  fs::create_directory_symlink(tmp_.path() / "real", tmp_.path() / "their-link");
  ASSERT_EQ(::lchown((tmp_.path() / "their-link").c_str(), 12345, 12345), 0);
  EXPECT_FALSE(run(create_cache_dir(tmp_.path() / "their-link", 4096)));
}

// Stands for a file system that refuses the page stamp with `Err`.
template <int Err>
int refuse_stamp(int, const char*, const void*, std::size_t, int) {
  errno = Err;
  return -1;
}

TEST_F(CreateCacheDirTest, RefusesADirectoryWherePagesCannotBeStamped) {
  struct Case {
    const char* name;
    StampCall call;
    std::string why;  // empty: the directory is taken
  };
  const std::vector<Case> cases = {
      {"the kernel's", nullptr, ""},
      {"no user extended attributes", refuse_stamp<ENOTSUP>,
       "the file system of the cache directory does not keep user extended attributes"},
      {"another failure", refuse_stamp<EIO>, fmt::format("{} (os error {})", std::strerror(EIO), EIO)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.path() / c.name;
    set_stamp_probe_for_testing(c.call);
    auto root = run(create_cache_dir(dir, 4096));
    set_stamp_probe_for_testing(nullptr);
    if (c.why.empty()) {
      ASSERT_TRUE(root) << root.error();
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().to_string(),
                fmt::format("internal error: create cache dir {}", (dir / "4096").string()));
      ASSERT_NE(root.error().source(), nullptr);
      EXPECT_EQ(*root.error().source(), c.why);
    }
    // The probe file goes either way.
    EXPECT_TRUE(fs::is_empty(dir / "4096"));
  }
}

}  // namespace
}  // namespace zembrix_sdk::pagecache
