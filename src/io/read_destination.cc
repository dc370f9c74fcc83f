#include "io/read_destination.h"

namespace zembrix_sdk::io {

rt::Task<Result<char*>> BufferDestination::reserve(std::size_t size) {
  // Uninitialised: the read writes every byte before the buffer is shared.
  buffer_ = std::make_shared_for_overwrite<char[]>(size);
  co_return buffer_.get();
}

Bytes BufferDestination::bytes(std::size_t size) const {
  if (!buffer_ || size == 0) return {};
  const char* data = buffer_.get();
  return Bytes(buffer_, data, size);
}

}  // namespace zembrix_sdk::io
