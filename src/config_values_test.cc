// The value rules of the configuration, the master URI and the properties text format.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config.h"

namespace zembrix_sdk {
namespace {

// Both ends lose ASCII space, tab, CR, LF, vertical tab and form feed, while the space inside "x
// y" stays.
TEST(ValueRulesTest, Trim) {
  EXPECT_EQ(trim(" \t\r\n x y \v\f"), "x y");
  // Unicode White_Space: NEL, NBSP, ideographic space, en quad, line separator.
  EXPECT_EQ(trim("\u0085\u00a0\u3000x\u2000\u2028"), "x");
  // Zero-width space is not White_Space.
  EXPECT_EQ(trim("\u200bx"), "\u200bx");
  // Text made only of white space trims to the empty string.
  EXPECT_EQ(trim("   "), "");
}

// Each text runs through three parsers of falling leniency. parse_bool trims and also takes 1 and
// 0. parse_bool_word takes only true or false, in any case, with no surrounding space.
// parse_exact_bool_word takes only the lowercase words.
TEST(ValueRulesTest, Booleans) {
  struct Case {
    std::string text;
    // Each field is the expected result of one parser; nullopt means that parser refuses the text.
    std::optional<bool> boolean, word, exact;
  };
  const Case cases[] = {
      {"true", true, true, true},
      {"false", false, false, false},
      {" TRUE ", true, std::nullopt, std::nullopt},
      {"1", true, std::nullopt, std::nullopt},
      {"0", false, std::nullopt, std::nullopt},
      {"False", false, false, std::nullopt},
      {"TRUE", true, true, std::nullopt},
      {" false", false, std::nullopt, std::nullopt},
      {"true ", true, std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt, std::nullopt},
      {"on", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  // The streamed text names which of the three parsers disagreed on a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_bool(c.text), c.boolean) << "boolean '" << c.text << "'";
    EXPECT_EQ(parse_bool_word(c.text), c.word) << "boolean word '" << c.text << "'";
    EXPECT_EQ(parse_exact_bool_word(c.text), c.exact) << "exact boolean word '" << c.text << "'";
  }
}

// The bounds are exact: 2147483647 passes and 2147483648 (one past the int32 maximum) is refused.
TEST(ValueRulesTest, Integers) {
  EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i32("2147483647"), 2147483647);
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_i32("+7"), 7);
  EXPECT_EQ(parse_i32("007"), 7);
  // A leading '+' and leading zeros are accepted, but surrounding space, fractions, separators,
  // hex and doubled signs are not.
  for (const char* bad : {"+", "-", "", " 7", "7 ", "7.0", "1_000", "0x10", "+-1", "--1", "abc"}) {
    EXPECT_EQ(parse_i32(bad), std::nullopt) << "'" << bad << "'";
  }
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  // An unsigned parse refuses a minus sign even on a small value, yet accepts "+0".
  EXPECT_EQ(parse_u64("-1"), std::nullopt);
  EXPECT_EQ(parse_u64("+0"), 0u);
  // Ports stop at 65535; 65536 and negatives are refused.
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("65536"), std::nullopt);
  EXPECT_EQ(parse_port("-1"), std::nullopt);
}

// Digits may be missing on one side of the point but not both, so "." fails. An exponent needs
// digits, so "1e" fails. The words Infinity, inf and NaN are accepted, while hex floats and
// nan(...) payloads are not.
TEST(ValueRulesTest, DecimalNumbers) {
  EXPECT_EQ(parse_f32("0.015"), 0.015f);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  EXPECT_EQ(parse_f64("+2.5e-1"), 0.25);
  EXPECT_EQ(parse_f64("1E3"), 1000.0);
  EXPECT_EQ(parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f32("inf"), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  // The float maximum is about 3.4e38, so 1e40 becomes infinity for parse_f32 instead of failing.
  EXPECT_EQ(parse_f32("1e40"), std::numeric_limits<float>::infinity()) << "rounded to the width";
  for (const char* bad : {"", " 1", "1 ", ".", "e5", "1e", "0x1p3", "nan(1)", "++1", "1,5", "abc"}) {
    EXPECT_EQ(parse_f64(bad), std::nullopt) << "'" << bad << "'";
  }
}

// Unit words are case-insensitive and may follow a space, and the whole text is trimmed. A bare
// number counts as milliseconds and negatives are allowed, while fractions, plural forms like
// "seconds" or "mins", "us" and "w" are refused.
TEST(ValueRulesTest, Durations) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Four hundred nines lie beyond the largest finite double, so this text checks saturation when
  // the number cannot be held at all.
  const std::string beyond_double(400, '9');
  const std::string minus_beyond_double = "-" + beyond_double + "s";
  // 106751991167d is 106751991167 × 86400000 = 9223372036828800000, still below the int64 maximum
  // 9223372036854775807. One more day gives 9223372036915200000, which saturates. 9007199254740993
  // is 2^53 + 1 and comes back as 2^53.
  const Case cases[] = {
      {"30s", 30000},
      {"30 SEC", 30000},
      {" 2m ", 120000},
      {"1d", 86400000},
      {"500", 500},
      {"500ms", 500},
      {"1 millisecond", 1},
      {"3 hr", 10800000},
      {"1Hour", 3600000},
      {"2 minute", 120000},
      {"-5s", -5000},
      {"+0", 0},
      {"-1", -1},
      {"1.5s", std::nullopt},
      {"30 seconds", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"5us", std::nullopt},
      {"1w", std::nullopt},
      {"+", std::nullopt},
      {"5 mins", std::nullopt},
      // Beyond a signed 64-bit millisecond count: saturated, never wrapped or refused.
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807d", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775807d", std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"106751991168d", std::numeric_limits<std::int64_t>::max()},
      {beyond_double.c_str(), std::numeric_limits<std::int64_t>::max()},
      {minus_beyond_double.c_str(), std::numeric_limits<std::int64_t>::min()},
      // Below 2^63 the double product is truncated; above 2^53 the lowest digits go.
      {"10000000000000", 10000000000000},
      {"106751991167d", 9223372036828800000},
      {"9007199254740993", 9007199254740992},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration_ms(c.text), c.ms) << "'" << c.text << "'";
}

TEST(ValueRulesTest, ByteSizes) {
  using R = std::expected<std::uint64_t, std::string>;
  struct Case {
    const char* text;
    R result;
  };
  // KB, MB and GB are case-insensitive powers of 1024, so 64MB is 64 × 1048576 = 67108864.
  // 17179869184 is 2^34, and in GB it gives 2^64, one past the u64 maximum, which is reported as
  // an overflow. A number already too large before any unit gets the integer parse message
  // instead.
  const Case cases[] = {
      {"64MB", 67108864},
      {" 64 mb ", 67108864},
      {"5 kb", 5120},
      {"5kB", 5120},
      {"2GB", 2147483648},
      {"1024", 1024},
      {"0KB", 0},
      {"+3", 3},
      {"1.5GB", std::unexpected("invalid byte size '1.5GB': invalid digit found in string")},
      {"GB", std::unexpected("invalid byte size 'GB': cannot parse integer from empty string")},
      {"", std::unexpected("invalid byte size '': cannot parse integer from empty string")},
      {"-1", std::unexpected("invalid byte size '-1': invalid digit found in string")},
      {"5K", std::unexpected("invalid byte size '5K': invalid digit found in string")},
      {"1TB", std::unexpected("invalid byte size '1TB': invalid digit found in string")},
      {"5KiB", std::unexpected("invalid byte size '5KiB': invalid digit found in string")},
      {"99999999999999999999",
       std::unexpected("invalid byte size '99999999999999999999': number too large to "
                       "fit in target type")},
      {"17179869184GB", std::unexpected("byte size '17179869184GB' overflows u64")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_size(c.text), c.result) << "'" << c.text << "'";
}

// Items are split on commas and trimmed; empty items are dropped while order and duplicates are
// kept.
TEST(ValueRulesTest, Lists) {
  EXPECT_EQ(parse_list("a, b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse_list(",, "), std::vector<std::string>{});
  EXPECT_EQ(parse_list(""), std::vector<std::string>{});
  EXPECT_EQ(parse_list("x,x"), (std::vector<std::string>{"x", "x"}));
}

TEST(ValueRulesTest, Enumerations) {
  // Write types match in any case but are not trimmed, and the error lists every accepted name.
  EXPECT_EQ(parse_write_type("Must_Cache"), WriteType::MustCache);
  EXPECT_EQ(parse_write_type("ASYNC_THROUGH"), WriteType::AsyncThrough);
  EXPECT_EQ(
      parse_write_type(" through"),
      std::unexpected("unknown write type ' through'. Expected one of: must_cache, try_cache, cache_through, "
                      "through, async_through"));
  // Wire values are numbers such as 4 for Through and 1 for MustCache. An unknown number such as 6
  // gives nullopt rather than an error.
  EXPECT_EQ(write_type_wire_value(WriteType::Through), 4);
  EXPECT_EQ(write_type_from_wire(1), WriteType::MustCache);
  EXPECT_EQ(write_type_from_wire(6), std::nullopt);

  // Kerberos and custom are recognised names but are refused with their own message. Unknown text,
  // including a leading space, gets the generic message.
  EXPECT_EQ(parse_auth_type("NOSASL"), AuthType::NoSasl);
  EXPECT_EQ(parse_auth_type("No_Sasl"), AuthType::NoSasl);
  EXPECT_EQ(parse_auth_type("simple"), AuthType::Simple);
  EXPECT_EQ(parse_auth_type("Kerberos"),
            std::unexpected("KERBEROS authentication is not yet implemented; use NOSASL or SIMPLE"));
  EXPECT_EQ(parse_auth_type("custom"),
            std::unexpected("CUSTOM authentication is not yet implemented; use NOSASL or SIMPLE"));
  EXPECT_EQ(parse_auth_type(" simple"),
            std::unexpected("unknown authentication type ' simple'. Currently supported: nosasl, simple"));

  // Eviction names are trimmed, the hyphen in s3-fifo is optional, and the error echoes the
  // trimmed name in upper case.
  EXPECT_EQ(parse_eviction_policy(" s3-fifo "), EvictionPolicy::S3Fifo);
  EXPECT_EQ(parse_eviction_policy("S3FIFO"), EvictionPolicy::S3Fifo);
  EXPECT_EQ(parse_eviction_policy("lfu"), EvictionPolicy::Lfu);
  EXPECT_EQ(parse_eviction_policy("arc"), std::unexpected("unknown cache evictor type: ARC"));
  EXPECT_EQ(parse_eviction_policy(" lfu2 "), std::unexpected("unknown cache evictor type: LFU2"));

  // Hyphens and underscores in the schedule name do not matter, but the text is not trimmed. The
  // error repeats the input verbatim after "schedule: ", which gives the double space seen below.
  EXPECT_EQ(parse_master_pool_schedule("P-2-C"), MasterPoolSchedule::P2c);
  for (const char* rr : {"Round-Robin", "round_robin", "ROUND-ROBIN", "roundrobin"}) {
    EXPECT_EQ(parse_master_pool_schedule(rr), MasterPoolSchedule::RoundRobin) << rr;
  }
  EXPECT_EQ(parse_master_pool_schedule(" p2c"), std::unexpected("unknown master pool schedule:  p2c"));

  // Load types are trimmed. A numeric text such as "0" gives nullopt, with no error message.
  EXPECT_EQ(parse_load_metadata_type(" always "), LoadMetadataType::Always);
  EXPECT_EQ(parse_load_metadata_type("Never"), LoadMetadataType::Never);
  EXPECT_EQ(parse_load_metadata_type("0"), std::nullopt);

  // debug_name spells the enumerator, while display_name gives the lowercase configuration word.
  EXPECT_EQ(debug_name(EvictionPolicy::S3Fifo), "S3Fifo");
  EXPECT_EQ(debug_name(AuthType::NoSasl), "NoSasl");
  EXPECT_EQ(display_name(AuthType::NoSasl), "nosasl");
  EXPECT_EQ(debug_name(LoadMetadataType::Once), "Once");
  EXPECT_EQ(debug_name(WriteType::CacheThrough), "CacheThrough");
}

// Addresses are split on commas and trimmed, with empty entries dropped and duplicates kept. The
// root is the rest after the first '/', with trailing slashes removed; inner double slashes,
// spaces and percent escapes are kept as written, and a bare "//" leaves the root empty.
TEST(MasterUriTest, Parses) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses;
    std::string root;
  };
  const Case cases[] = {
      {"zmx://m1:9200", {"m1:9200"}, ""},
      {"zmx://m1:9200, m2:9200 ,m3:9200/data/", {"m1:9200", "m2:9200", "m3:9200"}, "/data"},
      {"zmx://m1:9200,,m1:9200", {"m1:9200", "m1:9200"}, ""},
      {"zmx://m1:9200//", {"m1:9200"}, ""},
      {"zmx://m1:9200/a b/", {"m1:9200"}, "/a b"},
      {"zmx://m1:9200/a//b/", {"m1:9200"}, "/a//b"},
      {"zmx://m1:9200/%20x", {"m1:9200"}, "/%20x"},
  };
  for (const auto& c : cases) {
    auto uri = parse_master_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << c.text;
    EXPECT_EQ(uri->addresses, c.addresses) << c.text;
    EXPECT_EQ(uri->root, c.root) << c.text;
  }
}

TEST(MasterUriTest, Refuses) {
  using K = MasterUriError::Kind;
  struct Case {
    const char* text;
    K kind;
  };
  const Case cases[] = {
      {"ZMX://m1:9200", K::InvalidUri},
      {"tcp://m1:9200", K::InvalidUri},
      {"zmx:/", K::InvalidUri},
      {"", K::InvalidUri},
      {" zmx://m1", K::InvalidUri},
      {"zmx://", K::NoMasterAddresses},
      {"zmx:///data", K::NoMasterAddresses},
      {"zmx://,/x", K::NoMasterAddresses},
      {"zmx:// ", K::NoMasterAddresses},
  };
  for (const auto& c : cases) {
    auto uri = parse_master_uri(c.text);
    ASSERT_FALSE(uri.has_value()) << c.text;
    EXPECT_EQ(uri.error().kind, c.kind) << c.text;
    EXPECT_EQ(uri.error().input, c.text);
  }
  EXPECT_EQ(parse_master_uri("zmx://").error().to_string(),
            "Zembrix URI has no master addresses: \"zmx://\"");
  // to_string quotes the input and escapes its quote and newline.
  EXPECT_EQ(parse_master_uri("tcp://a\"b\n").error().to_string(),
            "invalid Zembrix URI (expected 'zmx://<host:port>[,...][/path]'): \"tcp://a\\\"b\\n\"");
}

// A line with '=' splits at its first '=', so "a:b=c" has the key "a:b". ':' separates lines like
// "b: 2". Lines without a separator or with an empty key are skipped. Keys keep their case and a
// later duplicate wins. A '#' after a value stays part of it, and a trailing backslash and quotes
// stay literal.
TEST(PropertiesTextTest, Syntax) {
  PropertiesMap expected = {{"a", "1"},
                            {"b", "2"},
                            {"c", "x=y"},
                            {"a:b", "c"},
                            {"key", ""},
                            {"dup", "second"},
                            {"note", "v # not a comment"},
                            {"Upper.Key", "u"},
                            {"back", "x\\"},
                            {"q", "\"v\""}};
  std::string text =
      "a = 1\n"
      "b: 2\n"
      "c=x=y\n"
      "a:b=c\n"
      "   \n"
      "  # comment = 1\n"
      "! also = comment\n"
      "no separator here\n"
      "=value\n"
      "key=\n"
      "dup=first\n"
      "dup=second\n"
      "note = v # not a comment\n"
      "Upper.Key=u\n"
      "back=x\\\n"
      "q=\"v\"";  // a last line without a line feed counts
  EXPECT_EQ(parse_properties(text), expected);
  // Windows line ends parse exactly as line feeds.
  std::string crlf;
  // The CRLF copy puts a CR before each LF, so only the line ends differ.
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(parse_properties(crlf), expected);
}

TEST(PropertiesTextTest, CarriageReturnAloneIsPartOfTheLine) {
  // A lone CR is not a line break; it is trimmed only at the ends of a line.
  EXPECT_EQ(parse_properties("a=1\rb=2\n"), (PropertiesMap{{"a", "1\rb=2"}}));
}

}  // namespace
}  // namespace zembrix_sdk
