/*
 * Generates random version 4 UUIDs and renders them as hyphenated hex text or as two signed 64-bit
 * halves. random_v4 fills the 16 bytes four at a time from a per-thread random_device, then
 * overwrites the version and variant bits.
 */
#include "uuid.h"

#include <random>

namespace zembrix_sdk {

Uuid Uuid::random_v4() {
  // std::random_device reads the kernel's random source on Linux; one device per thread avoids
  // reopening it for every id.
  thread_local std::random_device device;
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.bytes.size(); i += 4) {
    std::uint32_t word = device();
    // Each 32-bit word is stored low byte first.
    for (std::size_t j = 0; j < 4; ++j) uuid.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // The upper nibble of byte 6 becomes 4. Byte 8 keeps its low six bits and gets 1, 0 as its top
  // two bits.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

namespace {
std::int64_t half(const std::array<std::uint8_t, 16>& bytes, std::size_t from) {
  std::uint64_t v = 0;
  // The bytes are read big-endian, so bytes[from] is the most significant. The signed cast turns a
  // set top bit into a negative value.
  for (std::size_t i = from; i < from + 8; ++i) v = (v << 8) | bytes[i];
  return static_cast<std::int64_t>(v);
}
}  // namespace

std::int64_t Uuid::high() const { return half(bytes, 0); }
std::int64_t Uuid::low() const { return half(bytes, 8); }

}  // namespace zembrix_sdk
