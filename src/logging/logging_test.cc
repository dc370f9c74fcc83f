/*
 * Tests the logging library from the outside: `Filter::parse` turns a comma-separated directive
 * string into a per-target level filter, the ZMX_* macros emit an event only when that filter lets
 * its level and target through, and `ScopedCapture` installs a filter with an in-memory sink for
 * one scope so a test can read back each event's level, target, message, typed fields and
 * enclosing spans. Spans are made with ZMX_SPAN and become active through `enter()`. The cases
 * show that the active span stack is per thread and is restored when the entered guard leaves
 * scope. A copied Span can be entered on another thread. Installing the process-wide stderr
 * handler with `enable` is tested in a child process because it succeeds only once.
 */
#include "logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace zembrix_sdk::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A target nested under `zembrix_sdk::client`, so the `zembrix_sdk::client=...` directives below
// apply to it.
constexpr std::string_view kTarget = "zembrix_sdk::client::master";

// One row of the directive table: `enabled` is what the filter parsed from `directives` must
// answer for an event of `level` at `target`. `name` becomes the test name, so it must be a valid
// identifier.
struct FilterCase {
  std::string name;
  std::string directives;
  Level level;
  std::string target;
  bool enabled;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DecidesByTheMostSpecificDirective) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.directives);
  ASSERT_TRUE(filter.has_value()) << filter.error();
  EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
}

// `module=level` covers a target equal to the module or below it on a `::` boundary, so
// `zembrix_sdk::client` covers `...::client::master` but not `...::clientele`. The longest
// matching module decides whatever the order, a bare module means trace, and a later directive for
// the same target replaces an earlier one. An empty string lets only errors through, while a
// filter naming only targets silences every other target, errors included.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        FilterCase{"LevelPassesItselfAndAbove", "info", Level::warn, "a", true},
        FilterCase{"LevelStopsBelow", "info", Level::debug, "a", false},
        FilterCase{"LevelIsCaseInsensitive", "DeBuG", Level::debug, "a", true},
        FilterCase{"TargetOverridesDefault", "info,zembrix_sdk::client=debug", Level::debug,
                   "zembrix_sdk::client::master", true},
        FilterCase{"TargetOverrideDoesNotLeakToSiblings", "info,zembrix_sdk::client=debug", Level::debug,
                   "zembrix_sdk::io::reader", false},
        FilterCase{"TargetMatchesOnlyWholeModules", "info,zembrix_sdk::client=debug", Level::debug,
                   "zembrix_sdk::clientele", false},
        FilterCase{"LongerTargetWinsWhateverTheOrder", "zembrix_sdk::client::master=error,zembrix_sdk=trace",
                   Level::warn, "zembrix_sdk::client::master", false},
        FilterCase{"OffSilencesATarget", "debug,zembrix_sdk::context=off", Level::error,
                   "zembrix_sdk::context", false},
        FilterCase{"BareTargetMeansTrace", "zembrix_sdk", Level::trace, "zembrix_sdk::fs", true},
        FilterCase{"TargetOnlyFilterSilencesOthers", "zembrix_sdk=info", Level::error, "h2", false},
        FilterCase{"LaterDirectiveForSameTargetWins", "debug,warn", Level::info, "x", false},
        FilterCase{"BlanksAndEmptyEntriesAreIgnored", " warn , ,zembrix_sdk = trace ", Level::trace,
                   "zembrix_sdk::x", true},
        FilterCase{"EmptyFilterLetsErrorsThrough", "", Level::error, "x", true},
        FilterCase{"EmptyFilterStopsWarnings", "", Level::warn, "x", false}),
    [](const auto& info) { return info.param.name; });

// The bad texts are an unknown level, an empty module, a blank inside a module, an empty level
// after `=`, and a bracketed selector. Each error must say it is an invalid directive, and the
// last check shows that the offending level is quoted.
TEST(Filter, RejectsMalformedDirectivesWithTheirText) {
  for (std::string_view bad : {"zembrix_sdk=loud", "=info", "a b=info", "info,x=", "[span]=debug"}) {
    auto filter = Filter::parse(bad);
    ASSERT_FALSE(filter.has_value()) << bad;
    EXPECT_THAT(filter.error(), ::testing::HasSubstr("invalid filter directive")) << bad;
  }
  EXPECT_THAT(Filter::parse("x=loud").error(), ::testing::HasSubstr("\"loud\""));
}

// `zembrix_sdk::client=warn` stops info at kTarget, and the default info stops debug at
// `zembrix_sdk::context`, so neither call evaluates its message or field and `evaluated` stays 0.
// The enabled info call then evaluates both, giving 2.
TEST(Logging, NothingIsEvaluatedOrCapturedWhileDisabled) {
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  {
    ScopedCapture capture("info,zembrix_sdk::client=warn");
    ZMX_INFO(kTarget, expensive(), {"f", expensive()});
    ZMX_DEBUG("zembrix_sdk::context", expensive(), {"f", expensive()});
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.events().empty());
    ZMX_INFO("zembrix_sdk::context", expensive(), {"f", expensive()});
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(capture.events().size(), 1u);
  }
  // Once the capture is gone nothing is installed in this process: events go nowhere.
  EXPECT_FALSE(enabled(Level::error, kTarget));
  // `evaluated` stays at 2 here, so with no handler even an error-level call evaluates nothing.
  ZMX_ERROR(kTarget, expensive());
  EXPECT_EQ(evaluated, 2);
}

// Field values of any type are kept as text in the given order: the int 2 becomes "2", true
// becomes "true" and 0.5 becomes "0.5". `format()` writes level, target and message, then
// space-separated key=value pairs.
TEST(Logging, EventCarriesLevelTargetMessageAndTypedFields) {
  ScopedCapture capture("trace");
  std::string op = "create_file";
  ZMX_WARN(kTarget, "master call failed, retrying", {"op", op}, {"attempt", 2}, {"retryable", true},
           {"ratio", 0.5});
  ZMX_INFO(kTarget, fmt::format("connected to {}", "m1:19998"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::warn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "master call failed, retrying");
  EXPECT_THAT(events[0].fields, ElementsAre(Pair("op", "create_file"), Pair("attempt", "2"),
                                            Pair("retryable", "true"), Pair("ratio", "0.5")));
  EXPECT_EQ(events[0].field("attempt"), "2");
  EXPECT_EQ(events[0].field("missing"), std::nullopt);
  EXPECT_EQ(events[0].format(),
            "WARN zembrix_sdk::client::master: master call failed, retrying op=create_file attempt=2 "
            "retryable=true ratio=0.5");
  EXPECT_TRUE(capture.contains("connected to m1:19998"));
}

// Entering `op` and then `inner` gives the event inside both spans, outermost first. `format()`
// prefixes them as name{fields} joined by ':', and `field_or_span` finds a key among the event's
// fields or any enclosing span's fields. Leaving the block destroys the guards and empties the
// stack again before "after".
TEST(Logging, SpansNestAndAttachToEventsInside) {
  ScopedCapture capture("debug");
  ZMX_INFO(kTarget, "outside");
  {
    Span op = ZMX_SPAN(Level::info, kTarget, "create_file", {"path", "/a/b"});
    auto entered = op.enter();
    Span inner = ZMX_SPAN(Level::debug, "zembrix_sdk::client::worker", "write_block", {"block_id", 7});
    auto entered_inner = inner.enter();
    ZMX_DEBUG("zembrix_sdk::io::writer", "chunk sent", {"len", 4096});
  }
  ZMX_INFO(kTarget, "after");

  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].spans.empty());
  ASSERT_EQ(events[1].spans.size(), 2u);
  EXPECT_EQ(events[1].spans[0].name, "create_file");
  EXPECT_EQ(events[1].spans[1].name, "write_block");
  EXPECT_EQ(events[1].field_or_span("path"), "/a/b");
  EXPECT_EQ(events[1].field_or_span("block_id"), "7");
  EXPECT_EQ(
      events[1].format(),
      "DEBUG create_file{path=/a/b}:write_block{block_id=7}: zembrix_sdk::io::writer: chunk sent len=4096");
  EXPECT_TRUE(events[2].spans.empty()) << "leaving the scope restores the previous span";
}

// A span below the filter level is never built: its field expression `++evaluated` does not run.
// Entering it leaves `get_status` as the only enclosing span.
TEST(Logging, DisabledSpanKeepsTheEnclosingSpanAndFormatsNothing) {
  ScopedCapture capture("info");
  int evaluated = 0;
  Span op = ZMX_SPAN(Level::info, kTarget, "get_status", {"path", "/x"});
  auto entered = op.enter();
  Span hidden = ZMX_SPAN(Level::debug, kTarget, "detail", {"n", ++evaluated});
  EXPECT_EQ(evaluated, 0);
  auto entered_hidden = hidden.enter();
  ZMX_INFO(kTarget, "inside");
  auto events = capture.find("inside");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "get_status");
}

// The lambda captures a copy of `op`, and entering that copy attaches the span on the new thread
// only. The caller never entered it, so its own event has no spans.
TEST(Logging, SpanFollowsTheOperationToAnotherThread) {
  ScopedCapture capture("info");
  Span op = ZMX_SPAN(Level::info, kTarget, "read_block", {"block_id", 42});
  std::thread([op] {
    auto entered = op.enter();
    ZMX_INFO("zembrix_sdk::client::worker", "stream opened");
  }).join();
  ZMX_INFO(kTarget, "back on the caller");
  auto opened = capture.find("stream opened");
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(opened[0].spans.size(), 1u);
  EXPECT_EQ(opened[0].field_or_span("block_id"), "42");
  EXPECT_TRUE(capture.find("back on the caller")[0].spans.empty());
}

// Four threads each emit 100 events under their own span. All 400 must arrive, and each must carry
// exactly one span, so no span from another thread may leak into an event.
TEST(Logging, ConcurrentEmittersAllReachTheSink) {
  ScopedCapture capture("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      Span s = ZMX_SPAN(Level::info, kTarget, "op", {"thread", t});
      auto e = s.enter();
      for (int i = 0; i < 100; ++i) ZMX_INFO(kTarget, "tick", {"i", i});
    });
  }
  for (auto& th : threads) th.join();
  auto events = capture.find("tick");
  ASSERT_EQ(events.size(), 400u);
  for (const auto& e : events) ASSERT_EQ(e.spans.size(), 1u);
}

// The process-wide handler can be installed once per process, so this runs in a child.
TEST(LoggingDeathTest, EnableInstallsOncePlainStderrHandler) {
  // The threadsafe style runs the child as a fresh execution of the test binary instead of a bare
  // fork, which matters because other tests in this process start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 3 to 6 tell which step failed. Stderr must then hold exactly one line: the debug
  // event is dropped by the info filter, and the visible one carries a UTC timestamp, level, span,
  // target, message and field.
  EXPECT_EXIT(
      {
        if (enable("bogus=level", stderr_sink()).has_value()) std::_Exit(3);  // malformed: refused
        if (enabled(Level::error, kTarget)) std::_Exit(4);                    // ... and nothing installed
        if (!enable("info", stderr_sink()).has_value()) std::_Exit(5);
        if (enable("trace", stderr_sink()).has_value()) std::_Exit(6);  // second install refused
        ZMX_DEBUG(kTarget, "hidden");
        Span op = ZMX_SPAN(Level::info, kTarget, "create_file", {"path", "/f"});
        auto entered = op.enter();
        ZMX_INFO(kTarget, "visible", {"x", 1});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z INFO create_file\\{path=/f\\}: zembrix_sdk::client::master: "
      "visible x=1\n$");
}

}  // namespace
}  // namespace zembrix_sdk::logging
