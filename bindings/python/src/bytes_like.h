#pragma once

// `extract_bytes_like`: the one conversion of a Python `data` argument into an owned byte buffer,
// shared by every method that writes file data.
//
// Accepted, the first rule that matches deciding:
//  - `str` (and subclasses): refused with a TypeError that says to encode it first;
//  - `bytes` (and subclasses): its contents, copied once, or from 1 MiB on referenced without a
//    copy (they cannot change): the buffer then holds a reference to the object, let go under the
//    interpreter lock once the buffer is gone (by the main thread's next pending call, or the next
//    conversion);
//  - `bytearray` (and subclasses): its current contents, copied once;
//  - any other sequence: its elements in iteration order, each an integer 0..255 (an `int`, a
//    `bool` or anything with `__index__`) that becomes one byte. A memoryview or an array takes
//    this road too, so its elements, not its raw memory, become the bytes: an array of wider
//    items gives one byte per item when every item is at most 255.
//  - anything else, and any failure while taking the elements: TypeError "`data` must be a
//    bytes-like object (bytes, bytearray, memoryview)", the underlying error dropped. Interrupts
//    (KeyboardInterrupt, SystemExit) and MemoryError raised meanwhile propagate as they are.
//
// A memoryview, an `array.array` or a NumPy array whose buffer is one-dimensional, C-contiguous
// and of unsigned bytes yields exactly its memory under the element rule, so its buffer is copied
// in one go instead of element by element; a read-only memoryview of 1 MiB or more over a `bytes`
// object is referenced like that object.
//
// Runs with the interpreter lock held. The result owns its bytes and references no Python object
// other than a large `bytes` object; an empty result holds no allocation.

#include "glue.h"
#include "io/bytes.h"

namespace zembrix_py {

// The buffer, or nullopt with the Python error set.
std::optional<zembrix_sdk::io::Bytes> extract_bytes_like(PyObject* data);

// A new `bytes` object holding one copy of `buffer` (nullptr with the Python error set). Called
// with the interpreter lock held; a large copy releases it while the bytes move, since the new
// object is not yet visible to any other thread.
PyObject* new_bytes(const zembrix_sdk::io::Bytes& buffer);

// Lets go of a strong reference from any thread, with or without the interpreter lock, the way the
// buffers above let go of the objects they reference; once the interpreter is finalizing, the
// reference is left alone.
void release_later_from_any_thread(PyObject* obj);

}  // namespace zembrix_py
