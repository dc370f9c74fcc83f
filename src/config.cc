/*
 * Turns configuration text into a ZembrixConfig record and keeps two of its flags current at run
 * time. Raw values come from properties text, parsed by parse_properties, and from environment
 * variables. Each setting goes through take, which looks the key up, converts it with a value rule
 * such as parse_duration_ms or parse_byte_size, and hands the result to a store lambda that checks
 * a condition before writing the field. load picks the first existing file among
 * properties_search_candidates, builds the record from defaults plus that file, then lets
 * apply_env overwrite it. validate checks limits on a finished record, and ConfigRefresher re-runs
 * a loader at most once per interval to update the transparent-acceleration and lumkeeper flags,
 * using a mutex and atomics.
 */
#include "config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "logging/logging.h"
#include "utf8_internal.h"

namespace zembrix_sdk {

namespace {

// Log target passed to ZMX_WARN and ZMX_DEBUG for the malformed-URI warning and the refresher's
// reload messages.
constexpr std::string_view kLogTarget = "zembrix_sdk::config";

// ---- UTF-8 helpers ----

bool is_white_space(char32_t c) {
  // Matches the code points with the Unicode White_Space property, so trim strips a no-break space
  // (0xA0), an ideographic space (0x3000) or a carriage return just as it strips an ASCII blank.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Only the 26 ASCII capitals change. Every other byte passes through untouched, including each
// byte of a multibyte UTF-8 sequence, so lower-casing never breaks an encoding.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns a lowered copy; used where a rule compares against fixed lower-case words or units.
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Compares byte by byte, so texts of different byte length are never equal, and non-ASCII bytes
// must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Sign handling shared by the integer rules: returns the digits after an optional sign, or
// nothing when the text is not sign-then-digits.
struct SignedDigits {
  // Set only when a '-' was taken, which split_sign allows only for signed targets; a '+' leaves
  // it false.
  bool negative;
  // View into the caller's text, never empty and holding only '0' to '9'.
  std::string_view digits;
};
// Examples: "+42" gives {false, "42"}. "-" and "+" give nothing because no digit follows. With
// allow_minus false, "-5" gives nothing because '-' then fails the digit check. No white space is
// skipped, so " 5" is refused.
std::optional<SignedDigits> split_sign(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return SignedDigits{negative, text};
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // Unsigned targets refuse a leading '-', even on "-0".
  auto sd = split_sign(text, std::is_signed_v<T>);
  if (!sd) return std::nullopt;
  // Parse the magnitude unsigned, then apply the sign, so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(sd->digits.data(), sd->digits.data() + sd->digits.size(), magnitude);
  // A magnitude beyond u64 comes back as result_out_of_range and is refused like any other
  // failure.
  if (ec != std::errc() || ptr != sd->digits.data() + sd->digits.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    constexpr std::uint64_t max_pos = static_cast<U>(std::numeric_limits<T>::max());
    if (sd->negative) {
      // The negative side holds one more value than the positive side.
      if (magnitude > max_pos + 1) return std::nullopt;
      // Worked for int32: "-2147483648" has magnitude 2147483648, one more than max_pos, so it
      // passes. magnitude - 1 = 2147483647 is negated and 1 is subtracted, which gives the minimum
      // without negating a value that does not fit. For "-0", magnitude - 1 wraps to the all-ones
      // u64, which casts to -1, and -(-1) - 1 gives 0.
      return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
    if (magnitude > max_pos) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    // For uint16 (parse_port), "65535" passes and "65536" is refused.
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

template <typename T>
std::optional<T> parse_float(std::string_view text) {
  std::string_view body = text;
  // A leading '+' is dropped because the from_chars call below takes '-' but not '+'. A second
  // sign after it, as in "+-1", is refused.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // Special values in any letter case, with an optional sign.
  std::string_view word = body[0] == '-' ? body.substr(1) : body;
  bool neg = body[0] == '-';
  // Word forms are matched in any letter case before the digit scan, so "-INF" and "+Infinity"
  // give signed infinities.
  if (iequals_ascii(word, "inf") || iequals_ascii(word, "infinity")) {
    return neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  // A '-' before "nan" is accepted, but the result is the positive quiet NaN.
  if (iequals_ascii(word, "nan")) return std::numeric_limits<T>::quiet_NaN();
  // Plain decimal form only: digits, one ".", an exponent; nothing from_chars would add
  // (hex floats, "nan(...)") is accepted.
  std::size_t i = neg ? 1 : 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and
  // "-" do not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An 'e' must be followed by digits after its optional sign, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any trailing byte refuses the whole text, white space included; callers that want trimming
  // must trim first.
  if (i != body.size()) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // On out of range, from_chars stores no value. strtof or strtod then gives the rounded result
  // instead, such as infinity for "1e999", or zero or a subnormal for "1e-999". The copy supplies
  // the terminating null that those functions need.
  if (ec == std::errc::result_out_of_range) {
    // Round as the type does: overflow to infinity, underflow towards zero.
    std::string copy(body);
    if constexpr (std::is_same_v<T, float>) {
      return std::strtof(copy.c_str(), nullptr);
    } else {
      return std::strtod(copy.c_str(), nullptr);
    }
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

// Milliseconds as a configuration time span; nothing when negative.
std::optional<Duration> span_from_ms(std::int64_t ms) {
  // Negative counts give nothing, so callers that accept them must deal with the sign first.
  if (ms < 0) return std::nullopt;
  return Duration(ms);
}
// Beyond the span's range the span saturates, as the duration rule does.
std::optional<Duration> span_from_unsigned_ms(std::uint64_t ms) {
  // Example: u64 max is larger than any span count, so it becomes Duration::max() instead of
  // turning negative when cast to int64.
  if (ms > static_cast<std::uint64_t>(Duration::max().count())) return Duration::max();
  return span_from_ms(static_cast<std::int64_t>(ms));
}

// ---- Sources of raw values ----

std::optional<std::string> env_value(const char* name) {
  // Reads the process environment on each call; nothing is cached, so the next call sees any
  // change.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 is treated as unset rather than passed on.
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Applies one setting: looks the value up, converts it by `rule`, and hands a converted value
// to `store`, which checks the setting's condition and stores. A missing value, a rule that
// gives no value or an error, and a failed condition all leave the setting unchanged.
template <typename Source, typename Rule, typename Store>
void take(const Source& source, std::string_view key, Rule rule, Store store) {
  // source returns an optional string. That string lives in raw for the rest of this call, which
  // matters because rules such as as_string return views into it.
  auto raw = source(key);
  if (!raw) return;
  // rule may return std::optional or std::expected. Both test false on failure, and an expected's
  // error text is dropped here without being logged.
  auto parsed = rule(std::string_view(*raw));
  if (!parsed) return;
  store(*parsed);
}

// Stores that check a condition.
auto store_to(auto& field) {
  // Stores without a check. The lambda holds a reference to field, so it must run while that
  // record exists; every use here calls it inside take.
  return [&field](auto v) { field = v; };
}
auto store_if_positive(std::int32_t& field) {
  return [&field](std::int32_t v) {
    // Zero and negative values are ignored, leaving the previous value.
    if (v > 0) field = v;
  };
}
auto store_if_nonzero(std::uint64_t& field) {
  return [&field](std::uint64_t v) {
    // Zero is ignored; used for sizes and counts that must stay positive.
    if (v != 0) field = v;
  };
}
auto store_zero_as_one(std::uint64_t& field) {
  // Zero is raised to 1 instead of being ignored, so "0" for a pool size gives a pool of one.
  return [&field](std::uint64_t v) { field = v == 0 ? 1 : v; };
}
auto store_if_not_empty(std::string& field) {
  return [&field](std::string_view v) {
    // Copies out of the view, which points into take's raw string and would dangle after take
    // returns.
    if (!v.empty()) field = std::string(v);
  };
}
auto store_optional_if_not_empty(std::optional<std::string>& field) {
  return [&field](std::string_view v) {
    if (!v.empty()) field = std::string(v);
  };
}
auto store_list_if_not_empty(std::vector<std::string>& field) {
  return [&field](std::vector<std::string> v) {
    // An empty list, such as " , ," through parse_list, leaves the field as it was.
    if (!v.empty()) field = std::move(v);
  };
}
// A time limit: 1 ms or more.
auto store_timeout(Duration& field) {
  return [&field](std::int64_t ms) {
    // parse_duration_ms can saturate to the int64 limits. Negative results, the saturated minimum
    // among them, are refused here, and so is 0.
    if (ms < 1) return;
    if (auto d = span_from_ms(ms)) field = *d;
  };
}
// A period given as plain milliseconds: 1000 or more.
auto store_period_ms(Duration& field) {
  return [&field](std::uint64_t ms) {
    // Example: "999" is ignored and "1000" gives a 1000 ms span. The value is always a bare count,
    // because parse_u64 feeds this store and accepts no unit.
    if (ms < 1000) return;
    if (auto d = span_from_unsigned_ms(ms)) field = *d;
  };
}
// 0 ms or less is stored as a zero span.
auto store_expiration(Duration& field) {
  return [&field](std::int64_t ms) {
    // Unlike store_timeout, zero and negative values are kept as a zero span instead of being
    // ignored.
    if (ms <= 0) {
      field = Duration::zero();
    } else if (auto d = span_from_ms(ms)) {
      field = *d;
    }
  };
}
auto store_write_type(std::optional<std::int32_t>& field) {
  // The field holds the numeric wire value of the write type, not the enumerator itself.
  return [&field](WriteType t) { field = write_type_wire_value(t); };
}

// Passes the text through unchanged and untrimmed; the view points into take's raw string.
auto as_string = [](std::string_view s) { return std::optional<std::string_view>(s); };
// parse_list never fails, so a present key always reaches the store, and the store decides what to
// do with an empty list.
auto list_rule = [](std::string_view s) { return std::optional<std::vector<std::string>>(parse_list(s)); };
// Adapts parse_byte_size as a rule. take drops its error text, so a bad size leaves the field
// unchanged.
auto byte_size_rule = [](std::string_view s) { return parse_byte_size(s); };

// Sets the master settings from a non-empty address list, keeping their form: the first is the
// primary; the list is kept only when it has two or more entries.
void set_master_addresses(ZembrixConfig& c, std::vector<std::string> addrs) {
  // Precondition: addrs is non-empty. Both callers check this before calling.
  c.master_addr = addrs.front();
  if (addrs.size() >= 2) {
    c.master_addrs = std::move(addrs);
  } else {
    // A single address clears any list left by the file or the defaults, so master_addresses()
    // then returns only master_addr.
    c.master_addrs.clear();
  }
}

// Function-local static, constructed once on first use. Its value is read and written only under
// system_config_dir_mutex().
std::optional<std::filesystem::path>& system_config_dir_override() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}
std::mutex& system_config_dir_mutex() {
  static std::mutex m;
  return m;
}

std::string utf8_error_text() { return "stream did not contain valid UTF-8"; }

// Example: "/data//" becomes "/data" and "/" becomes empty, which apply_env treats as no root.
std::string strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

// ---- Enumerations ----

std::optional<WriteType> write_type_from_wire(std::int32_t wire) {
  // Wire values are 1-based: 1 maps to the first enumerator and 5 to the fifth. Zero, negatives
  // and values above 5 give nothing.
  if (wire < 1 || wire > 5) return std::nullopt;
  return static_cast<WriteType>(wire - 1);
}

std::string_view debug_name(WriteType t) {
  static constexpr std::array<std::string_view, 5> names = {"MustCache", "TryCache", "CacheThrough",
                                                            "Through", "AsyncThrough"};
  // Indexes by the enumerator's value, so the array order must match the WriteType order.
  return names[static_cast<int>(t)];
}
// Any value other than NoCache prints as "Cache".
std::string_view debug_name(ReadType t) { return t == ReadType::NoCache ? "NoCache" : "Cache"; }
std::string_view debug_name(AuthType t) { return t == AuthType::NoSasl ? "NoSasl" : "Simple"; }
std::string_view debug_name(EvictionPolicy p) {
  switch (p) {
    case EvictionPolicy::Lru:
      return "Lru";
    case EvictionPolicy::Lfu:
      return "Lfu";
    case EvictionPolicy::S3Fifo:
      return "S3Fifo";
  }
  // Reached only for a value outside the three enumerators, which then prints as the first one.
  return "Lru";
}
std::string_view debug_name(LoadMetadataType t) {
  switch (t) {
    case LoadMetadataType::Never:
      return "Never";
    case LoadMetadataType::Once:
      return "Once";
    case LoadMetadataType::Always:
      return "Always";
  }
  // Same pattern: a value outside the enumerators prints as "Once".
  return "Once";
}
// Lower-case form for user-facing text, unlike the capitalised debug_name.
std::string_view display_name(AuthType t) { return t == AuthType::NoSasl ? "nosasl" : "simple"; }

// ---- Value rules ----

bool is_valid_utf8(std::string_view text) {
  // decode_at returns the byte length of the character at i, or 0 when the bytes there are not a
  // valid sequence. The loop stops at the first such position. Empty text counts as valid.
  for (std::size_t i = 0; i < text.size();) {
    auto [len, cp] = utf8_internal::decode_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  // Forward pass: skip leading white-space characters, stopping at the first non-blank or
  // undecodable one.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [len, cp] = utf8_internal::decode_at(text, begin);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    // Walks back over at most three continuation bytes (10xxxxxx), the most a UTF-8 character has
    // after its lead byte. Example: for text ending in C2 A0, start begins at A0 and steps back to
    // C2, which decodes to U+00A0 with length 2. Since start + 2 == end and the character is white
    // space, end moves to start.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [len, cp] = utf8_internal::decode_at(text, start);
    // The decoded character must end exactly at end. Otherwise the bytes are malformed, trimming
    // stops, and they stay in place.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  // Returns a view into text, not a copy.
  return text.substr(begin, end - begin);
}

// Trims first, then takes "true" or "false" in any letter case, or the digits "1" and "0". Texts
// such as "yes" or "01" give nothing.
std::optional<bool> parse_bool(std::string_view text) {
  std::string_view t = trim(text);
  if (iequals_ascii(t, "true") || t == "1") return true;
  if (iequals_ascii(t, "false") || t == "0") return false;
  return std::nullopt;
}

// Full Unicode lower-casing maps no non-ASCII character to a letter of "true" or "false", so
// ASCII lower-casing decides the same texts.
std::optional<bool> parse_bool_word(std::string_view text) {
  // No trimming and no digits here: "True" passes, but " true" and "1" give nothing.
  std::string lower = ascii_lowered(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

// Exact lower case only, so "True" gives nothing.
std::optional<bool> parse_exact_bool_word(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// None of these parsers trims. Properties values arrive already trimmed by parse_properties, but
// environment values do not, so " 3" from the environment is ignored.
std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_decimal<std::int32_t>(text); }
std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_decimal<std::int64_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }
// A port is any uint16, including 0.
std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_decimal<std::uint16_t>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }

// Accepts an optional sign, decimal digits, optional white space and an optional unit. Examples: "
// 90 s " gives 90 * 1000 = 90000, and "2 Min" gives 120000. "1.5s" gives nothing because ".5s" is
// not a known unit.
std::optional<std::int64_t> parse_duration_ms(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  std::size_t digits_begin = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == digits_begin) return std::nullopt;
  std::string_view digits = t.substr(digits_begin, i - digits_begin);
  // Trimming the rest also allows white space between number and unit. An empty rest means
  // milliseconds.
  std::string unit = ascii_lowered(trim(t.substr(i)));
  double factor;
  if (unit.empty() || unit == "ms" || unit == "millisecond") {
    factor = 1;
  } else if (unit == "s" || unit == "sec" || unit == "second") {
    factor = 1000;
  } else if (unit == "m" || unit == "min" || unit == "minute") {
    factor = 60000;
  } else if (unit == "h" || unit == "hr" || unit == "hour") {
    factor = 3600000;
  } else if (unit == "d" || unit == "day") {
    factor = 86400000;
  } else {
    return std::nullopt;
  }
  // The number is taken in double precision, as the multiplication is; a run of digits too long
  // for a double is infinite, so it saturates below like any other product out of range.
  double number = std::numeric_limits<double>::infinity();
  // from_chars leaves number untouched on result_out_of_range, so a digit run beyond the double
  // range keeps the preset infinity.
  if (auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      ec != std::errc() && ec != std::errc::result_out_of_range) {
    return std::nullopt;
  }
  // Example: "-3h" gives -3 * 3600000 = -10800000.
  const double product = (negative ? -number : number) * factor;
  // 2^63 is exactly representable; anything at or beyond it does not fit a signed 64-bit count.
  constexpr double limit = 9223372036854775808.0;
  // Written as !(product < limit) so that +infinity and any value at or above 2^63 saturate to the
  // maximum.
  if (!(product < limit)) return std::numeric_limits<std::int64_t>::max();
  // Exactly -2^63 is not below -limit and casts to the int64 minimum; only values further down
  // saturate.
  if (product < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(product);
}

// Accepts a decimal count with an optional '+' and an optional KB, MB or GB suffix in any case, as
// powers of 1024. Example: "4 kb" gives 4 * 1024 = 4096. "4K" and "10B" fail because no recognised
// suffix is cut, so a letter stays among the digits.
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text) {
  std::string_view value = trim(text);
  std::uint64_t factor = 1;
  std::string_view number = value;
  // Upper-casing cannot make a non-ASCII character end the text with "KB", "MB" or "GB", so the
  // suffix is found on the last two bytes.
  if (value.size() >= 2 && ascii_upper(value.back()) == 'B') {
    char unit = ascii_upper(value[value.size() - 2]);
    if (unit == 'K') factor = 1ull << 10;
    if (unit == 'M') factor = 1ull << 20;
    if (unit == 'G') factor = 1ull << 30;
    // The suffix is cut only when a unit was recognised, and trimming again allows white space
    // before it.
    if (factor != 1) number = trim(value.substr(0, value.size() - 2));
  }
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid byte size '{}': {}", value, reason));
  };
  // "KB" alone reaches this branch, because nothing is left once the suffix is cut.
  if (number.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = number[0] == '+' ? number.substr(1) : number;
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  auto n = parse_u64(digits);
  // Every byte is a digit by now, so parse_u64 fails only when the count exceeds u64.
  if (!n) return fail("number too large to fit in target type");
  // Checks by division so that the multiplication below cannot wrap. Example: "17179869184GB" is
  // 2^34 * 2^30 = 2^64, and 2^34 exceeds (2^64 - 1) / 2^30 = 2^34 - 1, so it is refused.
  if (*n > std::numeric_limits<std::uint64_t>::max() / factor) {
    return std::unexpected(fmt::format("byte size '{}' overflows u64", value));
  }
  return *n * factor;
}

// Splits on every comma, trims each piece and drops empty pieces. Example: "a, ,b," gives {"a",
// "b"}, and an empty or all-blank text gives an empty list.
std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Matched in any letter case but untrimmed: "THROUGH" matches, " through" does not.
std::expected<WriteType, std::string> parse_write_type(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, WriteType>, 5> names = {{
      {"must_cache", WriteType::MustCache},
      {"try_cache", WriteType::TryCache},
      {"cache_through", WriteType::CacheThrough},
      {"through", WriteType::Through},
      {"async_through", WriteType::AsyncThrough},
  }};
  for (const auto& [name, type] : names) {
    if (iequals_ascii(text, name)) return type;
  }
  return std::unexpected(
      fmt::format("unknown write type '{}'. Expected one of: must_cache, try_cache, cache_through, through, "
                  "async_through",
                  text));
}

std::expected<AuthType, std::string> parse_auth_type(std::string_view text) {
  // Both spellings give NoSasl, and no trimming is done.
  if (iequals_ascii(text, "nosasl") || iequals_ascii(text, "no_sasl")) return AuthType::NoSasl;
  if (iequals_ascii(text, "simple")) return AuthType::Simple;
  // Recognised but refused with a specific message, so take leaves auth_type unchanged.
  if (iequals_ascii(text, "kerberos")) {
    return std::unexpected(
        std::string("KERBEROS authentication is not yet implemented; use NOSASL or SIMPLE"));
  }
  if (iequals_ascii(text, "custom")) {
    return std::unexpected(std::string("CUSTOM authentication is not yet implemented; use NOSASL or SIMPLE"));
  }
  return std::unexpected(
      fmt::format("unknown authentication type '{}'. Currently supported: nosasl, simple", text));
}

std::expected<EvictionPolicy, std::string> parse_eviction_policy(std::string_view text) {
  // Trims, then upper-cases. The error shows this normalised form, not the raw input.
  std::string upper(trim(text));
  for (char& c : upper) c = ascii_upper(c);
  if (upper == "LRU") return EvictionPolicy::Lru;
  if (upper == "LFU") return EvictionPolicy::Lfu;
  if (upper == "S3FIFO" || upper == "S3-FIFO") return EvictionPolicy::S3Fifo;
  return std::unexpected(fmt::format("unknown cache evictor type: {}", upper));
}

std::expected<MasterPoolSchedule, std::string> parse_master_pool_schedule(std::string_view text) {
  // ASCII lower-casing accepts exactly the texts that full Unicode lower-casing would; it only
  // differs in how a refused non-ASCII text is shown in the error.
  std::string normalised;
  for (char c : text) {
    // Each '-' and '_' is removed wherever it stands, so "round-robin", "ROUND_ROBIN" and "p-2-c"
    // all match. White space is not removed.
    if (c != '-' && c != '_') normalised.push_back(ascii_lower(c));
  }
  if (normalised == "roundrobin") return MasterPoolSchedule::RoundRobin;
  if (normalised == "p2c") return MasterPoolSchedule::P2c;
  return std::unexpected(fmt::format("unknown master pool schedule: {}", normalised));
}

std::optional<LoadMetadataType> parse_load_metadata_type(std::string_view text) {
  std::string_view t = trim(text);
  // Trims, then matches the three words in any letter case.
  if (iequals_ascii(t, "NEVER")) return LoadMetadataType::Never;
  if (iequals_ascii(t, "ONCE")) return LoadMetadataType::Once;
  if (iequals_ascii(t, "ALWAYS")) return LoadMetadataType::Always;
  return std::nullopt;
}

// ---- Master URI ----

std::string MasterUriError::to_string() const {
  switch (kind) {
    case Kind::InvalidUri:
      return fmt::format("invalid Zembrix URI (expected 'zmx://<host:port>[,...][/path]'): {}",
                         quote_escaped(input));
    case Kind::NoMasterAddresses:
      return fmt::format("Zembrix URI has no master addresses: {}", quote_escaped(input));
  }
  // Reached only for a Kind value outside the two handled above.
  return {};
}

std::expected<MasterUri, MasterUriError> parse_master_uri(std::string_view text) {
  constexpr std::string_view scheme = "zmx://";
  // The scheme is matched case-sensitively and must start the text, so callers trim beforehand.
  if (!text.starts_with(scheme)) {
    return std::unexpected(MasterUriError{MasterUriError::Kind::InvalidUri, std::string(text)});
  }
  std::string_view rest = text.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  MasterUri uri{parse_list(authority), strip_trailing_slashes(path)};
  if (uri.addresses.empty()) {
    return std::unexpected(MasterUriError{MasterUriError::Kind::NoMasterAddresses, std::string(text)});
  }
  return uri;
}

// ---- Properties text and file ----

PropertiesMap parse_properties(std::string_view text) {
  PropertiesMap map;
  std::size_t start = 0;
  // One line per '\n', with no continuation lines or escape sequences.
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    // The '\r' of a CRLF ending is cut here. On a last line without '\n', trim removes a trailing
    // '\r' anyway, since 0x0D counts as white space.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // A line is a comment when it begins with '#' or '!' after leading white space.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    // An '=' anywhere takes precedence over ':', so "a:b=c" gives key "a:b" and value "c". ':'
    // splits the line only when it holds no '='.
    std::size_t sep = line.find('=');
    if (sep == std::string_view::npos) sep = line.find(':');
    if (sep == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, sep));
    if (key.empty()) continue;
    // A later line with the same key replaces the earlier value.
    map.insert_or_assign(std::string(key), std::string(trim(line.substr(sep + 1))));
  }
  return map;
}

std::string ConfigFileError::to_string() const {
  return fmt::format("failed to read config file '{}': {}", path, message);
}

std::expected<std::string, ConfigFileError> read_properties_file(const std::filesystem::path& path) {
  auto fail = [&](std::string message) {
    return std::unexpected(
        ConfigFileError{ConfigFileError::Kind::ReadFailed, path.string(), std::move(message)});
  };
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; what was opened is then
  // judged by its own descriptor, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  // Closes the descriptor on every return path below, including each fail.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // A directory is reported with the system's EISDIR message.
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  // A device (/dev/zero, /dev/urandom), a FIFO or a socket may never end.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Early refusal from the size the file system reports, before anything is read.
  if (st.st_size > static_cast<off_t>(kMaxPropertiesFileBytes))
    return fail(fmt::format("larger than {} bytes", kMaxPropertiesFileBytes));
  std::string text;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxPropertiesFileBytes)
      return fail(fmt::format("larger than {} bytes", kMaxPropertiesFileBytes));
  }
  // The whole text must be valid UTF-8; otherwise the file fails as a whole.
  if (!is_valid_utf8(text)) return fail(utf8_error_text());
  return text;
}

// ---- The record ----

std::vector<std::string> ZembrixConfig::master_addresses() const {
  // Prefers the list, and otherwise returns a one-element list holding master_addr.
  if (!master_addrs.empty()) return master_addrs;
  return {master_addr};
}

ZembrixConfig ZembrixConfig::defaults() {
  ZembrixConfig c;
  // USER is tried before USERNAME. Each must be set and valid UTF-8 to count, and "unknown" is
  // used when neither is.
  if (auto user = env_value("USER")) {
    c.auth_username = *user;
  } else if (auto username = env_value("USERNAME")) {
    c.auth_username = *username;
  } else {
    c.auth_username = "unknown";
  }
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Online processor count, capped at 4 and at least 1. Example: 16 processors give 4, 2 give 2,
  // and a failed sysconf (-1) gives 1.
  c.worker_connection_pool_size = processors <= 0 ? 1 : std::min<std::uint64_t>(processors, 4);
  return c;
}

ZembrixConfig ZembrixConfig::with_master_addrs(std::vector<std::string> addrs) {
  ZembrixConfig c = defaults();
  // An empty list clears both master settings, which validate then refuses.
  if (addrs.empty()) {
    c.master_addr.clear();
    c.master_addrs.clear();
    return c;
  }
  c.master_addr = addrs.front();
  // Unlike set_master_addresses, this keeps the list even with a single entry.
  c.master_addrs = std::move(addrs);
  return c;
}

ZembrixConfig ZembrixConfig::from_properties_str(std::string_view text) {
  return from_properties_map(parse_properties(text));
}

bool ZembrixConfig::properties_set_master(const PropertiesMap& map) {
  // Follows the same choice as from_properties_map. The address-list key decides alone when
  // present and counts only if it yields at least one address. Otherwise the hostname key counts
  // just by being present, whatever its value.
  if (auto it = map.find("zembrix.master.rpc.addresses"); it != map.end())
    return !parse_list(it->second).empty();
  return map.contains("zembrix.master.hostname");
}

ZembrixConfig ZembrixConfig::from_properties_map(const PropertiesMap& map) {
  ZembrixConfig c = defaults();
  // Returns a copy of the map value, so rules and stores work on a string owned by take.
  auto get = [&](std::string_view key) -> std::optional<std::string> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };

  // Rows 1 to 3: the address list decides alone when present, even when its list is empty.
  if (auto addresses = get("zembrix.master.rpc.addresses")) {
    // A single address leaves master_addrs as defaults() set it; two or more replace it.
    auto list = parse_list(*addresses);
    if (!list.empty()) {
      c.master_addr = list.front();
      if (list.size() >= 2) c.master_addrs = std::move(list);
    }
  } else if (auto host = get("zembrix.master.hostname")) {
    std::uint16_t port = 9200;
    // A missing or unparsable port falls back to 9200. Example: hostname "m1" with port "x" gives
    // "m1:9200".
    if (auto p = get("zembrix.master.rpc.port")) port = parse_port(*p).value_or(9200);
    c.master_addr = fmt::format("{}:{}", *host, port);
  }

  // From here on, order matters only for keys that set the same field. Later calls overwrite
  // earlier ones, so each underscore alias below wins over its dotted key when both are valid.
  take(get, "zembrix.config.manager.rpc.addresses", list_rule,
       store_list_if_not_empty(c.config_manager_rpc_addresses));
  take(get, "zembrix.config.rpc.port", parse_port, store_to(c.config_rpc_port));
  take(get, "zembrix.security.authentication.type", parse_auth_type, store_to(c.auth_type));
  take(get, "zembrix.security.authorization.permission.enabled", parse_bool,
       store_to(c.authorization_permission_enabled));
  take(get, "zembrix.security.login.impersonation.username", as_string,
       store_if_not_empty(c.impersonation_username));
  take(get, "zembrix.security.login.username", as_string, store_if_not_empty(c.auth_username));
  take(get, "zembrix.user.client.transparent_acceleration.enabled", parse_bool,
       store_to(c.transparent_acceleration_enabled));
  take(get, "zembrix.user.client.transparent_acceleration.lumkeeper.enabled", parse_bool,
       store_to(c.lumkeeper_enabled));

  take(get, "zembrix.user.file.writetype.default", parse_write_type, store_write_type(c.write_type));
  take(get, "zembrix.user.file.replication.number", parse_i32, store_if_positive(c.file_replication_number));
  take(get, "zembrix.user.file.replication.durable", parse_i32,
       store_if_positive(c.file_replication_durable));
  take(get, "zembrix.user.file.replication.durable.min", parse_i32,
       store_if_positive(c.file_replication_durable_min));
  take(get, "zembrix.user.file.write.max.node.retry", parse_i32,
       store_if_positive(c.file_write_max_node_retry));
  take(get, "zembrix.user.block.worker.available.min.remain.bytes", byte_size_rule,
       store_to(c.block_worker_min_remain_bytes));
  take(get, "zembrix.user.block.worker.available.min.remain.ratio", parse_f32, [&](float v) {
    if (v >= 0) c.block_worker_min_remain_ratio = v;  // false for NaN
  });
  take(get, "zembrix.worker.read.cache.min.ratio", parse_f64, store_to(c.worker_read_cache_min_ratio));
  take(get, "zembrix.user.file.async.persist.flush.enabled", parse_bool,
       store_to(c.file_async_persist_flush_enabled));
  // Stored as the raw parsed count, with no unit handling and no range check, so negatives are
  // kept.
  take(get, "zembrix.user.file.persistence.initial.wait.time", parse_i64,
       store_to(c.file_persistence_initial_wait_time));
  take(get, "zembrix.user.file.persist.on.rename", parse_bool, store_to(c.file_persist_on_rename));
  take(get, "zembrix.user.local.ufs.client.ignore.block.stream.unknown.status", parse_bool,
       store_to(c.ignore_block_stream_unknown_status));
  take(get, "zembrix.user.file.check.block.replicas", parse_i32, [&](std::int32_t v) {
    // Zero is accepted here, unlike the settings that use store_if_positive.
    if (v >= 0) c.file_check_block_replicas = v;
  });
  take(get, "zembrix.user.file.read.max.node.retry", parse_i32,
       store_if_positive(c.file_read_max_node_retry));
  take(get, "zembrix.user.block.size.bytes.default", byte_size_rule, store_if_nonzero(c.block_size));
  take(get, "zembrix.user.network.data.transfer.chunk.size", byte_size_rule, store_if_nonzero(c.chunk_size));

  take(get, "zembrix.user.network.rpc.connect.timeout", parse_duration_ms, store_timeout(c.connect_timeout));
  take(get, "zembrix_connect_timeout", parse_duration_ms, store_timeout(c.connect_timeout));
  take(get, "zembrix.user.network.rpc.timeout", parse_duration_ms, store_timeout(c.request_timeout));
  take(get, "zembrix_request_timeout", parse_duration_ms, store_timeout(c.request_timeout));
  take(get, "zembrix.user.network.vpc.mapping.enabled", parse_bool, store_to(c.use_vpc_mapping));
  take(get, "zembrix_use_vpc_mapping", parse_bool, store_to(c.use_vpc_mapping));

  // The metrics flags use parse_bool_word, which refuses the "1" and "0" that parse_bool accepts.
  take(get, "zembrix.user.metrics.collection.enabled", parse_bool_word, store_to(c.metrics_enabled));
  // Intervals here are bare millisecond counts with no unit, and store_period_ms ignores values
  // below 1000.
  take(get, "zembrix.user.metrics.heartbeat.interval", parse_u64,
       store_period_ms(c.metrics_heartbeat_interval));
  take(get, "zembrix.user.app.id", as_string, store_optional_if_not_empty(c.app_id));
  take(get, "zembrix.metrics.pushgateway.enabled", parse_bool_word, store_to(c.pushgateway_enabled));
  take(get, "zembrix.metrics.pushgateway.endpoint", as_string, store_if_not_empty(c.pushgateway_endpoint));
  take(get, "zembrix.metrics.pushgateway.push.interval", parse_u64,
       store_period_ms(c.pushgateway_push_interval));
  take(get, "zembrix.metrics.pushgateway.job", as_string, store_if_not_empty(c.pushgateway_job));
  take(get, "zembrix.metrics.pushgateway.instance", as_string,
       store_optional_if_not_empty(c.pushgateway_instance));

  take(get, "zembrix.user.client.cache.enabled", parse_bool, store_to(c.cache_enabled));
  take(get, "zembrix.user.client.cache.page.size", byte_size_rule, store_if_nonzero(c.cache_page_size));
  // Cache size may be zero; only the page size refuses it.
  take(get, "zembrix.user.client.cache.size", byte_size_rule, store_to(c.cache_size));
  take(get, "zembrix.user.client.cache.dirs", list_rule, store_list_if_not_empty(c.cache_dirs));
  take(get, "zembrix.user.client.cache.eviction.policy", parse_eviction_policy,
       store_to(c.cache_eviction_policy));
  take(get, "zembrix.user.client.cache.async.write.enabled", parse_bool,
       store_to(c.cache_async_write_enabled));
  take(get, "zembrix.user.client.cache.async.write.threads", parse_u64,
       store_if_nonzero(c.cache_async_write_threads));
  take(get, "zembrix.user.client.cache.quota.enabled", parse_bool, store_to(c.cache_quota_enabled));
  take(get, "zembrix.user.client.cache.ttl.seconds", parse_u64, store_to(c.cache_ttl_seconds));
  take(get, "zembrix.user.client.cache.sequential.read.enabled", parse_bool,
       store_to(c.cache_sequential_read_enabled));
  take(get, "zembrix.user.client.cache.uring.enabled", parse_bool, store_to(c.cache_uring_enabled));
  take(get, "zembrix.user.client.cache.uring.queue.depth", parse_u64,
       store_if_nonzero(c.cache_uring_queue_depth));
  take(get, "zembrix.user.client.cache.uring.thread.count", parse_u64,
       store_if_nonzero(c.cache_uring_thread_count));
  take(get, "zembrix.user.client.cache.sync.read.enabled", parse_bool, store_to(c.cache_sync_read_enabled));

  // Pool and cache-size counts of 0 become 1 rather than being ignored.
  take(get, "zembrix.user.worker.connection.pool.size", parse_u64,
       store_zero_as_one(c.worker_connection_pool_size));
  take(get, "zembrix.user.master.connection.pool.size", parse_u64,
       store_zero_as_one(c.master_connection_pool_size));
  take(get, "zembrix.user.master.pool.schedule", parse_master_pool_schedule,
       store_to(c.master_pool_schedule));
  take(get, "zembrix.user.metadata.cache.enabled", parse_bool, store_to(c.metadata_cache_enabled));
  take(get, "zembrix.user.metadata.cache.max.size", parse_u64, store_zero_as_one(c.metadata_cache_max_size));
  take(get, "zembrix.user.metadata.cache.expiration.time", parse_duration_ms,
       store_expiration(c.metadata_cache_expiration));
  // Stored as the int64 from parse_duration_ms without the timeout or expiration checks, so zero
  // and negative values are kept.
  take(get, "zembrix.user.file.metadata.sync.interval", parse_duration_ms,
       store_to(c.file_metadata_sync_interval_ms));
  take(get, "zembrix.user.file.metadata.load.type", parse_load_metadata_type,
       store_to(c.file_metadata_load_type));

  // Underscore aliases for the metadata and persist settings. They are applied last, so they
  // override the dotted keys above.
  take(get, "zembrix_metadata_cache_enabled", parse_bool, store_to(c.metadata_cache_enabled));
  take(get, "zembrix_metadata_cache_max_size", parse_u64, store_zero_as_one(c.metadata_cache_max_size));
  take(get, "zembrix_metadata_cache_expiration", parse_duration_ms,
       store_expiration(c.metadata_cache_expiration));
  take(get, "zembrix_file_metadata_sync_interval", parse_duration_ms,
       store_to(c.file_metadata_sync_interval_ms));
  take(get, "zembrix_file_metadata_load_type", parse_load_metadata_type, store_to(c.file_metadata_load_type));
  take(get, "zembrix_file_persist_on_rename", parse_bool, store_to(c.file_persist_on_rename));
  return c;
}

ZembrixConfig ZembrixConfig::apply_env(ZembrixConfig c) {
  // Looks variables up through env_value, so a non-UTF-8 variable counts as unset. Values are not
  // trimmed except where a rule trims.
  auto get = [](std::string_view name) { return env_value(std::string(name).c_str()); };

  if (auto raw = get("ZEMBRIX_MASTER_ADDR")) {
    std::string_view value = *raw;
    std::string_view trimmed = trim(value);
    // Only the trimmed text is tested for the scheme and parsed as a URI.
    if (trimmed.starts_with("zmx://")) {
      auto uri = parse_master_uri(trimmed);
      if (!uri) {
        // A malformed URI is logged and the master settings from the file or defaults stay. The
        // other variables below are still applied.
        ZMX_WARN(kLogTarget,
                 fmt::format("ignoring malformed ZEMBRIX_MASTER_ADDR URI {}: {}; existing master address "
                             "configuration is retained",
                             quote_escaped(value), uri.error().to_string()));
      } else {
        set_master_addresses(c, std::move(uri->addresses));
        // A URI with no path, or with only slashes, leaves root unchanged.
        if (!uri->root.empty()) c.root = std::move(uri->root);
      }
    } else if (auto list = parse_list(value); !list.empty()) {
      // Without the scheme, the raw value is read as a comma list. A list that comes out empty, as
      // from a blank value, changes nothing.
      set_master_addresses(c, std::move(list));
    }
  }

  // Write-type names match in any letter case but untrimmed, so a value with surrounding blanks is
  // ignored.
  take(get, "ZEMBRIX_WRITE_TYPE", parse_write_type, store_write_type(c.write_type));
  take(get, "ZEMBRIX_USER_FILE_REPLICATION_NUMBER", parse_i32, store_if_positive(c.file_replication_number));
  take(get, "ZEMBRIX_USER_FILE_REPLICATION_DURABLE", parse_i32,
       store_if_positive(c.file_replication_durable));
  take(get, "ZEMBRIX_USER_FILE_REPLICATION_DURABLE_MIN", parse_i32,
       store_if_positive(c.file_replication_durable_min));
  take(get, "ZEMBRIX_USER_FILE_WRITE_MAX_NODE_RETRY", parse_i32,
       store_if_positive(c.file_write_max_node_retry));
  take(get, "ZEMBRIX_USER_FILE_ASYNC_PERSIST_FLUSH_ENABLED", parse_bool,
       store_to(c.file_async_persist_flush_enabled));
  take(get, "ZEMBRIX_USER_FILE_PERSISTENCE_INITIAL_WAIT_TIME", parse_i64,
       store_to(c.file_persistence_initial_wait_time));
  take(get, "ZEMBRIX_USER_FILE_PERSIST_ON_RENAME", parse_bool, store_to(c.file_persist_on_rename));
  take(get, "ZEMBRIX_USER_LOCAL_UFS_CLIENT_IGNORE_BLOCK_STREAM_UNKNOWN_STATUS", parse_bool,
       store_to(c.ignore_block_stream_unknown_status));
  take(get, "ZEMBRIX_USER_FILE_CHECK_BLOCK_REPLICAS", parse_i32, [&](std::int32_t v) {
    if (v >= 0) c.file_check_block_replicas = v;
  });
  take(get, "ZEMBRIX_USER_FILE_READ_MAX_NODE_RETRY", parse_i32,
       store_if_positive(c.file_read_max_node_retry));
  // Block and chunk sizes from the environment are plain byte counts with no KB/MB/GB suffix. Zero
  // is stored, and validate then reports it.
  take(get, "ZEMBRIX_BLOCK_SIZE", parse_u64, store_to(c.block_size));
  take(get, "ZEMBRIX_CHUNK_SIZE", parse_u64, store_to(c.chunk_size));
  take(get, "ZEMBRIX_USER_NETWORK_RPC_CONNECT_TIMEOUT", parse_duration_ms, store_timeout(c.connect_timeout));
  take(get, "ZEMBRIX_USER_NETWORK_RPC_TIMEOUT", parse_duration_ms, store_timeout(c.request_timeout));
  take(get, "ZEMBRIX_USER_NETWORK_VPC_MAPPING_ENABLED", parse_bool, store_to(c.use_vpc_mapping));
  take(get, "ZEMBRIX_AUTH_TYPE", parse_auth_type, store_to(c.auth_type));
  take(get, "ZEMBRIX_AUTH_USERNAME", as_string, store_if_not_empty(c.auth_username));
  take(get, "ZEMBRIX_CONFIG_MANAGER_RPC_ADDRESSES", list_rule,
       store_list_if_not_empty(c.config_manager_rpc_addresses));
  take(get, "ZEMBRIX_CONFIG_RPC_PORT", parse_port, store_to(c.config_rpc_port));
  // These three flags need exactly "true" or "false" in lower case.
  take(get, "ZEMBRIX_TRANSPARENT_ACCELERATION_ENABLED", parse_exact_bool_word,
       store_to(c.transparent_acceleration_enabled));
  take(get, "ZEMBRIX_TRANSPARENT_ACCELERATION_LUMKEEPER_ENABLED", parse_exact_bool_word,
       store_to(c.lumkeeper_enabled));
  take(get, "ZEMBRIX_AUTHORIZATION_PERMISSION_ENABLED", parse_exact_bool_word,
       store_to(c.authorization_permission_enabled));
  take(get, "ZEMBRIX_LOGIN_IMPERSONATION_USERNAME", as_string, store_if_not_empty(c.impersonation_username));
  take(get, "ZEMBRIX_USER_METRICS_COLLECTION_ENABLED", parse_bool_word, store_to(c.metrics_enabled));
  take(get, "ZEMBRIX_USER_METRICS_HEARTBEAT_INTERVAL_MS", parse_u64,
       store_period_ms(c.metrics_heartbeat_interval));
  take(get, "ZEMBRIX_USER_APP_ID", as_string, store_optional_if_not_empty(c.app_id));
  take(get, "ZEMBRIX_METRICS_PUSHGATEWAY_ENABLED", parse_bool_word, store_to(c.pushgateway_enabled));
  take(get, "ZEMBRIX_METRICS_PUSHGATEWAY_ENDPOINT", as_string, store_if_not_empty(c.pushgateway_endpoint));
  take(get, "ZEMBRIX_METRICS_PUSHGATEWAY_PUSH_INTERVAL_MS", parse_u64,
       store_period_ms(c.pushgateway_push_interval));
  take(get, "ZEMBRIX_METRICS_PUSHGATEWAY_JOB", as_string, store_if_not_empty(c.pushgateway_job));
  take(get, "ZEMBRIX_METRICS_PUSHGATEWAY_INSTANCE", as_string,
       store_optional_if_not_empty(c.pushgateway_instance));
  // Cache flags from the environment use parse_bool_word, while the matching properties keys use
  // parse_bool.
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_ENABLED", parse_bool_word, store_to(c.cache_enabled));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_PAGE_SIZE", parse_u64, store_if_nonzero(c.cache_page_size));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_SIZE", parse_u64, store_to(c.cache_size));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_DIRS", list_rule, store_list_if_not_empty(c.cache_dirs));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_EVICTION_POLICY", parse_eviction_policy,
       store_to(c.cache_eviction_policy));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_ASYNC_WRITE_ENABLED", parse_bool_word,
       store_to(c.cache_async_write_enabled));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_ASYNC_WRITE_THREADS", parse_u64,
       store_if_nonzero(c.cache_async_write_threads));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_QUOTA_ENABLED", parse_bool_word, store_to(c.cache_quota_enabled));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_TTL_SECONDS", parse_u64, store_to(c.cache_ttl_seconds));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_SEQUENTIAL_READ_ENABLED", parse_bool_word,
       store_to(c.cache_sequential_read_enabled));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_URING_ENABLED", parse_bool_word, store_to(c.cache_uring_enabled));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_URING_QUEUE_DEPTH", parse_u64,
       store_if_nonzero(c.cache_uring_queue_depth));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_URING_THREAD_COUNT", parse_u64,
       store_if_nonzero(c.cache_uring_thread_count));
  take(get, "ZEMBRIX_USER_CLIENT_CACHE_SYNC_READ_ENABLED", parse_bool_word,
       store_to(c.cache_sync_read_enabled));
  take(get, "ZEMBRIX_WORKER_CONNECTION_POOL_SIZE", parse_u64,
       store_zero_as_one(c.worker_connection_pool_size));
  take(get, "ZEMBRIX_MASTER_CONNECTION_POOL_SIZE", parse_u64,
       store_zero_as_one(c.master_connection_pool_size));
  take(get, "ZEMBRIX_MASTER_POOL_SCHEDULE", parse_master_pool_schedule, store_to(c.master_pool_schedule));
  // The metadata cache flag here uses parse_bool, so "1" and "0" work.
  take(get, "ZEMBRIX_METADATA_CACHE_ENABLED", parse_bool, store_to(c.metadata_cache_enabled));
  take(get, "ZEMBRIX_METADATA_CACHE_MAX_SIZE", parse_u64, store_zero_as_one(c.metadata_cache_max_size));
  take(get, "ZEMBRIX_METADATA_CACHE_EXPIRATION", parse_duration_ms,
       store_expiration(c.metadata_cache_expiration));
  take(get, "ZEMBRIX_FILE_METADATA_SYNC_INTERVAL", parse_duration_ms,
       store_to(c.file_metadata_sync_interval_ms));
  take(get, "ZEMBRIX_FILE_METADATA_LOAD_TYPE", parse_load_metadata_type, store_to(c.file_metadata_load_type));
  return c;
}

// Candidates in search order: the file named by ZEMBRIX_CONFIG_FILE, then the properties file in
// ZEMBRIX_CONF_DIR, in ZEMBRIX_HOME/conf, in .zembrix under HOME (or USERPROFILE when HOME is
// unset), and last in the system directory. An unset variable adds nothing, and the list always
// ends with the system entry.
std::vector<std::filesystem::path> properties_search_candidates() {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  if (auto file = env_value("ZEMBRIX_CONFIG_FILE")) out.emplace_back(*file);
  if (auto dir = env_value("ZEMBRIX_CONF_DIR")) out.push_back(fs::path(*dir) / kPropertiesFileName);
  if (auto home = env_value("ZEMBRIX_HOME")) out.push_back(fs::path(*home) / "conf" / kPropertiesFileName);
  auto user_home = env_value("HOME");
  if (!user_home) user_home = env_value("USERPROFILE");
  if (user_home) out.push_back(fs::path(*user_home) / ".zembrix" / kPropertiesFileName);
  fs::path system_dir = "/etc/zembrix";
  {
    std::lock_guard lock(system_config_dir_mutex());
    // The override is copied out under the lock, so a concurrent set_system_config_dir_for_testing
    // cannot change it mid-read.
    if (system_config_dir_override()) system_dir = *system_config_dir_override();
  }
  out.push_back(system_dir / kPropertiesFileName);
  return out;
}

// Passing nullopt restores /etc/zembrix as the system directory.
void set_system_config_dir_for_testing(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(system_config_dir_mutex());
  system_config_dir_override() = std::move(dir);
}

std::expected<ZembrixConfig, ConfigFileError> ZembrixConfig::load() {
  // The first candidate that exists decides. Later candidates are never tried, even if reading the
  // chosen one fails.
  for (const auto& candidate : properties_search_candidates()) {
    // Present means the file system knows the path (following links); a directory counts too,
    // and then fails to read.
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as absent.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    return from_properties_file(candidate);
  }
  // With no file found, only the defaults and the environment apply.
  return apply_env(defaults());
}

std::expected<ZembrixConfig, ConfigFileError> ZembrixConfig::from_properties_file(
    const std::filesystem::path& path) {
  auto text = read_properties_file(path);
  // Read errors pass through unchanged, and no environment values are applied then.
  if (!text) return std::unexpected(std::move(text).error());
  return apply_env(from_properties_str(*text));
}

// ---- Validation ----

std::uint64_t max_chunk_size() {
  // A read response is ReadResponse{chunk: Chunk{data}}: each level adds a one-byte tag and a
  // varint length. Chunks near the limit need 4-byte lengths at both levels.
  auto varint_len = [](std::uint64_t v) {
    // One byte per 7 bits of value: 127 needs 1, 128 needs 2, and 16384 needs 3.
    std::uint64_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
  };
  auto response_size = [&](std::uint64_t data) {
    // Worked example: 1000 bytes of data need a 2-byte length, so chunk = 1 + 2 + 1000 = 1003.
    // 1003 also needs 2, so the response is 1 + 2 + 1003 = 1006 bytes.
    std::uint64_t chunk = 1 + varint_len(data) + data;
    return 1 + varint_len(chunk) + chunk;
  };
  // Starts at the limit and steps down one byte at a time. Framing adds at most 22 bytes, so the
  // loop ends within 22 steps at the largest size that fits.
  std::uint64_t n = kMaxReceivedMessageBytes;
  while (response_size(n) > kMaxReceivedMessageBytes) --n;
  return n;
}

std::optional<std::string> ZembrixConfig::validate(const ZembrixConfig& c) {
  // Checks run in order and the first failure's message is returned; nullopt means the record
  // passed them all.
  if (c.master_addr.empty() && c.master_addrs.empty()) {
    return "at least one master address must be provided (master_addr or master_addrs)";
  }
  for (const auto& addr : c.master_addrs) {
    // Only the list is checked for empty entries; master_addr itself may be empty when the list is
    // not.
    if (addr.empty()) return "master_addrs contains an empty address";
  }
  if (c.block_size == 0) return "block_size must be > 0";
  if (c.chunk_size == 0) return "chunk_size must be > 0";
  if (c.chunk_size > c.block_size) return "chunk_size must be <= block_size";
  if (std::uint64_t max = max_chunk_size(); c.chunk_size > max) {
    return fmt::format(
        "chunk_size must be <= {} so that a block read response fits the {}-byte received-message limit (got "
        "{})",
        max, kMaxReceivedMessageBytes, c.chunk_size);
  }
  if (c.metrics_heartbeat_interval < std::chrono::milliseconds(kMinHeartbeatIntervalMs)) {
    return fmt::format("metrics_heartbeat_interval must be >= {}ms (got {}ms)", kMinHeartbeatIntervalMs,
                       whole_ms(c.metrics_heartbeat_interval));
  }
  if (c.metrics_heartbeat_timeout < std::chrono::milliseconds(1000)) {
    return fmt::format("metrics_heartbeat_timeout must be >= 1000ms (got {}ms)",
                       whole_ms(c.metrics_heartbeat_timeout));
  }
  // Example: an interval of 10000 ms with a timeout of 10000 ms fails, while a timeout of 9999 ms
  // passes.
  if (c.metrics_heartbeat_timeout >= c.metrics_heartbeat_interval) {
    return fmt::format(
        "metrics_heartbeat_timeout ({}ms) must be < metrics_heartbeat_interval ({}ms) to prevent in-flight "
        "RPCs from "
        "piling up across ticks",
        whole_ms(c.metrics_heartbeat_timeout), whole_ms(c.metrics_heartbeat_interval));
  }
  return std::nullopt;
}

// ---- ConfigRefresher ----

ConfigRefresher::ConfigRefresher(const ZembrixConfig& config, Duration min_interval,
                                 std::optional<std::chrono::steady_clock::time_point> last_refresh,
                                 Clock clock, Loader loader)
    : min_interval_(min_interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      loader_(loader ? std::move(loader) : Loader([] { return ZembrixConfig::load(); })),
      last_refresh_(last_refresh),
      transparent_acceleration_enabled_(config.transparent_acceleration_enabled),
      lumkeeper_enabled_(config.lumkeeper_enabled) {}

// Starts with last_refresh set to now, so the first reload waits a full
// config_refresh_min_interval. The same clock is kept for every later check.
std::shared_ptr<ConfigRefresher> ConfigRefresher::for_context(const ZembrixConfig& config, Clock clock) {
  // An empty clock is replaced before use, because now must be read here.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  auto now = clock();
  return std::make_shared<ConfigRefresher>(config, config.config_refresh_min_interval, now, std::move(clock));
}

// Reads last_refresh_, so callers hold mutex_. With no previous refresh, a reload is due at once,
// and a clock that went backwards counts as zero elapsed. Example: with min_interval 30 s and the
// last refresh at 100 s, now = 125 s is not due and 130 s is.
bool ConfigRefresher::due(std::chrono::steady_clock::time_point now) const {
  if (!last_refresh_) return true;
  auto elapsed = now > *last_refresh_ ? now - *last_refresh_ : std::chrono::steady_clock::duration::zero();
  return elapsed >= min_interval_;
}

// Two independent relaxed loads, so a caller racing a refresh may see one flag from the new load
// and the other from the old.
ConfigRefresher::Flags ConfigRefresher::current() const {
  return Flags{transparent_acceleration_enabled_.load(std::memory_order_relaxed),
               lumkeeper_enabled_.load(std::memory_order_relaxed)};
}

ConfigRefresher::Flags ConfigRefresher::refresh_if_due() {
  // Time is read once, before any locking, and the same value serves both due checks.
  const auto now = clock_();
  {
    std::lock_guard lock(mutex_);
    // Early return without reloading. The lock is released at the end of this block, before it is
    // taken again below.
    if (!due(now)) return current();
  }
  std::lock_guard lock(mutex_);
  // Another caller may have reloaded while this one waited for the lock.
  if (!due(now)) return current();
  // The loader runs while mutex_ is held, so concurrent callers wait until it finishes. Their
  // second due check then sees a last_refresh_ later than their own now, so elapsed clamps to zero
  // and they return the new flags, unless min_interval_ is zero.
  auto loaded = loader_();
  if (loaded) {
    // Only these two flags are taken from the reloaded record; every other setting in it is
    // ignored.
    transparent_acceleration_enabled_.store(loaded->transparent_acceleration_enabled,
                                            std::memory_order_relaxed);
    lumkeeper_enabled_.store(loaded->lumkeeper_enabled, std::memory_order_relaxed);
    ZMX_DEBUG(kLogTarget, "config refreshed from properties file",
              {"transparent_acceleration_enabled", loaded->transparent_acceleration_enabled},
              {"lumkeeper_enabled", loaded->lumkeeper_enabled});
  } else {
    ZMX_WARN(kLogTarget,
             fmt::format("failed to reload config: {}, keeping previous values", loaded.error().to_string()));
  }
  // Recorded after a failure too, so a failing file is retried only a full interval later.
  last_refresh_ = clock_();
  return current();
}

}  // namespace zembrix_sdk
