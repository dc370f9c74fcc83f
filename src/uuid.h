#pragma once

// Random (version 4) UUIDs from the operating system's random source: channel ids travel as
// their text form, operation ids of Master mutations as their two 64-bit halves.

#include <array>
#include <cstdint>
#include <string>

namespace zembrix_sdk {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 16 bytes from the system's entropy source with the version set to 4 and the variant to the
  // RFC 4122 one.
  static Uuid random_v4();

  // Lower-case hyphenated text, 36 characters (8-4-4-4-12 hexadecimal digits).
  std::string to_string() const;
  // The most and the least significant 64 bits, as signed integers.
  std::int64_t high() const;
  std::int64_t low() const;
};

}  // namespace zembrix_sdk
