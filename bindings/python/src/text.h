#pragma once

// Small text helpers shared by the classes of the module.

#include <string>
#include <string_view>

namespace zembrix_py {

// A copy with ASCII capitals A..Z turned into small letters; nothing else changes.
std::string ascii_lower(std::string_view text);

}  // namespace zembrix_py
