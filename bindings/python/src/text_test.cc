#include "text.h"

#include <gtest/gtest.h>

#include "glue.h"

namespace zembrix_py {
namespace {

TEST(TextTest, TrimWhitespaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_whitespace(" \t\n8\r\v\f"), "8");
  EXPECT_EQ(trim_whitespace("\u00a0\u3000m1:9200\u2003\u0085"), "m1:9200");
  EXPECT_EQ(trim_whitespace("a b"), "a b");
  EXPECT_EQ(trim_whitespace("\u200b8"), "\u200b8");  // zero-width space is not white space
  EXPECT_EQ(trim_whitespace("   "), "");
}

TEST(TextTest, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("CACHE_Through"), "cache_through");
  EXPECT_EQ(ascii_lower("\u00c9T\u212a"), "\u00c9t\u212a");
}

TEST(TextTest, ValidUtf8) {
  EXPECT_TRUE(valid_utf8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(valid_utf8("\xe2\x82"));      // truncated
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
  for (const auto& c : cases) EXPECT_EQ(zembrix_py::quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zembrix_py
