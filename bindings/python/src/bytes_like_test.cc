/*
 * Tests extract_bytes_like from Python through `convert`, which passes its argument through
 * extract_bytes_like and hands the result back via new_bytes, so each snippet compares what comes
 * back with the expected `bytes`. The cases cover the one-copy buffer road against the element
 * rule, refused views, copies above the large-copy size, and a sequence changed while it is read.
 */
#include "bytes_like.h"

#include <gtest/gtest.h>

#include "glue.h"
#include "python_testing.h"

namespace zembrix_py {
namespace {

// `convert(data)`: the buffer `extract_bytes_like` makes, handed back through `new_bytes`.
PyObject* convert(PyObject* /*self*/, PyObject* data) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    auto bytes = extract_bytes_like(data);
    // nullopt leaves the Python error set, so returning nullptr raises it in the snippet.
    if (!bytes) return nullptr;
    return new_bytes(*bytes);
  });
}
PyMethodDef convert_def = {"convert", convert, METH_O, nullptr};

Ref run(const char* code) {
  return testing::run_python(code, {{"convert", PyCFunction_New(&convert_def, nullptr)}});
}

// Buffers that take the one-copy road give what their elements give, whatever their layout.
TEST(BytesLikeTest, BufferRoadAgreesWithElements) {
  // Strided and reversed views fail the C-contiguous request and fall back to the element rule,
  // which must give the same bytes.
  ASSERT_TRUE(run(R"py(
import array
values = [0, 1, 127, 128, 254, 255]
for code in "BhHiIlLqQ":
    a = array.array(code, values)
    assert convert(a) == bytes(values), code
    assert convert(memoryview(a)) == bytes(values), code
raw = bytes(range(256)) * 3
views = [
    memoryview(raw),
    memoryview(raw)[5:700],
    memoryview(raw)[::3],
    memoryview(raw)[::-1],
    memoryview(bytearray(raw)),
    memoryview(raw).cast("B"),
    memoryview(raw).cast("B", (768,)),
]
for v in views:
    assert convert(v) == bytes(v.tolist()), v
assert convert(memoryview(b"")) == b""
assert convert(array.array("B")) == b""
)py"));
}

TEST(BytesLikeTest, RefusedViewsLeaveNoBufferHeld) {
  // The extend below succeeds only if no failed conversion kept a buffer export on the bytearray.
  ASSERT_TRUE(run(R"py(
released = memoryview(b"abc")
released.release()
held = bytearray(b"xyz")
for data in (released, memoryview(held).cast("B", (1, 3)), memoryview(b"ab").cast("c"),
             memoryview(b"\xff").cast("b")):
    try:
        convert(data)
    except TypeError as e:
        assert str(e) == "`data` must be a bytes-like object (bytes, bytearray, memoryview)", e
    else:
        raise AssertionError(data)
# Every view taken while converting was given back: the bytearray can be resized again.
held.extend(b"!")
assert convert(held) == b"xyz!"
)py"));
}

// Large copies release the interpreter lock while the bytes move; the contents must not change.
TEST(BytesLikeTest, LargeCopiesInBothDirections) {
  // 5 MiB + 3 is above the 4 MiB large-copy size and the 1 MiB referencing size, so the copy runs
  // without the lock.
  ASSERT_TRUE(run(R"py(
import random
data = random.Random(1).randbytes((5 << 20) + 3)
assert convert(data) == data
assert convert(bytearray(data)) == data
assert convert(memoryview(data)[1:]) == data[1:]
small = data[:100]
assert convert(small) == small
)py"));
}

TEST(BytesLikeTest, ElementsThatChangeTheSequenceWhileItIsRead) {
  // `__index__` empties the list mid-iteration, so the list's iterator stops after it: only 1 and
  // 7 remain.
  ASSERT_TRUE(run(R"py(
items = [1, 2, 3]
class Shrinks:
    def __index__(self):
        items.clear()
        return 7
items.insert(1, Shrinks())
assert convert(items) == b"\x01\x07"
)py"));
}

}  // namespace
}  // namespace zembrix_py
