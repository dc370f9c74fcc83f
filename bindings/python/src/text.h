#pragma once

// Small text helpers shared by the classes of the module.

#include <string>
#include <string_view>

namespace zembrix_py {

bool valid_utf8(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property: ASCII
// blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). `text` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// A copy with ASCII capitals A..Z turned into small letters; nothing else changes.
std::string ascii_lower(std::string_view text);

}  // namespace zembrix_py
