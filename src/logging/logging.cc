/*
 * Implements the logging core: it parses filter directives, keeps one process-wide handler plus an
 * optional test override, and turns call-site arguments into Events for a sink. The handler's most
 * verbose level is published to the atomic `detail::g_max_level` under the state mutex, so macros
 * can reject most disabled events without locking. `emit` snapshots the active handler, rechecks
 * its filter, and attaches the calling thread's span chain. Spans own their parents through
 * shared_ptr, while the thread-local current span is a raw pointer that `Entered` guards set and
 * restore. `enable` and `ScopedCapture` are the only writers of the handler state.
 */
#include "logging/logging.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zembrix_sdk::logging {
namespace {

// Held through shared_ptr<const> so a caller of `active()` can keep using its snapshot after the
// lock is released, even if a ScopedCapture resets the override meanwhile.
struct Dispatch {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

// The process-wide handler (installed once, never removed) and a test override above it.
struct State {
  std::mutex mu;
  std::shared_ptr<const Dispatch> installed;
  std::shared_ptr<const Dispatch> override_;

  std::shared_ptr<const Dispatch> active() {
    std::lock_guard lock(mu);
    // The override, when set, shadows the installed handler completely; the installed filter is
    // not consulted.
    return override_ ? override_ : installed;
  }
  // Requires `mu`.
  void publish_max_level() {
    const auto& d = override_ ? override_ : installed;
    // Lower levels are more verbose. For example, directives "info,zembrix_sdk::client=debug" give
    // debug (1), so `level_may_pass` rejects trace (0) with one atomic load.
    Level max = d ? d->filter.max_level() : Level::off;
    detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  }
};

State& state() {
  static State* s = new State();  // never destroyed: events may be emitted during exit
  return *s;
}

// Raw pointer that owns nothing; a Span, an Entered guard or `exchange_current_span` caller keeps
// it alive while it is current.
thread_local const SpanData* t_current_span = nullptr;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches whole `::` segments: "a::b" matches "a::b" and "a::b::c" but not "a::bc". The empty
// directive matches every target.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Copies names and formatted values into owned strings so the Event does not point into call-site
// temporaries.
Fields to_fields(std::initializer_list<Field> fields) {
  Fields out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.emplace_back(std::string(f.name), f.value.text());
  return out;
}

void append_fields(std::string& out, const Fields& fields, std::string_view sep) {
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += sep;
    first = false;
    out += k;
    out += '=';
    out += v;
  }
}

class StderrSink : public Sink {
 public:
  StderrSink() : logger_("zembrix", std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    logger_.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                      spdlog::pattern_time_type::utc));
    logger_.set_level(spdlog::level::trace);
    // Flushes after every line, so nothing is lost if the process aborts.
    logger_.flush_on(spdlog::level::trace);
  }
  void write(const Event& event) override {
    static constexpr spdlog::level::level_enum kLevels[] = {spdlog::level::trace, spdlog::level::debug,
                                                            spdlog::level::info, spdlog::level::warn,
                                                            spdlog::level::err};
    // Clamps to 4 so off (5) maps to err instead of indexing past the five-entry table.
    auto idx = std::min<std::size_t>(static_cast<std::size_t>(event.level), 4);
    logger_.log(kLevels[idx], "{}", event.format());
  }

 private:
  spdlog::logger logger_;
};

}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::off)};

bool enabled_slow(Level level, std::string_view target) {
  auto d = state().active();
  return d && d->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // The filter is checked again on the snapshot that will be written to, because the handler may
  // have changed since the macro's check.
  auto d = state().active();
  if (!d || !d->filter.enabled(level, target)) return;
  Event event{level, std::string(target), std::string(message), to_fields(fields), {}};
  // Walks from the innermost span up through its parents, then reverses the list to get outermost
  // first.
  for (const SpanData* s = t_current_span; s != nullptr; s = s->parent.get()) {
    event.spans.push_back(SpanInfo{s->name, s->target, s->fields});
  }
  std::reverse(event.spans.begin(), event.spans.end());
  d->sink->write(event);
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string l = lower(text);
  if (l == "trace") return Level::trace;
  if (l == "debug") return Level::debug;
  if (l == "info") return Level::info;
  if (l == "warn") return Level::warn;
  if (l == "error") return Level::error;
  if (l == "off") return Level::off;
  return std::nullopt;
}

// Example: "info, zembrix_sdk::client=debug" yields {"",info} and {"zembrix_sdk::client",debug}.
// The sort then puts the client directive first. A blank entry such as the middle of "a,,b" is
// skipped.
std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  std::string_view rest = directives;
  while (true) {
    auto comma = rest.find(',');
    std::string_view raw = rest.substr(0, comma);
    std::string_view d = trim(raw);
    if (!d.empty()) {
      auto eq = d.find('=');
      Directive dir;
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so "warn" is always a level and never a target.
        if (auto level = parse_level(d)) {
          dir = {"", *level};
        } else if (valid_target(d)) {
          dir = {std::string(d), Level::trace};
        } else {
          return std::unexpected(fmt::format("invalid filter directive \"{}\": not a level or a target", d));
        }
      } else {
        std::string_view target = trim(d.substr(0, eq));
        std::string_view level_text = trim(d.substr(eq + 1));
        if (!valid_target(target)) {
          return std::unexpected(
              fmt::format("invalid filter directive \"{}\": invalid target \"{}\"", d, target));
        }
        auto level = parse_level(level_text);
        if (!level) {
          return std::unexpected(
              fmt::format("invalid filter directive \"{}\": unknown level \"{}\"", d, level_text));
        }
        dir = {std::string(target), *level};
      }
      // A later directive for the same target replaces an earlier one.
      std::erase_if(f.directives_, [&](const Directive& x) { return x.target == dir.target; });
      f.directives_.push_back(std::move(dir));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) f.directives_.push_back({"", Level::error});
  // Distinct targets of equal length can never both match one target, so after deduplication the
  // first match in this order is always the longest.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::at_level(Level level) {
  Filter f;
  f.directives_.push_back({"", level});
  return f;
}

// An event at off never passes. A directive at off blocks its subtree, because no other event
// level is at or above off.
bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::off) return false;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return false;  // no directive for this target and no default: off
}

Level Filter::max_level() const {
  Level max = Level::off;
  // std::min picks the most verbose level, since trace is 0.
  for (const auto& d : directives_) max = std::min(max, d.level);
  return max;
}

Span Span::make(Level level, std::string_view target, std::string_view name,
                std::initializer_list<Field> fields) {
  std::shared_ptr<const SpanData> parent;
  // Builds the parent link from the thread's current span. This is valid because every SpanData is
  // created by make_shared.
  if (t_current_span) parent = t_current_span->shared_from_this();
  return Span(std::make_shared<const SpanData>(level, std::string(target), std::string(name),
                                               to_fields(fields), std::move(parent)));
}

// Returns the current span so that entering a disabled span keeps events attached to the enclosing
// operation.
Span Span::disabled() { return current(); }

Span Span::current() {
  if (!t_current_span) return Span();
  return Span(t_current_span->shared_from_this());
}

// A null span leaves the current span unchanged, but `previous_` is still saved so the destructor
// restores it. Guards must be destroyed in reverse order of creation.
Span::Entered::Entered(const SpanData* span) : previous_(t_current_span) {
  if (span) t_current_span = span;
}

Span::Entered::~Entered() { t_current_span = previous_; }

const SpanData* exchange_current_span(const SpanData* span) { return std::exchange(t_current_span, span); }

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Event::field_or_span(std::string_view name) const {
  if (auto v = field(name)) return v;
  // Searches from the innermost span outward, so the nearest span's value wins.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    for (const auto& [k, v] : it->fields) {
      if (k == name) return v;
    }
  }
  return std::nullopt;
}

// Builds "LEVEL span{k=v}:span: target: message k=v". The space after the spans is added only when
// at least one span exists.
std::string Event::format() const {
  std::string out(level_name(level));
  out += ' ';
  for (const auto& s : spans) {
    out += s.name;
    if (!s.fields.empty()) {
      out += '{';
      append_fields(out, s.fields, " ");
      out += '}';
    }
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  out += target;
  out += ": ";
  out += message;
  if (!fields.empty()) {
    out += ' ';
    append_fields(out, fields, " ");
  }
  return out;
}

std::shared_ptr<Sink> stderr_sink() { return std::make_shared<StderrSink>(); }

void CaptureSink::write(const Event& event) {
  // Locked because sinks may be written from several threads at once.
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can inspect the events while other threads keep writing.
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::expected<void, std::string> enable(std::string_view directives, std::shared_ptr<Sink> sink) {
  auto filter = Filter::parse(directives);
  // A malformed filter fails here, before the process state is touched.
  if (!filter) return std::unexpected(filter.error());
  return enable(std::move(*filter), std::move(sink));
}

std::expected<void, std::string> enable(Filter filter, std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The check and the install happen under one lock, so two racing callers cannot both succeed.
  if (s.installed)
    return std::unexpected(std::string("a process-wide log handler has already been installed"));
  s.installed = std::make_shared<const Dispatch>(Dispatch{std::move(filter), std::move(sink)});
  // Until this runs, `g_max_level` is off and every macro skips its event.
  s.publish_max_level();
  return {};
}

ScopedCapture::ScopedCapture(std::string_view directives) : sink_(std::make_shared<CaptureSink>()) {
  auto filter = Filter::parse(directives);
  if (!filter) {  // a test bug: fail loudly rather than capture the wrong events
    std::fprintf(stderr, "ScopedCapture: %s\n", filter.error().c_str());
    std::abort();
  }
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Replaces any existing override rather than stacking on it, so nested captures do not restore
  // the outer one.
  s.override_ = std::make_shared<const Dispatch>(Dispatch{std::move(*filter), sink_});
  s.publish_max_level();
}

ScopedCapture::~ScopedCapture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.override_.reset();
  // After the reset, the published level falls back to the installed handler's level, or to off
  // when none is installed.
  s.publish_max_level();
}

}  // namespace zembrix_sdk::logging
