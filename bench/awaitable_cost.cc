// The asyncio bridge's own cost per awaitable: `into_awaitable` of an operation that does nothing,
// awaited from an embedded interpreter's event loop, against a plain asyncio future that the loop
// completes through its own `call_soon_threadsafe`. Two shapes: many awaitables in flight at once
// (`asyncio.gather`: the cost a busy loop pays per call) and one after another (the round trip to
// the runtime and back). Medians of interleaved repetitions, in microseconds per awaitable.
// Usage: awaitable_cost [repetitions] [awaitables per repetition]

#include <cstdlib>
#include <expected>
#include <string>

#include "awaitable.h"
#include "errors.h"

namespace {

namespace rt = zembrix_sdk::rt;
using zembrix_py::PendingError;

rt::Task<std::expected<void, PendingError>> nothing() { co_return std::expected<void, PendingError>{}; }

PyObject* noop(PyObject*, PyObject*) { return zembrix_py::into_awaitable(nothing()); }
PyMethodDef g_noop_def = {"noop", noop, METH_NOARGS, nullptr};

constexpr const char* kDriver = R"PY(
import asyncio, statistics, time

async def main():
    loop = asyncio.get_running_loop()

    def plain():
        f = loop.create_future()
        loop.call_soon_threadsafe(f.set_result, ())
        return f

    async def gathered(make):
        await asyncio.gather(*(make() for _ in range(N)))

    async def sequential(make):
        for _ in range(N):
            await make()

    async def calls_only(make):
        # The cost at the call alone (future, done callback, spawn); awaited outside the timing.
        start = time.perf_counter_ns()
        pending = [make() for _ in range(N)]
        elapsed = time.perf_counter_ns() - start
        await asyncio.gather(*pending)
        return elapsed

    variants = {
        "bridge, the calls alone": (calls_only, noop),
        "asyncio future, the calls alone": (calls_only, plain),
        "bridge, gathered": (gathered, noop),
        "asyncio future, gathered": (gathered, plain),
        "bridge, one after another": (sequential, noop),
        "asyncio future, one after another": (sequential, plain),
    }
    for shape, make in variants.values():
        await shape(make)
    samples = {name: [] for name in variants}
    for _ in range(REPETITIONS):
        for name, (shape, make) in variants.items():
            start = time.perf_counter_ns()
            elapsed = await shape(make)
            if elapsed is None:
                elapsed = time.perf_counter_ns() - start
            samples[name].append(elapsed / N / 1e3)
    print(f"asyncio bridge, {N} awaitables per repetition, median of {REPETITIONS} interleaved repetitions (us/awaitable)")
    for name, values in samples.items():
        print(f"  {name:36s} {statistics.median(values):8.2f}")
    bridge = statistics.median(samples["bridge, gathered"]) - statistics.median(samples["asyncio future, gathered"])
    print(f"bridge cost over a plain asyncio future, gathered: {bridge:.2f} us/awaitable")

asyncio.run(main())
)PY";

}  // namespace

int main(int argc, char** argv) {
  const long repetitions = argc > 1 ? std::atol(argv[1]) : 15;
  const long per_repetition = argc > 2 ? std::atol(argv[2]) : 10000;
  Py_InitializeEx(0);
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* fn = PyCFunction_New(&g_noop_def, nullptr);
  PyObject* reps = PyLong_FromLong(repetitions);
  PyObject* n = PyLong_FromLong(per_repetition);
  PyDict_SetItemString(globals, "noop", fn);
  PyDict_SetItemString(globals, "REPETITIONS", reps);
  PyDict_SetItemString(globals, "N", n);
  PyObject* code = Py_CompileString(kDriver, "<awaitable_cost>", Py_file_input);
  PyObject* result = code != nullptr ? PyEval_EvalCode(code, globals, globals) : nullptr;
  if (result == nullptr) {
    PyErr_Print();
    return 1;
  }
  // The interpreter is not finalised: the shared runtime's threads may still hold completions.
  return 0;
}
