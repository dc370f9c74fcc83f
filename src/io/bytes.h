#pragma once

// `Bytes`: a shared, immutable byte buffer. Copies share the bytes; a slice shares them too.
// The owner of the memory is type-erased, so a buffer can stand over a `std::string`, a received
// gRPC slice or any other storage without copying it.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zembrix_sdk::io {

class Bytes {
 public:
  Bytes() = default;
  // Views `size` bytes at `data`, kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Takes over a string (no copy of its bytes).
  static Bytes from_string(std::string s) {
    if (s.empty()) return {};
    auto owned = std::make_shared<const std::string>(std::move(s));
    const char* p = owned->data();
    std::size_t n = owned->size();
    return Bytes(std::move(owned), p, n);
  }
  static Bytes copy_of(std::string_view s) { return from_string(std::string(s)); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  std::string to_string() const { return std::string(view()); }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // Bytes [offset, offset + length) of this buffer, sharing its memory. The range is clamped to
  // the buffer.
  Bytes slice(std::size_t offset, std::size_t length) const {
    if (offset >= size_) return {};
    return Bytes(owner_, data_ + offset, std::min(length, size_ - offset));
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zembrix_sdk::io
