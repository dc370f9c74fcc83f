#pragma once

// Reading a received message in place, across the slices gRPC delivered it in, so that the bytes
// of a large field are located (and copied at most once) without flattening the message first.

#include <grpcpp/support/slice.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zembrix_sdk::rpc {

// The number of bytes `v` takes as a protobuf varint.
constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A read position in a message held as slices (from `grpc::ByteBuffer::Dump`). The slices must
// outlive the cursor. Every read fails (returns false) when the message ends first.
class SliceCursor {
 public:
  explicit SliceCursor(const std::vector<grpc::Slice>& slices) : slices_(slices) {}
  // Starts at byte `pos` of slice `slice` (a place found by an earlier cursor).
  SliceCursor(const std::vector<grpc::Slice>& slices, std::size_t slice, std::size_t pos)
      : slices_(slices), i_(slice), pos_(pos) {}

  bool byte(std::uint8_t& b) {
    skip_empty();
    if (i_ == slices_.size()) return false;
    b = slices_[i_].begin()[pos_++];
    ++consumed_;
    return true;
  }

  // A protobuf varint of at most ten bytes.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b;
      if (!byte(b)) return false;
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  // Copies the next `n` bytes to `out`.
  bool copy(std::uint64_t n, char* out) {
    return take(n, [&](const std::uint8_t* p, std::size_t len) {
      std::memcpy(out, p, len);
      out += len;
    });
  }

  // Appends the next `n` bytes to `out`.
  bool append(std::uint64_t n, std::string& out) {
    return take(n, [&](const std::uint8_t* p, std::size_t len) {
      out.append(reinterpret_cast<const char*>(p), len);
    });
  }

  // Steps over the next `n` bytes; false when fewer remain.
  bool skip(std::uint64_t n) {
    return take(n, [](const std::uint8_t*, std::size_t) {});
  }

  // Steps over exhausted slices, so that `slice()` and `pos()` name the next byte.
  void skip_empty() {
    while (i_ < slices_.size() && pos_ == slices_[i_].size()) {
      ++i_;
      pos_ = 0;
    }
  }

  bool at_end() {
    skip_empty();
    return i_ == slices_.size();
  }

  std::size_t slice() const { return i_; }
  std::size_t pos() const { return pos_; }
  // Bytes read so far.
  std::size_t consumed() const { return consumed_; }

 private:
  template <typename Sink>
  bool take(std::uint64_t n, Sink&& sink) {
    while (n > 0) {
      skip_empty();
      if (i_ == slices_.size()) return false;
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, slices_[i_].size() - pos_));
      sink(slices_[i_].begin() + pos_, len);
      pos_ += len;
      consumed_ += len;
      n -= len;
    }
    return true;
  }

  const std::vector<grpc::Slice>& slices_;
  std::size_t i_ = 0, pos_ = 0, consumed_ = 0;
};

}  // namespace zembrix_sdk::rpc
