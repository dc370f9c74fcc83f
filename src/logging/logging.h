#pragma once

// Structured logging: events with a level, a target (the module path of the emitting code,
// e.g. "zembrix_sdk::client::master"), a message and named fields, optionally inside spans
// that name the operation in progress.
//
// Nothing is printed until a handler is installed (`enable`). Call sites are cheap while
// disabled: the macros test the level and the target before they build the message or
// format any field.
//
//   ZMX_WARN("zembrix_sdk::client::master", "master call failed, retrying",
//            {"op", op}, {"attempt", attempt});
//   ZMX_INFO("zembrix_sdk::context", fmt::format("connected to {}", addr));
//
//   // A span names an operation; events emitted while it is current carry its fields.
//   logging::Span span = ZMX_SPAN(logging::Level::info, "zembrix_sdk::client::master", "create_file",
//                                 {"path", path});
//   auto entered = span.enter();  // synchronous code only; coroutines use rt::instrument
//
// Spans follow an operation across threads because they are values: a coroutine is run
// inside a span with `rt::instrument(span, task)`, which makes the span current whenever
// that task (and anything it awaits inline) runs, on whichever worker thread.
//
// Filter directives use the `target=level,level` syntax: "info,zembrix_sdk::client=debug"
// lets everything at info and above through, and debug and above for targets at or below
// `zembrix_sdk::client`. The most specific (longest) matching target wins; a target matches
// itself and its `::` children. Levels: trace, debug, info, warn, error, off (any case); a
// bare target means trace.

#include <fmt/core.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembrix_sdk::logging {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" ("OFF" for off).
std::string_view level_name(Level level);
// Case-insensitive trace|debug|info|warn|error|off.
std::optional<Level> parse_level(std::string_view text);

// The value of one named field, formatted when the event is built (only when enabled).
class FieldValue {
 public:
  FieldValue(std::string_view v) : text_(v) {}
  FieldValue(const char* v) : text_(v ? v : "") {}
  FieldValue(const std::string& v) : text_(v) {}
  template <typename T>
  requires(!std::convertible_to<T, std::string_view> && fmt::is_formattable<T>::value) FieldValue(const T& v)
      : text_(fmt::format("{}", v)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Not an aggregate on purpose: g++ 12 destroys members of aggregate temporaries twice inside
// co_await expressions, and fields are often built there (`co_await instrument(ZMX_SPAN(...))`).
struct Field {
  Field(std::string_view n, FieldValue v) : name(n), value(std::move(v)) {}
  std::string_view name;
  FieldValue value;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One parsed filter: which levels of which targets pass.
class Filter {
 public:
  // Parses comma-separated directives. Blank entries are skipped; an empty text lets only
  // errors through. The error text names the offending directive.
  static std::expected<Filter, std::string> parse(std::string_view directives);
  // A single directive for every target.
  static Filter at_level(Level level);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (off when none).
  Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;  // most specific first
};

class SpanData;

// A named operation with fields. Copies share the same span. A default-constructed span is
// "none": entering it leaves the current span unchanged.
class Span {
 public:
  Span() = default;
  // Prefer the ZMX_SPAN macro, which skips the field formatting while the span is disabled.
  static Span make(Level level, std::string_view target, std::string_view name,
                   std::initializer_list<Field> fields = {});
  // A disabled span: it carries the span current at the call site so that entering it keeps
  // events attached to the enclosing operation.
  static Span disabled();
  // The span current on this thread (none outside any span).
  static Span current();

  bool is_none() const { return data_ == nullptr; }
  const std::shared_ptr<const SpanData>& data() const { return data_; }

  // Makes this span current on this thread until the guard is destroyed. For synchronous
  // code; a coroutine must not hold the guard across a suspension point.
  class Entered {
   public:
    Entered(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(const SpanData* span);
    const SpanData* previous_;
  };
  [[nodiscard]] Entered enter() const { return Entered(data_.get()); }

 private:
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}
  std::shared_ptr<const SpanData> data_;
};

class SpanData : public std::enable_shared_from_this<SpanData> {
 public:
  SpanData(Level level, std::string target, std::string name, Fields fields,
           std::shared_ptr<const SpanData> parent)
      : level(level),
        target(std::move(target)),
        name(std::move(name)),
        fields(std::move(fields)),
        parent(std::move(parent)) {}
  const Level level;
  const std::string target;
  const std::string name;
  const Fields fields;
  const std::shared_ptr<const SpanData> parent;
};

// The span current on this thread, as a raw pointer (the owner keeps it alive). Used by the
// runtime to make a task's span current while the task runs; returns the previous value.
const SpanData* exchange_current_span(const SpanData* span);

struct SpanInfo {
  std::string name;
  std::string target;
  Fields fields;
};

// One event as handed to a sink.
struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  std::vector<SpanInfo> spans;  // enclosing spans, outermost first

  // The value of the event's own field `name`, if present.
  std::optional<std::string> field(std::string_view name) const;
  // The value of `name` from the event's fields or, failing that, the innermost span that has it.
  std::optional<std::string> field_or_span(std::string_view name) const;
  // One text line without the timestamp:
  //   "WARN create_file{path=/a}: zembrix_sdk::client::master: message op=create_file attempt=1"
  std::string format() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread, possibly concurrently.
  virtual void write(const Event& event) = 0;
};

// Writes one plain line per event (UTC timestamp + `Event::format()`) to standard error,
// without colour codes, through spdlog.
std::shared_ptr<Sink> stderr_sink();

// Keeps every event in memory so tests can assert on texts and fields.
class CaptureSink : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// The name of the environment variable from which the filter may be read.
inline constexpr std::string_view kFilterEnvVar = "ZEMBRIX_LOG";

// Installs the process-wide handler: `directives` (a level or filter directives) decide what
// reaches `sink`. Succeeds once per process; later calls fail with an error text and change
// nothing, as does a malformed filter.
std::expected<void, std::string> enable(std::string_view directives, std::shared_ptr<Sink> sink);
std::expected<void, std::string> enable(Filter filter, std::shared_ptr<Sink> sink);

// For tests: routes events to a capture sink with the given filter for the guard's lifetime,
// overriding (not replacing) any process-wide handler. Not nestable across threads; tests
// that use it must not run concurrently in one process.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view directives = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }
  std::vector<Event> find(std::string_view message) const { return sink_->find(message); }
  bool contains(std::string_view message) const { return sink_->contains(message); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

namespace detail {
// The most verbose level of the active handler; `off` while nothing is installed.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_may_pass(Level level) {
  return static_cast<std::uint8_t>(level) >= g_max_level.load(std::memory_order_relaxed);
}
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
}  // namespace detail

// Whether an event of `level` for `target` would reach the active handler.
inline bool enabled(Level level, std::string_view target) {
  return detail::level_may_pass(level) && detail::enabled_slow(level, target);
}

}  // namespace zembrix_sdk::logging

// ZMX_LOG(level, target, message, fields...): `message` is anything convertible to
// std::string_view; each field is `{"name", value}` with any fmt-formattable value. Nothing
// after the level is evaluated while the event is disabled.
#define ZMX_LOG(level, target, message, ...)                                             \
  do {                                                                                   \
    if (::zembrix_sdk::logging::enabled((level), (target)))                              \
      ::zembrix_sdk::logging::detail::emit((level), (target), (message), {__VA_ARGS__}); \
  } while (0)
#define ZMX_TRACE(target, message, ...) \
  ZMX_LOG(::zembrix_sdk::logging::Level::trace, target, message, __VA_ARGS__)
#define ZMX_DEBUG(target, message, ...) \
  ZMX_LOG(::zembrix_sdk::logging::Level::debug, target, message, __VA_ARGS__)
#define ZMX_INFO(target, message, ...) \
  ZMX_LOG(::zembrix_sdk::logging::Level::info, target, message, __VA_ARGS__)
#define ZMX_WARN(target, message, ...) \
  ZMX_LOG(::zembrix_sdk::logging::Level::warn, target, message, __VA_ARGS__)
#define ZMX_ERROR(target, message, ...) \
  ZMX_LOG(::zembrix_sdk::logging::Level::error, target, message, __VA_ARGS__)

// ZMX_SPAN(level, target, name, fields...) -> logging::Span. A disabled span formats nothing.
#define ZMX_SPAN(level, target, name, ...)                                            \
  (::zembrix_sdk::logging::enabled((level), (target))                                 \
       ? ::zembrix_sdk::logging::Span::make((level), (target), (name), {__VA_ARGS__}) \
       : ::zembrix_sdk::logging::Span::disabled())
