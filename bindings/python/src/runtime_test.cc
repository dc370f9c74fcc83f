#include "runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <latch>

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

}  // namespace
}  // namespace zembrix_py

namespace zembrix_py {
namespace {

// Runtime threads check this before they would take the interpreter lock; it turns on when the
// interpreter runs its exit functions, before it tears anything down.
TEST(FinalizeHookTest, InterpreterExitSetsTheFlag) {
  ASSERT_TRUE(install_finalize_hook());
  EXPECT_FALSE(python_finalizing());
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
  ASSERT_TRUE(done);
  EXPECT_TRUE(python_finalizing());
}

}  // namespace
}  // namespace zembrix_py
