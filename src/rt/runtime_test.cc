#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "logging/logging.h"
#include "rt/channel.h"
#include "rt/join_set.h"
#include "rt/runtime_testing.h"
#include "rt/sync.h"

namespace zembrix_sdk::rt {
namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed: shows a coroutine frame's cleanup ran.
struct Cleanup {
  std::atomic<bool>* flag;
  ~Cleanup() { flag->store(true); }
};

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt_{{.worker_threads = 4, .max_blocking_threads = 2}};
};

Task<int> add(int a, int b) { co_return a + b; }

TEST_F(RuntimeTest, BlockOnReturnsTheValueFromARuntimeThread) {
  EXPECT_EQ(rt_.block_on(add(2, 3)), 5);
  EXPECT_TRUE(rt_.block_on([]() -> Task<bool> { co_return is_runtime_thread(); }()));
  EXPECT_FALSE(is_runtime_thread());
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST_F(RuntimeTest, AbortStopsATaskAtItsNextSuspensionPointAndRunsItsCleanup) {
  std::atomic<bool> cleaned{false}, release{false}, reached_after{false};
  std::atomic<int> phase{0};
  auto handle = rt_.spawn([](std::atomic<bool>* cleaned, std::atomic<bool>* release, std::atomic<bool>* after,
                             std::atomic<int>* phase) -> Task<int> {
    Cleanup c{cleaned};
    phase->store(1);
    while (!release->load()) std::this_thread::yield();  // busy: not at a suspension point
    phase->store(2);
    co_await yield_now();  // the abort takes effect here
    after->store(true);
    co_return 1;
  }(&cleaned, &release, &reached_after, &phase));

  while (phase.load() != 1) std::this_thread::yield();
  handle.abort();
  EXPECT_FALSE(cleaned.load()) << "the task is still running its synchronous part";
  release.store(true);
  auto result = handle.join_blocking();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_aborted());
  EXPECT_EQ(phase.load(), 2) << "code before the suspension point ran";
  EXPECT_FALSE(reached_after.load());
  EXPECT_TRUE(cleaned.load());
}

// A coroutine that resumes normally although cancelled (here: asio's own throw on resumption is
// off) can tell that it was cancelled, and its cancellation point ends it with the cancellation.
TEST_F(RuntimeTest, ACancelledTaskSeesItsCancellationAndStopsAtItsCancellationPoint) {
  namespace asio = boost::asio;
  std::atomic<bool> release{false}, passed_point{false};
  std::atomic<int> phase{0}, before{-1}, after{-1};
  auto task = [](std::atomic<bool>* release, std::atomic<int>* phase, std::atomic<int>* before,
                 std::atomic<int>* after, std::atomic<bool>* passed) -> Task<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    before->store(this_task_cancelled(co_await asio::this_coro::cancellation_state));
    co_await cancellation_point();  // not cancelled: returns
    phase->store(1);
    while (!release->load()) std::this_thread::yield();  // busy: the cancellation is queued meanwhile
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    after->store(this_task_cancelled(co_await asio::this_coro::cancellation_state));
    co_await cancellation_point();
    passed->store(true);
  };
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(rt_.executor());
  // The outcome is read on the task's own thread: the exception object's reference count lives in
  // the uninstrumented C++ runtime, so handing the exception to this thread would look like a race.
  std::promise<boost::system::error_code> outcome;
  asio::co_spawn(strand, task(&release, &phase, &before, &after, &passed_point),
                 asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e) {
                   boost::system::error_code code;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& error) {
                     code = error.code();
                   } catch (...) {
                     code = asio::error::fault;
                   }
                   outcome.set_value(code);
                 }));
  while (phase.load() != 1) std::this_thread::yield();
  // Emitted on the task's strand, before its resumption.
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::all); });
  release.store(true);
  EXPECT_EQ(outcome.get_future().get(), asio::error::operation_aborted) << "the task ended normally";
  EXPECT_EQ(before.load(), 0);
  EXPECT_EQ(after.load(), 1);
  EXPECT_FALSE(passed_point.load());
}

TEST_F(RuntimeTest, AbortWakesATaskSuspendedOnAPrimitive) {
  // The abort reaches the parked coroutine also through the wrappers that run a task with a
  // context of its own (a span, a task-local value).
  static TaskLocal<int> local;
  using Wrap = Task<void> (*)(Task<void>);
  struct Case {
    const char* name;
    Wrap wrap;
  } cases[] = {
      {"plain", [](Task<void> t) { return t; }},
      {"instrumented",
       [](Task<void> t) {
         return instrument(logging::Span::make(logging::Level::info, "zembrix_sdk::client::master", "op", {}),
                           std::move(t));
       }},
      {"task-local scope", [](Task<void> t) { return local.scope(1, std::move(t)); }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> cleaned{false};
    Notify never;
    auto [tx, rx] = channel<int>(1);
    auto handle =
        rt_.spawn(c.wrap([](Notify* n, std::atomic<bool>* cleaned, Sender<int> started) -> Task<void> {
          Cleanup c{cleaned};
          co_await started.send(1);
          co_await n->notified();
          ADD_FAILURE() << "resumed after the abort";
        }(&never, &cleaned, tx)));
    EXPECT_EQ(rt_.block_on(rx.recv()), 1) << c.name;
    handle.abort();
    auto r = rt_.block_on(handle.join());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is_aborted()) << c.name;
    EXPECT_TRUE(cleaned.load()) << c.name;
    EXPECT_TRUE(handle.is_finished()) << c.name;
    handle.abort();  // no effect once finished
  }
}

TEST_F(RuntimeTest, AnEscapingExceptionBecomesAFailedJoinAndNothingEscapes) {
  auto r = rt_.try_block_on([]() -> Task<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::failed);
  EXPECT_EQ(r.error().message, "boom");

  // block_on keeps the original exception for its plain-thread caller.
  EXPECT_THROW(rt_.block_on([]() -> Task<void> {
    throw std::invalid_argument("bad");
    co_return;
  }()),
               std::invalid_argument);
}

TEST_F(RuntimeTest, JoiningTwiceGivesAClearErrorTheSecondTime) {
  auto h = rt_.spawn([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(4); }());
  auto first = h.join_blocking();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 4);
  auto second = h.join_blocking();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "join result already taken");
}

TEST_F(RuntimeTest, OnFinishHandsOverTheResultOnceWhateverTheOutcome) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    void add(std::string s) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
      cv.notify_all();
    }
    void wait_for(std::size_t n) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return seen.size() >= n; });
    }
  } outcome;
  auto describe = [&outcome](JoinResult<int> r) {
    outcome.add(r ? std::to_string(*r)
                  : (r.error().is_aborted() ? "aborted" : "failed: " + r.error().message));
  };

  Notify gate;
  auto value = rt_.spawn([](Notify* g) -> Task<int> {
    co_await g->notified();
    co_return 5;
  }(&gate));
  value.on_finish(describe);  // registered before the task finishes
  auto aborted = rt_.spawn([](Notify* g) -> Task<int> {
    co_await g->notified();
    co_return 6;
  }(&gate));
  aborted.on_finish(describe);
  aborted.abort();
  outcome.wait_for(1);
  gate.notify_one();
  outcome.wait_for(2);

  auto failed = rt_.spawn([]() -> Task<int> {
    throw std::runtime_error("bad");
    co_return 0;
  }());
  while (!failed.is_finished()) std::this_thread::yield();
  failed.on_finish(describe);  // registered after: runs at once
  EXPECT_EQ(outcome.seen, (std::vector<std::string>{"aborted", "5", "failed: bad"}));
}

TEST_F(RuntimeTest, DroppingTheHandleDetachesTheTask) {
  std::latch done(1);
  rt_.spawn([](std::latch* done) -> Task<void> {
    co_await yield_now();
    done->count_down();
  }(&done));
  done.wait();  // would hang if dropping the handle had cancelled the task
}

TEST_F(RuntimeTest, SpawnedTasksRunInParallelOnSeveralWorkers) {
  // Four tasks that each wait until all four are running at once.
  std::latch all_running(4);
  std::mutex mu;
  std::set<std::thread::id> threads;
  JoinSet<void> set;
  for (int i = 0; i < 4; ++i) {
    set.spawn_on(rt_, [](std::latch* l, std::mutex* mu, std::set<std::thread::id>* ids) -> Task<void> {
      {
        std::lock_guard lock(*mu);
        ids->insert(std::this_thread::get_id());
      }
      l->arrive_and_wait();
      co_return;
    }(&all_running, &mu, &threads));
  }
  rt_.block_on([](JoinSet<void>* set) -> Task<void> {
    while (auto r = co_await set->join_next()) EXPECT_TRUE(r->has_value());
  }(&set));
  EXPECT_EQ(threads.size(), 4u);
}

TEST_F(RuntimeTest, BlockingWorkDoesNotHoldAWorker) {
  Runtime one({.worker_threads = 1, .max_blocking_threads = 1});
  auto gate = std::make_shared<std::atomic<bool>>(false);
  int v = one.block_on([](std::shared_ptr<std::atomic<bool>> gate) -> Task<int> {
    // The opener runs on the only worker while the blocking call waits for it.
    auto opener = spawn([](std::shared_ptr<std::atomic<bool>> g) -> Task<void> {
      g->store(true);
      co_return;
    }(gate));
    auto wait_for_gate = [gate] {
      while (!gate->load()) std::this_thread::yield();
      return 7;
    };
    int r = co_await spawn_blocking(std::move(wait_for_gate));
    co_await opener.join();
    co_return r;
  }(gate));
  EXPECT_EQ(v, 7);
}

// An abort that reaches a task waiting for blocking work, before the work starts or while it
// runs, ends the task once the work has returned; the work's result is dropped and the process
// goes on.
TEST_F(RuntimeTest, AbortingATaskWaitingForBlockingWorkEndsItAfterTheWork) {
  for (bool abort_while_running : {false, true}) {
    for (int i = 0; i < 100; ++i) {
      auto started = std::make_shared<std::atomic<bool>>(false);
      auto release = std::make_shared<std::atomic<bool>>(!abort_while_running);
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto after = std::make_shared<std::atomic<bool>>(false);
      auto task = rt_.spawn([](auto started, auto release, auto ran, auto after) -> Task<int> {
        auto work = [started, release, ran] {
          started->store(true);
          while (!release->load()) std::this_thread::yield();
          ran->store(true);
          return 1;
        };
        int r = co_await spawn_blocking(std::move(work));
        after->store(true);
        co_return r;
      }(started, release, ran, after));
      if (abort_while_running) {
        while (!started->load()) std::this_thread::yield();
      }
      task.abort();
      release->store(true);
      auto r = rt_.block_on(task.join());
      if (r) {
        // The work finished before the abort reached the task.
        EXPECT_EQ(*r, 1);
      } else {
        EXPECT_TRUE(r.error().is_aborted());
        EXPECT_FALSE(after->load()) << "the task went on after its abort";
      }
      if (abort_while_running) {
        EXPECT_TRUE(ran->load());
      }
    }
  }
}

TEST_F(RuntimeTest, JoinSetYieldsResultsInCompletionOrderAndAbortsTheRest) {
  rt_.block_on([]() -> Task<void> {
    JoinSet<int> set;
    std::vector<Notify> gates(3);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](Notify* gate, int i) -> Task<int> {
        co_await gate->notified();
        co_return i;
      }(&gates[i], i));
    }
    EXPECT_EQ(set.size(), 3u);
    gates[2].notify_one();
    auto first = co_await set.join_next();
    EXPECT_EQ(**first, 2);
    gates[0].notify_one();
    auto second = co_await set.join_next();
    EXPECT_EQ(**second, 0);
    set.abort_all();
    auto third = co_await set.join_next();
    EXPECT_TRUE(third.has_value() && !third->has_value() && third->error().is_aborted());
    EXPECT_FALSE((co_await set.join_next()).has_value()) << "empty set";
  }());
}

TEST_F(RuntimeTest, TaskLocalIsSeenAcrossSuspensionsAndByChildrenButNotByOthers) {
  static TaskLocal<std::string> request;
  auto check = [](std::string want) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto read = [] { return request.get() ? *request.get() : std::string("<none>"); };
    seen.push_back(read());
    for (int i = 0; i < 20; ++i) co_await yield_now();  // may resume on other workers
    seen.push_back(read());
    auto child = spawn([](decltype(read) read) -> Task<std::string> { co_return read(); }(read));
    seen.push_back(*(co_await child.join()));
    co_return seen;
  };
  auto a = rt_.spawn(request.scope("a", check("a")));
  auto b = rt_.spawn(request.scope("b", check("b")));
  auto none = rt_.spawn(check(""));
  EXPECT_EQ(*a.join_blocking(), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(*b.join_blocking(), (std::vector<std::string>{"b", "b", "b"}));
  EXPECT_EQ(*none.join_blocking(), (std::vector<std::string>{"<none>", "<none>", "<none>"}));
  EXPECT_EQ(request.get(), nullptr);
}

TEST_F(RuntimeTest, InstrumentedTaskCarriesItsSpanAcrossSuspensionsAndIntoBlockingWork) {
  logging::ScopedCapture capture("info");
  constexpr std::string_view kTarget = "zembrix_sdk::client::worker";
  auto op = [](int id) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await yield_now();
      ZMX_INFO("zembrix_sdk::client::worker", "step", {"op", id});
    }
    co_await spawn_blocking([id] { ZMX_INFO("zembrix_sdk::client::worker", "blocking step", {"op", id}); });
  };
  std::vector<JoinHandle<void>> handles;
  for (int id = 0; id < 4; ++id) {
    auto span = logging::Span::make(logging::Level::info, kTarget, "read_block", {{"block_id", id}});
    handles.push_back(rt_.spawn(instrument(span, op(id))));
  }
  for (auto& h : handles) ASSERT_TRUE(h.join_blocking().has_value());
  auto events = capture.events();
  ASSERT_EQ(events.size(), 24u);
  for (const auto& e : events) {
    ASSERT_EQ(e.spans.size(), 1u) << e.format();
    EXPECT_EQ(e.spans[0].name, "read_block");
    EXPECT_EQ(e.field_or_span("block_id"), e.field("op")) << e.format();
  }
}

using RuntimeRaceTest = testing::OneWorkerFixture;
using testing::until;

// A wait that ignores cancellation (like a call the bridge must see to its end): `open` resumes
// the parked coroutine whether or not it was cancelled meanwhile.
class UncancellableGate {
 public:
  Task<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          ex_ = boost::asio::get_associated_executor(handler);
          parked_.emplace(std::move(handler));
        },
        boost::asio::use_awaitable);
  }
  bool parked() const { return parked_.has_value(); }
  void open() {
    auto h = std::move(*parked_);
    parked_.reset();
    boost::asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(); });
  }

 private:
  std::optional<boost::asio::any_completion_handler<void()>> parked_;
  Executor ex_;
};

// A task that resumes from such a wait after its abort sees that it was cancelled (and can act
// on it) instead of being thrown out of the check.
TEST_F(RuntimeRaceTest, ATaskResumingAfterItsAbortSeesItsCancellation) {
  run([]() -> Task<void> {
    UncancellableGate gate;
    auto task = spawn([](UncancellableGate* gate) -> Task<int> {
      co_await gate->wait();
      co_return this_task_cancelled(co_await boost::asio::this_coro::cancellation_state) ? 1 : 0;
    }(&gate));
    EXPECT_TRUE(co_await until([&] { return gate.parked(); }));
    task.abort();
    gate.open();
    auto r = co_await task.join();
    EXPECT_TRUE(r.has_value()) << "the check threw instead of answering";
    EXPECT_EQ(r.value_or(-1), 1);
  }());
}

// A join cancelled after the task finished does not take the result with it.
TEST_F(RuntimeRaceTest, AnAbortedJoinLeavesTheResultForTheNextJoin) {
  run([]() -> Task<void> {
    Notify gate;
    auto joiner = std::make_shared<JoinHandle<int>>();
    // The target aborts the joiner as its last act, so the abort reaches the joiner ahead of the
    // wake-up the target's end hands it.
    auto target = std::make_shared<JoinHandle<int>>(
        spawn([](Notify* gate, std::shared_ptr<JoinHandle<int>> joiner) -> Task<int> {
          co_await gate->notified();
          joiner->abort();
          co_return 42;
        }(&gate, joiner)));
    std::atomic<int> waiting{0};
    *joiner = spawn([](std::shared_ptr<JoinHandle<int>> target, std::atomic<int>* waiting) -> Task<int> {
      ++*waiting;
      auto r = co_await target->join();
      co_return r ? *r : -1;
    }(target, &waiting));
    EXPECT_TRUE(co_await until([&] { return waiting.load() == 1 && gate.waiting() == 1; }));
    gate.notify_one();
    EXPECT_TRUE((co_await joiner->join()).error().is_aborted());
    EXPECT_EQ(co_await target->join(), 42) << "the aborted join took the result";
  }());
}

// Tasks aborted the moment they are spawned end as aborted, or with their value when they got
// that far first (a task spawned from a runtime thread runs up to its first suspension at once),
// and the set ends empty; nothing takes the process down. Spawned from a plain thread and from a
// task.
Task<void> expect_all_joined(JoinSet<int>& set, Notify& never) {
  int ended = 0;
  while (auto r = co_await set.join_next()) {
    ++ended;
    if (*r) {
      EXPECT_NE(**r, 2) << "the waiter was woken";
    } else {
      EXPECT_TRUE(r->error().is_aborted());
    }
  }
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(never.waiting(), 0u);
}

void spawn_three(JoinSet<int>& set, Runtime& rt, Notify& never) {
  set.spawn_on(rt, []() -> Task<int> { co_return 1; }());
  set.spawn_on(rt, [](Notify* n) -> Task<int> {
    co_await n->notified();
    co_return 2;
  }(&never));
  set.spawn_on(rt, []() -> Task<int> {
    co_await yield_now();
    co_return 3;
  }());
}

TEST_F(RuntimeRaceTest, JoinSetAbortAllRightAfterSpawn) {
  Notify never;
  {
    JoinSet<int> set;
    spawn_three(set, rt_, never);
    set.abort_all();
    run(expect_all_joined(set, never));
  }
  run([](Runtime* rt) -> Task<void> {
    Notify never;
    JoinSet<int> set;
    spawn_three(set, *rt, never);
    set.abort_all();
    co_await expect_all_joined(set, never);
  }(&rt_));
}

// A join_next cancelled after a task ended leaves that result in the set.
TEST_F(RuntimeRaceTest, AnAbortedJoinNextLeavesTheResultInTheSet) {
  run([]() -> Task<void> {
    Notify gate;
    auto owner = std::make_shared<JoinHandle<int>>();
    auto set = std::make_shared<JoinSet<int>>();
    // The member task aborts the owner as its last act: the abort reaches the owner ahead of the
    // wake-up the member's end hands it.
    set->spawn([](Notify* gate, std::shared_ptr<JoinHandle<int>> owner) -> Task<int> {
      co_await gate->notified();
      owner->abort();
      co_return 42;
    }(&gate, owner));
    std::atomic<int> waiting{0};
    *owner = spawn([](std::shared_ptr<JoinSet<int>> set, std::atomic<int>* waiting) -> Task<int> {
      ++*waiting;
      auto r = co_await set->join_next();
      co_return r&&* r ? **r : -1;
    }(set, &waiting));
    EXPECT_TRUE(co_await until([&] { return waiting.load() == 1 && gate.waiting() == 1; }));
    gate.notify_one();
    EXPECT_TRUE((co_await owner->join()).error().is_aborted());
    auto r = co_await set->join_next();
    EXPECT_TRUE(r && *r && **r == 42) << "the aborted join_next took the result";
  }());
}

}  // namespace

template <>
struct detail::JoinSetPeer<JoinSet<int>> {
  static std::size_t records(const JoinSet<int>& set) {
    std::lock_guard lock(set.core_->mu);
    return set.core_->handles.size() + set.core_->ended_unstored.size();
  }
};

namespace {

// A long-lived set keeps no record of tasks that have ended, however they ended.
TEST_F(RuntimeTest, JoinSetForgetsEndedTasks) {
  rt_.block_on([]() -> Task<void> {
    using Peer = detail::JoinSetPeer<JoinSet<int>>;
    JoinSet<int> set;
    Notify never;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 20; ++i) {
        set.spawn([](Notify* n) -> Task<int> {
          co_await n->notified();
          co_return 0;
        }(&never));
        set.spawn([](int i) -> Task<int> { co_return i; }(i));  // ends before its handle is stored
      }
      EXPECT_EQ(Peer::records(set), 20u) << "one handle per running task";
      set.abort_all();
      while (co_await set.join_next()) {
      }
      EXPECT_EQ(Peer::records(set), 0u) << "round " << round;
    }
  }());
}

TEST(RuntimeShutdown, DestroyingTheRuntimeAbortsSuspendedTasksAndRunsTheirCleanup) {
  // A grace beyond the clock's range is no limit, not an instant one.
  for (auto grace : {RuntimeOptions{}.shutdown_grace, std::chrono::milliseconds::max()}) {
    std::atomic<bool> cleaned{false};
    JoinHandle<void> handle;
    // The sender outlives the runtime, so the wait below can only end by the shutdown's abort.
    auto [tx, rx] = channel<int>(1);
    {
      Runtime rt({.worker_threads = 2, .max_blocking_threads = 1, .shutdown_grace = grace});
      handle = rt.spawn([](Receiver<int> rx, std::atomic<bool>* cleaned) -> Task<void> {
        Cleanup c{cleaned};
        co_await rx.recv();
      }(std::move(rx), &cleaned));
      rt.block_on(yield_now());
    }
    EXPECT_TRUE(cleaned.load()) << grace.count();
    auto r = handle.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_aborted());
  }
}

// A waiter the shutdown's abort cannot reach (it is no task of the runtime) stays parked on a
// primitive that outlives the runtime; waking it later must not touch the runtime's freed pools.
TEST(RuntimeShutdown, AWakeUpAfterTheRuntimeIsGoneTouchesNoneOfIt) {
  Notify notify;
  {
    Runtime rt({.worker_threads = 1, .max_blocking_threads = 1, .shutdown_grace = 0ms});
    boost::asio::co_spawn(
        rt.executor(),
        [](Notify* n) -> Task<void> {
          co_await n->notified();
          ADD_FAILURE() << "resumed on a stopped runtime";
        }(&notify),
        boost::asio::detached);
    while (notify.waiting() == 0) std::this_thread::yield();
  }
  notify.notify_one();  // posts the waiter's resumption to the stopped runtime's strand
  EXPECT_EQ(notify.waiting(), 0u);
}

}  // namespace
}  // namespace zembrix_sdk::rt
