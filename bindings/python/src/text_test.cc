#include "text.h"

#include <gtest/gtest.h>

#include "glue.h"

namespace zembrix_py {
namespace {

TEST(TextTest, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("CACHE_Through"), "cache_through");
  EXPECT_EQ(ascii_lower("\u00c9T\u212a"), "\u00c9t\u212a");
}

TEST(TextTest, QuotedEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"bell\x07"
       "del\x7f",
       "\"bell\\u{7}del\\u{7f}\""},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},  // letters stay as they are
      {"e\u0301", "\"e\\u{301}\""},                              // combining mark escaped
      {"line\u2028sep", "\"line\\u{2028}sep\""},
  };
  for (const auto& c : cases) EXPECT_EQ(zembrix_py::quote_repr(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zembrix_py
