#include "runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "python_testing.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;

int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EnvUsizeTest, ParsesTrimmedDecimalOrCountsAsUnset) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"8", 8},
      {" 8 ", 8},
      {"\t8\n", 8},
      {"+8", 8},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {"8 threads", std::nullopt},
      {"8 8", std::nullopt},
      {"eight", std::nullopt},
      {"0x10", std::nullopt},
      {"\xff"
       "8",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar v("ZEMBRIX_TEST_USIZE", c.value);
    EXPECT_EQ(env_usize("ZEMBRIX_TEST_USIZE"), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(RuntimeSettingsTest, FromEnvironment) {
  const std::size_t cpus = static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const std::size_t default_workers = std::max<std::size_t>(16, cpus);
  struct Case {
    const char* workers;
    const char* blocking;
    std::size_t want_workers, want_blocking;
  } cases[] = {
      {nullptr, nullptr, default_workers, 64},
      {" 8 ", "200", 8, 200},
      {"+8", "0", 8, 1},
      {"0", nullptr, 1, 64},
      {"-1", "", default_workers, 64},
      {"abc", "12 x", default_workers, 64},
      {"99999999999999999999999", nullptr, default_workers, 64},
  };
  for (const auto& c : cases) {
    EnvVar w(kWorkerThreadsVar, c.workers);
    EnvVar b(kMaxBlockingThreadsVar, c.blocking);
    RuntimeSettings s = runtime_settings_from_env();
    EXPECT_EQ(s.worker_threads, c.want_workers) << (c.workers ? c.workers : "(unset)");
    EXPECT_EQ(s.max_blocking_threads, c.want_blocking) << (c.blocking ? c.blocking : "(unset)");
  }
}

rt::Task<int> answer() { co_return 42; }

// A Python-callable function that blocks on `answer()` through the bridge.
PyObject* block_on_answer(PyObject*, PyObject*) {
  auto out = guarded_block_on(answer(), kZembrixRefusals);
  return out ? py_int(*out) : nullptr;
}
PyMethodDef g_block_def = {"block_on_answer", block_on_answer, METH_NOARGS, nullptr};

// The gate test: an operation that waits until the main thread opens a gate, which the main
// thread can only do if the blocked thread released the interpreter lock.
std::latch* g_started = nullptr;
std::promise<void>* g_gate = nullptr;
rt::Task<int> gated() {
  g_started->count_down();
  g_gate->get_future().wait();
  co_return 7;
}
PyObject* block_on_gated(PyObject*, PyObject*) {
  auto out = guarded_block_on(gated(), kZembrixRefusals);
  return out ? py_int(*out) : nullptr;
}
PyObject* wait_started_then_open(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS g_started->wait();
  Py_END_ALLOW_THREADS g_gate->set_value();
  Py_RETURN_NONE;
}
PyMethodDef g_gated_def = {"block_on_gated", block_on_gated, METH_NOARGS, nullptr};
PyMethodDef g_open_def = {"wait_started_then_open", wait_started_then_open, METH_NOARGS, nullptr};

// Runs `code` in the namespace `globals`; prints the Python error on failure.
Ref eval_in(const char* code, PyObject* globals) {
  Ref compiled = Ref::steal(Py_CompileString(code, "<test>", Py_file_input));
  Ref r = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), globals, globals)) : Ref();
  if (!r) PyErr_Print();
  return r;
}

std::string global_text(PyObject* globals, const char* name) {
  std::string s;
  PyObject* v = PyDict_GetItemString(globals, name);
  if (v == nullptr || !to_text(v, s)) return "<missing>";
  return s;
}

// The runtime is process-wide and built once, so its whole life is one test: nothing is
// started before the first blocking call, which builds it from the stored settings; then the
// bridge's refusals and the release of the interpreter lock; finally a forked child refuses.
TEST(SharedRuntimeTest, LifecycleBridgeAndFork) {
  store_runtime_settings(RuntimeSettings{.worker_threads = 3, .max_blocking_threads = 2});
  const int before = thread_count();
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  Ref f = Ref::steal(PyCFunction_New(&g_block_def, nullptr));
  PyDict_SetItemString(globals.get(), "f", f.get());
  EXPECT_EQ(thread_count(), before);

  // Plain thread: runs the operation; the first use builds the runtime from the settings.
  ASSERT_TRUE(eval_in("plain = f()", globals.get()));
  EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "plain")), 42);
  auto runtime = shared_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->options().worker_threads, 3u);
  EXPECT_EQ((*runtime)->options().max_blocking_threads, 2u);
  EXPECT_GE(thread_count(), before + 3);

  // Inside a running event loop: refused; from the loop's executor thread: allowed.
  ASSERT_TRUE(eval_in(R"(
import asyncio
async def main():
    global refused, from_executor
    try:
        f()
        refused = "not refused"
    except RuntimeError as e:
        refused = str(e)
    from_executor = await asyncio.get_running_loop().run_in_executor(None, f)
asyncio.run(main())
)",
                      globals.get()));
  EXPECT_EQ(global_text(globals.get(), "refused"),
            "Zembrix sync methods cannot be invoked from inside an asyncio event loop; use `AsyncZembrix` "
            "and `await` instead");
  EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "from_executor")), 42);

  // On a runtime thread: refused before anything runs.
  std::string runtime_refusal;
  auto done = boost::asio::post((*runtime)->executor(), boost::asio::use_future([&] {
                                  PyGILState_STATE g = PyGILState_Ensure();
                                  if (!block_on_answer(nullptr, nullptr)) {
                                    PyObject *t, *v, *tb;
                                    PyErr_Fetch(&t, &v, &tb);
                                    Ref tr = Ref::steal(t), vr = Ref::steal(v), tbr = Ref::steal(tb);
                                    if (v != nullptr && PyUnicode_Check(v)) to_text(v, runtime_refusal);
                                    if (v != nullptr && !PyUnicode_Check(v)) {
                                      Ref s = Ref::steal(PyObject_Str(v));
                                      to_text(s.get(), runtime_refusal);
                                    }
                                  }
                                  PyGILState_Release(g);
                                }));
  Py_BEGIN_ALLOW_THREADS done.wait();
  Py_END_ALLOW_THREADS;
  EXPECT_EQ(runtime_refusal,
            "Zembrix sync methods cannot be invoked from inside a asio runtime; use `AsyncZembrix` from your "
            "async code instead");

  // The interpreter lock is released for the whole wait.
  std::latch started(1);
  std::promise<void> gate;
  g_started = &started;
  g_gate = &gate;
  Ref gf = Ref::steal(PyCFunction_New(&g_gated_def, nullptr));
  Ref open = Ref::steal(PyCFunction_New(&g_open_def, nullptr));
  PyDict_SetItemString(globals.get(), "gated", gf.get());
  PyDict_SetItemString(globals.get(), "open_gate", open.get());
  ASSERT_TRUE(eval_in(R"(
import threading
out = []
t = threading.Thread(target=lambda: out.append(gated()))
t.start()
open_gate()
t.join()
gated_result = out[0]
)",
                      globals.get()));
  EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.get(), "gated_result")), 7);

  // A child forked after the runtime was built refuses instead of waiting on threads that did
  // not survive the fork.
  pid_t pid = fork();
  if (pid == 0) {
    PyObject* r = block_on_answer(nullptr, nullptr);
    bool refused = r == nullptr && PyErr_ExceptionMatches(PyExc_RuntimeError);
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The interrupt tests raise a signal at the interpreter's main thread (the one running the
// tests) from inside the operation, so it arrives while the bridge waits.
pthread_t g_python_main;

// Marks the end of an operation's frame, whichever way it ends.
struct Unwound {
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
};
struct OnUnwind {
  std::shared_ptr<std::promise<void>> done;
  ~OnUnwind() { done->set_value(); }
};

// Long enough that only an abort ends the operations below within the tests' limits (and short
// enough that a bridge that cannot abort fails them instead of hanging).
constexpr auto kPark = std::chrono::seconds(10);

rt::Task<int> signal_then_park(int sig, std::shared_ptr<std::promise<void>> done) {
  OnUnwind guard{std::move(done)};
  pthread_kill(g_python_main, sig);
  co_await rt::sleep_for(kPark);
  co_return 0;
}

// Opened by the signal handler of the test that lets the operation finish.
rt::Notify* g_handler_gate = nullptr;
rt::Task<int> signal_then_wait_for_handler(int sig, std::shared_ptr<std::promise<void>> done) {
  OnUnwind guard{std::move(done)};
  pthread_kill(g_python_main, sig);
  auto opened = co_await rt::timeout(kPark, g_handler_gate->notified());
  co_return opened ? 7 : -1;
}
PyObject* open_handler_gate(PyObject*, PyObject*) {
  g_handler_gate->notify_one();
  Py_RETURN_NONE;
}
PyMethodDef g_open_handler_gate_def = {"open_handler_gate", open_handler_gate, METH_NOARGS, nullptr};

// Blocks its thread until `gate` opens, then parks.
rt::Task<int> signal_then_block(int sig, std::shared_future<void> gate,
                                std::shared_ptr<std::promise<void>> done) {
  OnUnwind guard{std::move(done)};
  pthread_kill(g_python_main, sig);
  gate.wait_for(kPark);
  co_await rt::sleep_for(kPark);
  co_return 1;
}

// Installs `handler` (a Python expression) for `sig` for the life of the object.
class SignalHandler {
 public:
  SignalHandler(int sig, const char* handler) : sig_(sig) {
    std::string code = std::string("import signal\nprevious = signal.signal(sig, ") + handler + ")\n";
    Ref ns = testing::run_python(code.c_str(),
                                 {{"sig", PyLong_FromLong(sig)},
                                  {"open_handler_gate", PyCFunction_New(&g_open_handler_gate_def, nullptr)}});
    if (!ns) return;
    signal_ = Ref::borrow(PyDict_GetItemString(ns.get(), "signal"));
    previous_ = Ref::borrow(PyDict_GetItemString(ns.get(), "previous"));
  }
  ~SignalHandler() {
    if (!signal_) return;
    Ref restored = Ref::steal(PyObject_CallMethod(signal_.get(), "signal", "iO", sig_, previous_.get()));
    if (!restored) PyErr_Print();
  }
  bool installed() const { return static_cast<bool>(signal_); }

 private:
  int sig_;
  Ref signal_, previous_;
};

// A handler's exception ends the wait within a second and aborts the operation.
TEST(SharedRuntimeTest, SignalHandlerExceptionInterruptsTheWait) {
  g_python_main = pthread_self();
  struct Case {
    const char* name;
    int sig;
    const char* handler;
    PyObject* raised;
  } cases[] = {
      {"Ctrl-C", SIGINT, "signal.default_int_handler", PyExc_KeyboardInterrupt},
      {"handler raising its own exception", SIGUSR1,
       "lambda *_: (_ for _ in ()).throw(LookupError('from the handler'))", PyExc_LookupError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalHandler handler(c.sig, c.handler);
    ASSERT_TRUE(handler.installed());
    Unwound op;
    const auto start = std::chrono::steady_clock::now();
    auto out = guarded_block_on(signal_then_park(c.sig, op.done), kZembrixRefusals);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out);
    EXPECT_TRUE(PyErr_ExceptionMatches(c.raised));
    PyErr_Clear();
    EXPECT_LT(waited, std::chrono::seconds(1));
    // Aborted, and unwound before the caller saw the exception.
    EXPECT_EQ(op.ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
}

// A handler that returns leaves the operation running; it ran during the wait (it is what lets
// the operation finish).
TEST(SharedRuntimeTest, SignalHandlerThatReturnsLetsTheOperationFinish) {
  g_python_main = pthread_self();
  rt::Notify gate;
  g_handler_gate = &gate;
  SignalHandler handler(SIGUSR1, "lambda *_: open_handler_gate()");
  ASSERT_TRUE(handler.installed());
  Unwound op;
  auto out = guarded_block_on(signal_then_wait_for_handler(SIGUSR1, op.done), kZembrixRefusals);
  ASSERT_FALSE(PyErr_Occurred());
  EXPECT_EQ(out, 7);
}

// Work in progress that cannot be interrupted (a blocking call, work on the blocking pool): the
// caller gets the exception without waiting for it; the operation is aborted once the work
// returns (well before its park would end).
TEST(SharedRuntimeTest, InterruptDoesNotWaitForUninterruptibleWork) {
  g_python_main = pthread_self();
  SignalHandler handler(SIGINT, "signal.default_int_handler");
  ASSERT_TRUE(handler.installed());
  std::promise<void> open;
  Unwound op;
  const auto start = std::chrono::steady_clock::now();
  auto out =
      guarded_block_on(signal_then_block(SIGINT, open.get_future().share(), op.done), kZembrixRefusals);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(out);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();
  EXPECT_LT(waited, std::chrono::seconds(1));
  EXPECT_EQ(op.ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  open.set_value();
  EXPECT_EQ(op.ended.wait_for(kPark / 2), std::future_status::ready);
}

}  // namespace
}  // namespace zembrix_py

namespace zembrix_py {
namespace {

// The interpreter's exit functions shut the way back into the interpreter: the hook waits for
// the threads inside to leave; afterwards a thread that would take the lock is turned away (a
// blocking caller parks) while the finalising thread goes on. The entry stays shut for the rest
// of the process, so this runs last.
TEST(FinalizeHookTest, InterpreterExitShutsTheEntry) {
  ASSERT_TRUE(install_finalize_hook());
  EXPECT_FALSE(python_finalizing());

  // A caller blocked with the lock released, coming back once `back` opens.
  std::promise<void> released;
  std::promise<void> back;
  std::atomic<bool> returned{false};
  std::thread caller([&, back_future = back.get_future()] {
    PyGILState_Ensure();
    {
      detail::ReleasedLock lock;
      released.set_value();
      back_future.wait();
    }
    returned = true;
  });
  // A thread inside the entry when the exit functions run; it leaves once it sees them begin.
  std::promise<void> entered;
  std::atomic<bool> left_when_shut{false};
  std::thread inside([&] {
    InterpreterEntry entry;
    entered.set_value();
    for (int i = 0; i < 60000 && !python_finalizing(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left_when_shut = python_finalizing();
  });
  Py_BEGIN_ALLOW_THREADS released.get_future().wait();
  entered.get_future().wait();
  Py_END_ALLOW_THREADS;

  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
  ASSERT_TRUE(done);
  EXPECT_TRUE(python_finalizing());
  inside.join();
  EXPECT_TRUE(left_when_shut);

  // Shut for other threads, open for this one (the one that ran the exit functions).
  bool other_entered = true;
  std::thread([&] { other_entered = InterpreterEntry().entered(); }).join();
  EXPECT_FALSE(other_entered);
  EXPECT_TRUE(InterpreterEntry().entered());
  { detail::ReleasedLock lock; }

  // The blocked caller comes back and parks instead of taking the lock.
  const std::size_t parked = detail::parked_threads();
  back.set_value();
  for (int i = 0; i < 60000 && detail::parked_threads() == parked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(detail::parked_threads(), parked + 1);
  EXPECT_FALSE(returned);
  caller.detach();
}

}  // namespace
}  // namespace zembrix_py
