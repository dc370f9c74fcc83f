/*
 * Tests the asyncio bridge by driving it from embedded Python scripts. Coroutine operations report
 * to a shared Probe what happened to them: started, passed the gate, unwound at it, staged change
 * applied or dropped, OnDone told or let go. Thin C functions listed in g_defs wrap each operation
 * in into_awaitable so scripts can call them by name. The fixture installs a fresh Probe as
 * g_probe for each test, and scripts sync with worker threads by waiting on its counters. A
 * separate test checks CancelLink's ordering rule without Python.
 */
#include "awaitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "python_testing.h"
#include "rt/sync.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;
using namespace std::chrono_literals;

// What the operations below share with the test: a gate they wait at, and what happened to them.
struct Probe {
  // Starts with no permits, so every gated operation waits here until open_gate adds some; the
  // fixture's destructor adds 1000 so none is left waiting.
  rt::Semaphore gate{0};
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int unwound = 0;  // left their frame without passing the gate (aborted)
  int passed = 0;
  int committed = 0;  // staged results applied
  int dropped = 0;    // staged results let go unapplied
  int cancelled = 0;  // cancellations an `OnDone` was told of
  int released = 0;   // `OnDone` holds let go

  // Takes a pointer to member so one method serves every counter; the notify comes after the lock
  // is dropped, and wakes every waiter whichever counter it waits on.
  void note(int Probe::*field) {
    {
      std::lock_guard lock(mu);
      ++(this->*field);
    }
    cv.notify_all();
  }
  // Waits (bounded) until `field` reaches `n`, with the interpreter lock released.
  bool wait_for(int Probe::*field, int n) {
    // The interpreter lock is released for the wait because counters can be advanced by code that
    // needs it, such as the completer dropping a staged result; holding it here would stall that
    // code until the bound ran out.
    Py_BEGIN_ALLOW_THREADS;
    std::unique_lock lock(mu);
    // Bounded at 10 seconds so a count that never comes fails the test instead of hanging it.
    cv.wait_for(lock, 10s, [&] { return this->*field >= n; });
    Py_END_ALLOW_THREADS;
    // The unique_lock lived inside the braces the macros open, so it is gone here; the answer
    // comes from this re-check, not from the return of cv.wait_for.
    std::lock_guard lock(mu);
    return this->*field >= n;
  }
};
// The probe of the running test; operations keep their own share, so they may outlive it.
std::shared_ptr<Probe> g_probe;

rt::Task<std::expected<std::int64_t, PendingError>> value_op(std::int64_t v) { co_return v; }
rt::Task<std::expected<void, PendingError>> unit_op() { co_return std::expected<void, PendingError>{}; }
rt::Task<std::expected<std::int64_t, PendingError>> error_op() {
  co_return std::unexpected(PendingError::of(ExceptionClass::NotFound, "/missing"));
}
// Throws inside the coroutine body, so the task ends with a C++ exception instead of a
// PendingError; the test expects AsyncInternalFault with this text, and "unknown error" for an
// empty one.
rt::Task<std::expected<std::int64_t, PendingError>> fault_op(std::string text) {
  throw std::runtime_error(text);
  co_return 0;
}
// Waits at the probe's gate (`open_gate(n)` lets n pass); records whether it passed or was unwound
// there.
rt::Task<std::expected<std::int64_t, PendingError>> gated_op(std::shared_ptr<Probe> probe) {
  // Its destructor runs whenever the frame is destroyed, so a frame destroyed at the co_await
  // below by an abort still counts as unwound.
  struct Unwound {
    Probe* probe;
    bool passed = false;
    ~Unwound() {
      if (!passed) probe->note(&Probe::unwound);
    }
  } unwound{probe.get()};
  probe->note(&Probe::started);
  // The suspension point where an abort reaches the operation: the frame is destroyed here and
  // passed stays false.
  auto permit = co_await probe->gate.acquire();
  // Forgetting the permit keeps it from going back to the gate, so open_gate(n) lets exactly n
  // operations through.
  if (permit) permit->forget();  // each operation that passes uses up one opening of the gate
  unwound.passed = true;
  probe->note(&Probe::passed);
  co_return 42;
}

PyObject* make_int(std::int64_t v) { return py_int(v); }

PyObject* py_value_op(PyObject*, PyObject* arg) {
  return into_awaitable(value_op(PyLong_AsLongLong(arg)), make_int);
}
PyObject* py_unit_op(PyObject*, PyObject*) { return into_awaitable(unit_op()); }
PyObject* py_error_op(PyObject*, PyObject*) { return into_awaitable(error_op(), make_int); }
PyObject* py_fault_op(PyObject*, PyObject* text) {
  std::string t;
  if (!to_text(text, t)) return nullptr;
  return into_awaitable(fault_op(std::move(t)), make_int);
}
// An operation that succeeds, whose result cannot be made: the conversion meets an internal fault.
PyObject* py_make_fault_op(PyObject*, PyObject*) {
  // The conversion throws via internal_fault after the operation succeeded, so make_result turns
  // it into a result fault; the test expects AsyncInternalFault saying "no type object".
  return into_awaitable(value_op(1), [](std::int64_t) -> PyObject* { internal_fault("no type object"); });
}
// Passes g_probe by value, so the operation keeps its own share of the probe after the test resets
// g_probe.
PyObject* py_gated_op(PyObject*, PyObject*) { return into_awaitable(gated_op(g_probe), make_int); }

// A staged result that counts whether it was applied or let go unapplied.
class Staged {
 public:
  explicit Staged(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  // The moved-from object is left without a probe, so only the last owner of a staged change can
  // count it as applied or dropped.
  Staged(Staged&& other) noexcept : probe_(std::move(other.probe_)) {}
  // Counts a drop only when apply never ran, since apply empties probe_ first.
  ~Staged() {
    if (probe_) probe_->note(&Probe::dropped);
  }
  // Exchanging to null makes a second apply fault and keeps the destructor from also counting a
  // drop.
  void apply() { std::exchange(probe_, nullptr)->note(&Probe::committed); }

 private:
  std::shared_ptr<Probe> probe_;
};
PyObject* py_staged_op(PyObject*, PyObject* arg) {
  auto make = [probe = g_probe](std::int64_t v) -> StagedResult {
    // The commit owns the Staged: run, it counts committed; destroyed unrun (future cancelled,
    // loop closed), the Staged destructor counts dropped.
    return {py_int(v), [staged = Staged(probe)]() mutable { staged.apply(); }};
  };
  return into_awaitable(value_op(PyLong_AsLongLong(arg)), std::move(make));
}
// A gated operation whose object counts the end of its future.
PyObject* py_watched_op(PyObject*, PyObject*) {
  auto probe = g_probe;
  // held aliases the probe without owning it: the captured shared_ptr keeps the probe alive, and
  // the deleter only counts released when the last holder of held lets go.
  OnDone on_done{[probe] { probe->note(&Probe::cancelled); },
                 std::shared_ptr<void>(probe.get(), [probe](void*) { probe->note(&Probe::released); })};
  return into_awaitable(gated_op(probe), make_int, std::move(on_done));
}
// An operation that ends at once, with a value or an error, whose object counts the end of its
// future.
PyObject* py_watched_outcome_op(PyObject*, PyObject* fail) {
  auto probe = g_probe;
  OnDone on_done{[probe] { probe->note(&Probe::cancelled); },
                 std::shared_ptr<void>(probe.get(), [probe](void*) { probe->note(&Probe::released); })};
  if (PyObject_IsTrue(fail)) return into_awaitable(error_op(), make_int, std::move(on_done));
  return into_awaitable(value_op(5), make_int, std::move(on_done));
}
// A gated operation with a staged result whose object counts the end of its future.
PyObject* py_watched_staged_op(PyObject*, PyObject*) {
  auto probe = g_probe;
  OnDone on_done{[probe] { probe->note(&Probe::cancelled); },
                 std::shared_ptr<void>(probe.get(), [probe](void*) { probe->note(&Probe::released); })};
  auto make = [probe](std::int64_t v) -> StagedResult {
    return {py_int(v), [staged = Staged(probe)]() mutable { staged.apply(); }};
  };
  return into_awaitable(gated_op(probe), std::move(make), std::move(on_done));
}
// (committed, dropped, cancelled, released)
PyObject* py_counts(PyObject*, PyObject*) {
  // Read under mu because worker threads and the completer update the counters; scripts slice the
  // tuple as [:2] for staged results and [2:] for OnDone.
  std::lock_guard lock(g_probe->mu);
  return Py_BuildValue("(iiii)", g_probe->committed, g_probe->dropped, g_probe->cancelled, g_probe->released);
}

PyObject* py_open_gate(PyObject*, PyObject* n) {
  g_probe->gate.add_permits(PyLong_AsSize_t(n));
  return py_none();
}
PyObject* py_wait_unwound(PyObject*, PyObject* n) {
  return py_bool(g_probe->wait_for(&Probe::unwound, PyLong_AsLong(n)));
}
PyObject* py_wait_started(PyObject*, PyObject* n) {
  return py_bool(g_probe->wait_for(&Probe::started, PyLong_AsLong(n)));
}
PyObject* py_wait_released(PyObject*, PyObject* n) {
  return py_bool(g_probe->wait_for(&Probe::released, PyLong_AsLong(n)));
}

// Each entry is bound into the script namespace under its ml_name by run.
PyMethodDef g_defs[] = {
    {"value_op", py_value_op, METH_O, nullptr},
    {"unit_op", py_unit_op, METH_NOARGS, nullptr},
    {"error_op", py_error_op, METH_NOARGS, nullptr},
    {"fault_op", py_fault_op, METH_O, nullptr},
    {"make_fault_op", py_make_fault_op, METH_NOARGS, nullptr},
    {"gated_op", py_gated_op, METH_NOARGS, nullptr},
    {"open_gate", py_open_gate, METH_O, nullptr},
    {"wait_unwound", py_wait_unwound, METH_O, nullptr},
    {"wait_started", py_wait_started, METH_O, nullptr},
    {"wait_released", py_wait_released, METH_O, nullptr},
    {"watched_staged_op", py_watched_staged_op, METH_NOARGS, nullptr},
    {"staged_op", py_staged_op, METH_O, nullptr},
    {"watched_op", py_watched_op, METH_NOARGS, nullptr},
    {"watched_outcome_op", py_watched_outcome_op, METH_O, nullptr},
    {"counts", py_counts, METH_NOARGS, nullptr},
};

class AwaitableTest : public ::testing::Test {
 protected:
  // Operations copy the probe from g_probe, so they can outlive the test that made them.
  AwaitableTest() { g_probe = probe; }
  ~AwaitableTest() override {
    // Any gated operation a failed case left waiting passes now, instead of waiting forever on the
    // runtime.
    probe->gate.add_permits(1000);  // lets a failed case end
    g_probe.reset();
  }

  // Runs `code` with the operations above bound to their names.
  bool run(const char* code) {
    // Every script gets asyncio and expect_cancelled, which awaits and fails unless CancelledError
    // is raised.
    Ref ns = testing::run_python(R"(
import asyncio
async def expect_cancelled(awaitable):
    try:
        await awaitable
    except asyncio.CancelledError:
        return
    raise AssertionError("not cancelled")
)");
    if (!ns) return false;
    for (auto& def : g_defs) {
      Ref fn = Ref::steal(PyCFunction_New(&def, nullptr));
      if (!fn || PyDict_SetItemString(ns.get(), def.ml_name, fn.get()) != 0) return false;
    }
    Ref compiled = Ref::steal(Py_CompileString(code, "<test>", Py_file_input));
    // The same dict is globals and locals, so functions the script defines see the bound
    // operations and each other.
    Ref result = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), ns.get(), ns.get())) : Ref();
    // Prints the traceback so a failed assertion's message shows in the test log before the test
    // reports false.
    if (!result) PyErr_Print();
    return static_cast<bool>(result);
  }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

// Traces both orders: cancel then attach aborts inside attach (1); attach then cancel aborts
// inside cancel (1); a further cancel leaves the count at 1.
TEST(CancelLinkTest, TheSecondOfCancelAndAttachAbortsOnce) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancelled before the task exists" : "cancelled while it runs");
    detail::CancelLink link;
    int aborts = 0;
    if (cancel_first) link.cancel();
    link.attach([&] { ++aborts; });
    EXPECT_EQ(aborts, cancel_first ? 1 : 0);
    if (!cancel_first) link.cancel();
    EXPECT_EQ(aborts, 1);
    link.cancel();
    EXPECT_EQ(aborts, 1);
  }
}

// The fault cases cover both sources of AsyncInternalFault: an exception from the operation and
// one from making its result.
TEST_F(AwaitableTest, ValuesUnitErrorsAndFaultsResolveTheFutureOnItsLoop) {
  EXPECT_TRUE(run(R"(
async def main():
    loop = asyncio.get_running_loop()
    f = value_op(7)
    assert isinstance(f, asyncio.Future) and f.get_loop() is loop
    assert await f == 7
    assert await unit_op() == ()
    try:
        await error_op()
        raise AssertionError("no error")
    except Exception as e:
        assert type(e).__name__ == "NotFound" and str(e) == "/missing", repr(e)
    # An internal fault of the operation, or of the making of its result, is the bridge's own
    # class, which `except Exception` catches; without a text it says "unknown error".
    for fault, text in ((lambda: fault_op("broken invariant"), "broken invariant"),
                        (lambda: fault_op(""), "unknown error"),
                        (make_fault_op, "no type object")):
        try:
            await fault()
            raise AssertionError("no fault")
        except Exception as e:
            assert type(e).__name__ == "AsyncInternalFault" and str(e) == text, repr(e)
            assert type(e).__module__ == "zembrix._zembrix" and type(e).__bases__ == (Exception,)
    assert await value_op(3) == 3  # the completer still delivers after a fault
    # Many at once, completed in any order, each with its own value.
    assert await asyncio.gather(*(value_op(i) for i in range(2000))) == list(range(2000))
asyncio.run(main())
)"));
}

TEST_F(AwaitableTest, WithoutARunningLoopTheCallRaisesAndNothingRuns) {
  EXPECT_TRUE(run(R"(
try:
    gated_op()
    raise AssertionError("no error")
except RuntimeError as e:
    assert "no running event loop" in str(e), str(e)
)"));
  // Zero because into_awaitable looks for the running loop before it submits anything, so the
  // operation never starts.
  EXPECT_EQ(probe->started, 0);
}

// Each sleep(0) gives the loop a turn to run the future's done callbacks, which is when the
// cancellation reaches the task.
TEST_F(AwaitableTest, CancellingTheFutureAbortsTheOperationWhereItWaits) {
  EXPECT_TRUE(run(R"(
async def main():
    f = gated_op()
    assert wait_started(1)
    f.cancel()
    await asyncio.sleep(0)  # the loop runs the future's done callbacks
    assert wait_unwound(1)
    # A task awaiting it is cancelled the same way, and its operation too.
    t = asyncio.ensure_future(asyncio.wait_for(gated_op(), None))
    assert wait_started(2)
    await asyncio.sleep(0)
    t.cancel()
    await expect_cancelled(t)
    await asyncio.sleep(0)
    assert wait_unwound(2)
    # An operation not cancelled is untouched by the others' cancellation.
    kept = gated_op()
    assert wait_started(3)
    open_gate(1)
    assert await kept == 42
asyncio.run(main())
)"));
  // Only kept passed the gate; the two cancelled operations were unwound at it.
  EXPECT_EQ(probe->passed, 1);
}

// The operation starts when the call returns its future, so dropping the future does not stop it.
TEST_F(AwaitableTest, AnUnawaitedFutureStillRunsItsOperation) {
  EXPECT_TRUE(run(R"(
async def main():
    gated_op()  # dropped at once
    assert wait_started(1)
    open_gate(1)
    await value_op(0)
asyncio.run(main())
)"));
  // Checked after the script, since the dropped operation may pass the gate after main returns.
  EXPECT_TRUE(probe->wait_for(&Probe::passed, 1));
}

// The Python tests' loop that tells when a result arrives (held_loop.py), so that a test can act
// between a result's arrival and its delivery.
const std::string kHeldLoop = std::string("import sys\nsys.path.insert(0, \"") + ZEMBRIX_PY_TESTS_DIR +
                              "\")\nfrom held_loop import run_held\n";

// Counts after each case: delivered (1,0); cancelled after arrival (1,1); cancelled before
// running, then 8 delivered (2,1); cancel after the value is refused (3,1).
TEST_F(AwaitableTest, AStagedResultTakesEffectExactlyWhenItsFutureGetsIt) {
  EXPECT_TRUE(run((kHeldLoop + R"(
async def main(loop):
    # Delivered: applied once, before the awaiting coroutine resumes.
    assert await staged_op(5) == 5
    assert counts()[:2] == (1, 0), counts()
    # Arrived at the loop, but its future was cancelled before the loop delivered it.
    f = staged_op(6)
    assert loop.wait_for_result(30)
    f.cancel()
    await expect_cancelled(f)
    await asyncio.sleep(0)  # the loop's turn that would have delivered it
    assert counts()[:2] == (1, 1), counts()
    # Cancelled before the operation ran: its result is never made, nor applied.
    f = staged_op(7)
    f.cancel()
    await expect_cancelled(f)
    assert await staged_op(8) == 8
    assert counts()[:2] == (2, 1), counts()
    # Cancelling a future that already has its value cancels nothing.
    f = staged_op(9)
    await asyncio.wait([f])
    assert not f.cancel() and f.result() == 9
    assert counts()[:2] == (3, 1), counts()
run_held(main)
)")
                      .c_str()));
}

// Counts (1,1) right after the await, with no loop turn, because the reporting future runs OnDone
// from cancel itself; the task case gives (2,2), and the delivered g adds a release only, (2,3).
TEST_F(AwaitableTest, AnObjectHearsOfItsFuturesEndBeforeTheAwaiterResumes) {
  EXPECT_TRUE(run(R"(
async def main():
    # Cancelled and awaited at once, without a turn of the loop in between.
    f = watched_op()
    assert isinstance(f, asyncio.Future)
    assert wait_started(1)
    f.cancel()
    await expect_cancelled(f)
    assert counts()[2:] == (1, 1), counts()
    # Through a task: the task is cancelled where it awaits the future.
    t = asyncio.ensure_future(asyncio.wait_for(watched_op(), None))
    assert wait_started(2)
    await asyncio.sleep(0)
    t.cancel()
    await expect_cancelled(t)
    assert counts()[2:] == (2, 2), counts()
    g = watched_op()
    assert wait_started(3)
    open_gate(1)
    assert await g == 42
    assert counts()[2:] == (2, 3), counts()
asyncio.run(main())
)"));
  // Waits for the two cancelled operations to be unwound by their aborts, which happen on worker
  // threads.
  EXPECT_TRUE(probe->wait_for(&Probe::unwound, 2));
}

// A coroutine may see a future done before asyncio runs its done callbacks (by polling it, or by
// awaiting several that ended in one step): its object has let go of the call by then.
TEST_F(AwaitableTest, AnObjectLetsGoOfACallInTheStepItsFutureGetsItsOutcome) {
  EXPECT_TRUE(run(R"(
async def main():
    for n, fail in enumerate((False, True, False), start=1):
        f = watched_outcome_op(fail)
        while not f.done():
            await asyncio.sleep(0)
        assert counts()[2:] == (0, n), (fail, counts())
        assert (f.exception() is not None) == fail
    # Ended in one step, seen done together.
    fs = [watched_outcome_op(i % 2 == 1) for i in range(20)]
    while not all(f.done() for f in fs):
        await asyncio.sleep(0)
    assert counts()[2:] == (0, 23), counts()
    for f in fs:
        f.exception()
asyncio.run(main())
)"));
}

// The delivery to a closed loop is reported through sys.unraisablehook, whose message names the
// closed loop, and the future stays undone.
TEST_F(AwaitableTest, AResultForAClosedLoopIsPrintedAndDropped) {
  EXPECT_TRUE(run(R"(
import sys, threading
printed = []
arrived = threading.Event()
def hook(info):
    printed.append(info)
    arrived.set()
sys.unraisablehook = hook
try:
    async def start():
        return gated_op()
    loop = asyncio.new_event_loop()
    f = loop.run_until_complete(start())
    loop.close()
    open_gate(1)
    assert arrived.wait(10), "nothing printed"
    assert "closed" in str(printed[0].exc_value), printed[0].exc_value
    assert not f.done()
finally:
    sys.unraisablehook = sys.__unraisablehook__
)"));
}

// An outcome that its loop, closed, never delivers ends its call as a cancelled future's does: the
// object lets go of the call and the staged change is dropped unapplied, while the caller still
// holds the future.
TEST_F(AwaitableTest, AnOutcomeItsClosedLoopNeverDeliversEndsItsCall) {
  EXPECT_TRUE(run((kHeldLoop + R"(
import sys, threading
from held_loop import HeldLoop
printed = threading.Event()
sys.unraisablehook = lambda info: printed.set()
try:
    kept = []
    # Closed before the result came: the loop cannot take it.
    async def start():
        return watched_staged_op()
    loop = HeldLoop()
    kept.append(loop.run_until_complete(start()))
    loop.close()
    open_gate(1)
    assert printed.wait(10), "nothing printed"
    assert wait_released(1)
    assert counts() == (0, 1, 0, 1), counts()
    # Closed with the result queued and not yet run.
    loop = HeldLoop()
    kept.append(loop.run_until_complete(start()))
    open_gate(1)
    assert loop.wait_for_result(30)
    loop.close()
    assert counts() == (0, 2, 0, 2), counts()
    assert not any(f.done() for f in kept)
finally:
    sys.unraisablehook = sys.__unraisablehook__
)")
                      .c_str()));
}

// Four threads each run their own loop at once, so the completer must route each outcome to the
// loop of the thread that made its future.
TEST_F(AwaitableTest, ResultsReachTheLoopsOfSeveralThreads) {
  EXPECT_TRUE(run(R"(
import threading
results = {}
def in_thread(k):
    async def main():
        return await asyncio.gather(*(value_op(k * 1000 + i) for i in range(300)))
    results[k] = asyncio.run(main())
threads = [threading.Thread(target=in_thread, args=(k,)) for k in range(4)]
for t in threads: t.start()
for t in threads: t.join(30)
assert results == {k: [k * 1000 + i for i in range(300)] for k in range(4)}, sorted(results)
)"));
}

}  // namespace
}  // namespace zembrix_py
