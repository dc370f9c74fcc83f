#pragma once

namespace zembrix_sdk {

// The library's version, as Python sees it in `zembrix.__version__`.
inline constexpr const char* kVersion = "0.2.1";

}  // namespace zembrix_sdk
