/*
 * Checks the Python behaviour of URIStatus and URIStatusList by building records in C++, handing
 * the objects to Python snippets run by run_python, and asserting inside those snippets. The
 * URIStatus cases cover properties, empty fields and flags, equality and hashing, repr escaping,
 * and the refusal of construction, assignment and weak references. The list cases cover length,
 * truth, indexing with valid and invalid keys, independent iteration, and the exclusive iterator
 * step.
 */
#include "status.h"

#include <gtest/gtest.h>

#include "python_testing.h"
#include "status_list.h"

namespace zembrix_py {
namespace {

using testing::run_python;
using zembrix_sdk::URIStatus;

// Builds a completed file record. Callers vary the path and modification time, which equality
// depends on, and the length, which equality must ignore.
URIStatus file_status(std::string path, std::int64_t mtime, std::int64_t length = 10) {
  URIStatus s;
  s.path = std::move(path);
  s.name = "f";
  s.last_modification_time_ms = mtime;
  s.length = length;
  s.completed = true;
  return s;
}

// Takes the record by value, so a test can pass a named record and keep using it.
PyObject* status_obj(URIStatus s) { return new_uri_status(std::move(s)); }

TEST(URIStatusTest, PropertiesShowTheRecord) {
  URIStatus s;
  s.file_id = 7;
  s.name = "data.bin";
  s.path = "/dir/data.bin";
  s.ufs_path = "s3://b/dir/data.bin";
  s.length = 1 << 20;
  s.block_size_bytes = 64 << 20;
  s.block_ids = {11, 12};
  s.creation_time_ms = 1;
  s.last_modification_time_ms = 2;
  s.last_access_time_ms = 3;
  s.completed = true;
  s.cacheable = true;
  s.persisted = true;
  s.in_zembrix_percentage = 100;
  s.in_memory_percentage = 50;
  s.owner = "alice";
  s.group = "staff";
  // A C octal literal, matched in Python by 0o644.
  s.mode = 0644;
  s.persistence_state = "PERSISTED";
  s.mount_id = -5;
  s.ufs_fingerprint = "fp";
  // Three bytes with a NUL in the middle, checking that xattr values are not cut at the first zero
  // byte.
  s.xattr = {{"user.a", std::string("x\0y", 3)}};
  s.symlink = "/target";
  ASSERT_TRUE(run_python(R"py(
assert (s.file_id, s.name, s.path, s.ufs_path) == (7, "data.bin", "/dir/data.bin", "s3://b/dir/data.bin")
assert (s.length, s.block_size_bytes, s.block_ids) == (1 << 20, 64 << 20, [11, 12])
assert (s.creation_time_ms, s.last_modification_time_ms, s.last_access_time_ms) == (1, 2, 3)
assert (s.completed, s.folder, s.cacheable, s.persisted, s.mount_point) == (True, False, True, True, False)
assert (s.in_zembrix_percentage, s.in_memory_percentage, s.mode, s.mount_id) == (100, 50, 0o644, -5)
assert (s.owner, s.group, s.persistence_state, s.ufs_fingerprint) == ("alice", "staff", "PERSISTED", "fp")
assert s.xattr == {"user.a": b"x\0y"}
assert s.symlink == "/target"
assert (s.is_readable(), s.is_completed(), s.is_folder(), s.is_persisted(), s.block_count()) == (True, True, False, True, 2)
# Each access builds new objects: changing them changes nothing.
ids = s.block_ids
ids.append(13)
assert s.block_ids == [11, 12] and s.block_count() == 2
x = s.xattr
x["k"] = b"v"
assert s.xattr == {"user.a": b"x\0y"}
)py",
                         {{"s", status_obj(s)}}));
}

// Default-built records: these check the empty string and empty container results and both
// readable cases, a directory that is not completed and a file still being written.
TEST(URIStatusTest, EmptyFieldsAndFlags) {
  URIStatus empty;
  URIStatus dir;
  dir.folder = true;
  dir.path = "/d";
  URIStatus writing;
  writing.path = "/w";
  URIStatus empty_link;
  // Set but empty, which must come out as "" rather than None.
  empty_link.symlink = "";
  ASSERT_TRUE(run_python(R"py(
assert e.owner == "" and e.name == "" and e.symlink is None and e.xattr == {} and e.block_ids == []
assert l.symlink == ""
assert d.folder and d.block_count() == 0 and d.is_readable() and not d.is_completed()
assert not w.is_readable() and not w.is_completed()
)py",
                         {{"e", status_obj(empty)},
                          {"d", status_obj(dir)},
                          {"w", status_obj(writing)},
                          {"l", status_obj(empty_link)}}));
}

// a and b differ only in length, c only in modification time and d only in path, so a set of all
// four has three members.
TEST(URIStatusTest, EqualityAndHashByPathAndModificationTime) {
  ASSERT_TRUE(run_python(R"py(
assert a == b and not (a != b) and hash(a) == hash(b)
assert a != c and not (a == c)
assert a != d
assert len({a, b, c, d}) == 3
assert (a == "/a") is False and (a != "/a") is True
assert (a == 5) is False and (5 != a) is True
for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
    try:
        op()
    except TypeError:
        pass
    else:
        raise AssertionError("ordering must be refused")
try:
    sorted([a, c])
except TypeError:
    pass
else:
    raise AssertionError("sorting must fail without a key")
# XXH3-64 of b"/a" 0xFF and 5 as 8 little-endian bytes.
assert hash(e) == 0x6ef0471bc31c726e
)py",
                         {{"a", status_obj(file_status("/a", 1, 10))},
                          {"b", status_obj(file_status("/a", 1, 99))},
                          {"c", status_obj(file_status("/a", 2, 10))},
                          {"d", status_obj(file_status("/b", 1, 10))},
                          {"e", status_obj(file_status("/a", 5))}}));
}

// The path holds a quote, a backslash, a newline, a tab and a non-ASCII letter; the expected repr
// escapes the first four and keeps the letter as it is.
TEST(URIStatusTest, ReprEscapesAndStaysOnOneLine) {
  URIStatus s = file_status("/we\"ird\\na\nme\t\u00e9", 1, 42);
  // A carriage return in the owner, expected as the escape \r.
  s.owner = "bob\r";
  s.folder = false;
  ASSERT_TRUE(run_python(R"py(
expected = 'URIStatus(path="/we\\"ird\\\\na\\nme\\t\u00e9", length=42, folder=false, completed=true, owner="bob\\r")'
assert repr(s) == expected, repr(s)
assert str(s) == repr(s)
assert "\n" not in repr(s)
)py",
                         {{"s", status_obj(s)}}));
}

// Checks the class name, module and doc, the exact message for a refused call, and that assigning
// an attribute and taking a weak reference both fail.
TEST(URIStatusTest, ClassCannotBeCalledOrChanged) {
  ASSERT_TRUE(run_python(R"py(
cls = type(s)
assert cls.__name__ == "URIStatus" and cls.__module__ == "zembrix._zembrix"
assert cls.__doc__ == "Read-only metadata for a single Zembrix path."
try:
    cls()
except TypeError as e:
    assert str(e) == "cannot create 'zembrix._zembrix.URIStatus' instances"
else:
    raise AssertionError
try:
    s.path = "/x"
except AttributeError:
    pass
else:
    raise AssertionError
import weakref
try:
    weakref.ref(s)
except TypeError:
    pass
else:
    raise AssertionError
)py",
                         {{"s", status_obj(file_status("/a", 1))}}));
}

// Gives the entries modification times 1, 2, 3 in order, so no two of them compare equal even if
// their paths match.
StatusEntries entries(std::initializer_list<const char*> paths) {
  auto v = std::make_shared<std::vector<URIStatus>>();
  std::int64_t t = 0;
  for (const char* p : paths) v->push_back(file_status(p, ++t));
  return v;
}

// On an empty list both 0 and -1 are out of range, and the message shows the key exactly as
// written.
TEST(URIStatusListTest, EmptyList) {
  ASSERT_TRUE(run_python(R"py(
assert len(l) == 0 and not l and list(l) == []
for key in (0, -1):
    try:
        l[key]
    except IndexError as e:
        assert str(e) == f"index {key} out of range for length 0", str(e)
    else:
        raise AssertionError
)py",
                         {{"l", new_uri_status_list(entries({}))}}));
}

// Covers keys accepted through the integer protocol (True and an object with __index__), rejected
// keys with their note, and that each index builds a new object that is equal to the last. "in"
// has no slot of its own, so it iterates and compares with ==.
TEST(URIStatusListTest, IndexingMaterialisesFreshObjects) {
  ASSERT_TRUE(run_python(R"py(
assert len(l) == 3 and bool(l)
assert l[-1].path == "/c" and l[0].path == "/a" and l[True].path == "/b"
class I:
    def __index__(self):
        return 1
assert l[I()].path == "/b"
for key in (3, -4):
    try:
        l[key]
    except IndexError as e:
        assert str(e) == f"index {key} out of range for length 3", str(e)
    else:
        raise AssertionError
for key in (1.0, "0", slice(0, 1)):
    try:
        l[key]
    except TypeError as e:
        assert e.__notes__ == ["while processing 'index'"], e.__notes__
    else:
        raise AssertionError(key)
try:
    l[2**64]
except OverflowError as e:
    assert e.__notes__ == ["while processing 'index'"]
else:
    raise AssertionError
assert l[0] is not l[0] and l[0] == l[0]
assert l[1] in l
try:
    reversed(l)
except TypeError:
    pass
else:
    raise AssertionError("no reversed iteration")
assert repr(l) == str(l) == "URIStatusList(len=3)"
assert type(l).__name__ == "URIStatusList"
)py",
                         {{"l", new_uri_status_list(entries({"/a", "/b", "/c"}))}}));
}

TEST(URIStatusListTest, ReprAndLengthOfLargeList) {
  // A hundred default records: the repr reports only the length, however long the list is.
  auto v = std::make_shared<std::vector<URIStatus>>(100);
  ASSERT_TRUE(run_python(R"py(
assert repr(l) == "URIStatusList(len=100)" and len(l) == 100
)py",
                         {{"l", new_uri_status_list(v)}}));
}

// Two iterators over one list advance independently, and it3 still works after del l because it
// holds its own reference to the vector.
TEST(URIStatusListTest, Iteration) {
  ASSERT_TRUE(run_python(R"py(
it1, it2 = iter(l), iter(l)
assert iter(it1) is it1
assert type(it1).__name__ == "_URIStatusListIter"
assert next(it1).path == "/a" and next(it1).path == "/b"
assert next(it2).path == "/a"
assert next(it1).path == "/c"
for _ in range(2):
    try:
        next(it1)
    except StopIteration:
        pass
    else:
        raise AssertionError("an exhausted iterator stays exhausted")
it3 = iter(l)
del l
assert [s.path for s in it3] == ["/a", "/b", "/c"]
try:
    type(it1)()
except TypeError as e:
    assert str(e) == "cannot create 'zembrix._zembrix._URIStatusListIter' instances"
else:
    raise AssertionError
)py",
                         {{"l", new_uri_status_list(entries({"/a", "/b", "/c"}))}}));
}

// A step holds the iterator exclusively: while one is in progress (held here as another thread
// would hold it), a second step is refused at once and `iter(it)` too.
TEST(URIStatusListTest, StepIsExclusive) {
  Ref list = Ref::steal(new_uri_status_list(entries({"/a", "/b"})));
  Ref it = Ref::steal(PyObject_GetIter(list.get()));
  ASSERT_TRUE(it);
  {
    // Holds the borrow from C++ as a step in progress would. next then fails with "Already
    // borrowed" and iter with "Already mutably borrowed", because the shared take is refused while
    // an exclusive hold exists. Leaving the block releases it.
    auto held = ExclusiveBorrow::take(instance<StatusListIterState>(it.get())->borrow);
    ASSERT_TRUE(held);
    ASSERT_TRUE(run_python(R"py(
for op, text in ((lambda: next(it), "Already borrowed"), (lambda: iter(it), "Already mutably borrowed")):
    try:
        op()
    except RuntimeError as e:
        assert str(e) == text, str(e)
    else:
        raise AssertionError(text)
)py",
                           {{"it", Py_NewRef(it.get())}}));
  }
  // The refused step did not advance the iterator.
  ASSERT_TRUE(run_python("assert [s.path for s in it] == ['/a', '/b']", {{"it", Py_NewRef(it.get())}}));
}

}  // namespace
}  // namespace zembrix_py
