#pragma once

// `ReadDestination`: memory that a whole read writes its result to, provided by the caller once the
// read knows the exact size of the result. A caller that owns memory of its own kind (a language
// runtime's byte string, a mapped file) saves the copy out of a library buffer.
//
// Contract of a read that takes one:
//  - it asks for the memory once, with the exact size of the result, before the first byte
//    arrives; an empty result asks for none;
//  - it writes every byte of the memory exactly once before it succeeds; a read that fails leaves
//    any part of it unwritten, and its caller must not hand out what is there;
//  - it holds a share of the destination until its task has ended, whichever way it ends (success,
//    failure, abort), and writes only from that task: once the caller holds the last share, no
//    byte is written any more.

#include <cstddef>
#include <memory>

#include "error.h"
#include "io/bytes.h"
#include "rt/runtime.h"

namespace zembrix_sdk::io {

class ReadDestination {
 public:
  virtual ~ReadDestination() = default;

  // Room for exactly `size` (at least 1) bytes, valid and unmoved for as long as the destination
  // lives. A failure fails the read with it. Cancelling the task ends the reservation like any other
  // operation of the task (what it reserved goes with the destination).
  virtual rt::Task<Result<char*>> reserve(std::size_t size) = 0;
};

// A destination over a library buffer: what the reads that return a `Bytes` use.
class BufferDestination final : public ReadDestination {
 public:
  rt::Task<Result<char*>> reserve(std::size_t size) override;
  // The first `size` bytes of the buffer, sharing it; empty before a reservation.
  Bytes bytes(std::size_t size) const;

 private:
  std::shared_ptr<char[]> buffer_;
};

}  // namespace zembrix_sdk::io
