#include "awaitable.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime.h"

namespace zembrix_py {
namespace {

namespace rt = zembrix_sdk::rt;

// The message of the bridge's internal fault when the fault carries none.
constexpr const char* kUnknownFault = "unknown error";

// Interned names and callables looked up once; kept for the life of the process.
struct Names {
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* context_none = nullptr;  // {"context": None}
  PyObject* on_cancel = nullptr;     // the attribute a `ReportingFuture` calls when cancelled
};

std::atomic<Names*> g_names{nullptr};

// With the interpreter lock held; nullptr with the error set.
Names* names() {
  if (Names* n = g_names.load(std::memory_order_acquire)) return n;
  auto n = std::make_unique<Names>();
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  n->get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  n->create_future = PyUnicode_InternFromString("create_future");
  n->add_done_callback = PyUnicode_InternFromString("add_done_callback");
  n->cancelled = PyUnicode_InternFromString("cancelled");
  n->set_result = PyUnicode_InternFromString("set_result");
  n->set_exception = PyUnicode_InternFromString("set_exception");
  n->call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  n->context_none = PyDict_New();
  n->on_cancel = PyUnicode_InternFromString("_zembrix_on_cancel");
  if (n->get_running_loop == nullptr || n->create_future == nullptr || n->add_done_callback == nullptr ||
      n->cancelled == nullptr || n->set_result == nullptr || n->set_exception == nullptr ||
      n->call_soon_threadsafe == nullptr || n->context_none == nullptr || n->on_cancel == nullptr ||
      PyDict_SetItemString(n->context_none, "context", Py_None) != 0) {
    return nullptr;  // the partly made names leak; this happens at most once per failure
  }
  // Every thread that gets here holds the interpreter lock, so only one fills the cell.
  Names* made = n.release();
  g_names.store(made, std::memory_order_release);
  return made;
}

// `future.cancelled()`: 1, 0, or -1 with the error set.
int is_cancelled(Names* n, PyObject* future) {
  Ref answer = Ref::steal(PyObject_CallMethodObjArgs(future, n->cancelled, nullptr));
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

// Prints the pending error as the interpreter prints errors it cannot raise anywhere.
void print_error(PyObject* where) { PyErr_WriteUnraisable(where); }

// ---- Futures that report their cancellation at once ---------------------------------------------

// The future of an operation with an `OnDone`. A plain future runs its done callbacks only on the
// loop's next turn, yet a coroutine that cancels a future and awaits it goes on at once, without
// a turn: its next call of the same object would find the object not yet told. This one runs the
// bridge's callback inside `cancel` itself (the callback runs once, whichever way comes first).
constexpr const char* kReportingFutureSource = R"(
import asyncio
class ReportingFuture(asyncio.Future):
    def cancel(self, msg=None):
        if not super().cancel(msg=msg):
            return False
        on_cancel = getattr(self, "_zembrix_on_cancel", None)
        if on_cancel is not None:
            self._zembrix_on_cancel = None
            on_cancel(self)
        return True
)";

// The class above, made once (lock held); borrowed, nullptr with the error set.
PyObject* reporting_future_class() {
  static std::atomic<PyObject*> made{nullptr};
  if (PyObject* cls = made.load(std::memory_order_acquire)) return cls;
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
    return nullptr;
  Ref code = Ref::steal(Py_CompileString(kReportingFutureSource, "<zembrix>", Py_file_input));
  if (!code) return nullptr;
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return nullptr;
  PyObject* cls = PyDict_GetItemString(globals.get(), "ReportingFuture");  // borrowed
  if (cls == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the reporting future class was not made");
    return nullptr;
  }
  // Every thread that gets here holds the interpreter lock, so only one stores it; kept for the
  // life of the process.
  made.store(Py_NewRef(cls), std::memory_order_release);
  return cls;
}

// ---- The done callback: aborts the task when its future was cancelled --------------------------

struct CancelOnDone {
  std::shared_ptr<detail::CancelLink> link;
  OnDone on_done;
};

PyObject* cancel_on_done_call(PyObject* self, PyObject* args, PyObject* /*kwargs*/) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    auto& state = state_of<CancelOnDone>(self);
    auto link = std::move(state.link);
    OnDone on_done = std::move(state.on_done);  // `held` is let go on the way out
    Names* n = names();
    if (n == nullptr || PyTuple_Size(args) != 1) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected the future");
      print_error(self);
      return py_none();
    }
    int cancelled = is_cancelled(n, PyTuple_GetItem(args, 0));
    if (cancelled < 0) {
      print_error(self);
    } else if (cancelled == 1) {
      if (on_done.cancelled) on_done.cancelled();
      if (link) link->cancel();
    }
    return py_none();
  });
}

PyType_Slot cancel_on_done_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(cancel_on_done_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<CancelOnDone>)},
    {0, nullptr},
};
PyType_Spec cancel_on_done_spec = {"zembrix._zembrix._CancelOnDone", sizeof(Instance<CancelOnDone>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   cancel_on_done_slots};
TypeCell cancel_on_done_cell(&cancel_on_done_spec, "_CancelOnDone");

// ---- The delivery on the loop's thread -----------------------------------------------------------

// The results for the futures of one loop, scheduled with one `call_soon_threadsafe` and
// delivered in order when the loop runs it. Owns one reference to each future and value.
struct Deliveries {
  struct Item {
    PyObject* future;
    PyObject* value;
    bool is_exception;
    // A staged result's change, applied once the future has the value; dropped unrun otherwise.
    std::move_only_function<void()> commit;
    // The future's `OnDone` callback, ended once the future has its outcome; may be null.
    PyObject* on_done;
  };
  std::vector<Item> items;

  Deliveries() = default;
  Deliveries(Deliveries&&) noexcept = default;
  ~Deliveries() { clear(); }
  // Lock held. An item still here was never delivered (its loop was closed before it ran this,
  // or could not schedule it): its future never gets an outcome, so its `OnDone` lets go of what
  // it holds now (its `cancelled` is not run) and its staged change is dropped unapplied.
  void clear() {
    for (auto& item : items) {
      if (item.on_done != nullptr) detail::end_on_done(item.on_done);
      item.commit = nullptr;
      Py_XDECREF(item.future);
      Py_XDECREF(item.value);
      Py_XDECREF(item.on_done);
    }
    items.clear();
  }
};

PyObject* deliveries_call(PyObject* self, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    auto items = std::move(state_of<Deliveries>(self).items);
    Deliveries owner;  // releases every reference below, whatever happens
    owner.items = std::move(items);
    Names* n = names();
    if (n == nullptr) {
      print_error(self);
      return py_none();
    }
    for (auto& item : owner.items) {
      // Cancelled between the completer and now: the result is dropped.
      int cancelled = is_cancelled(n, item.future);
      if (cancelled != 0) {
        if (cancelled < 0) print_error(item.future);
        continue;
      }
      PyObject* method = item.is_exception ? n->set_exception : n->set_result;
      Ref done = Ref::steal(PyObject_CallMethodObjArgs(item.future, method, item.value, nullptr));
      if (!done) {
        print_error(item.future);
      } else if (item.commit) {
        std::exchange(item.commit, nullptr)();
      }
      // In the same step, not when asyncio runs the done callbacks a turn later: a coroutine may
      // see the future done before that.
      if (item.on_done != nullptr) detail::end_on_done(item.on_done);
    }
    return py_none();
  });
}

PyType_Slot deliveries_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(deliveries_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Deliveries>)},
    {0, nullptr},
};
PyType_Spec deliveries_spec = {"zembrix._zembrix._Deliveries", sizeof(Instance<Deliveries>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, deliveries_slots};
TypeCell deliveries_cell(&deliveries_spec, "_Deliveries");

// ---- Starting operations -----------------------------------------------------------------------

// Operations waiting to be spawned, and whether a job that spawns them is scheduled (at most one
// is scheduled or running at a time).
struct Submissions {
  std::mutex mu;
  std::vector<detail::SpawnFn> queued;
  bool scheduled = false;
};
// Never destroyed: the runtime's threads, which use it, outlive the static objects at exit.
Submissions& g_submissions = *new Submissions;

// Spawns everything submitted until nothing is left; runs on a worker thread.
void run_submissions(rt::Runtime& runtime) {
  std::vector<detail::SpawnFn> batch;
  for (;;) {
    {
      std::lock_guard lock(g_submissions.mu);
      if (g_submissions.queued.empty()) {
        g_submissions.scheduled = false;
        return;
      }
      std::swap(batch, g_submissions.queued);
    }
    for (auto& spawn : batch) spawn(runtime);
    batch.clear();
  }
}

// ---- The completer -----------------------------------------------------------------------------

// Finished operations in the order they finished, and whether a completer is scheduled. The
// completer runs on the blocking pool; at most one is scheduled or running at a time.
struct Queue {
  std::mutex mu;
  detail::Completion* head = nullptr;
  detail::Completion* tail = nullptr;
  bool completer_scheduled = false;
};
// Never destroyed, like the submissions.
Queue& g_queue = *new Queue;

// Takes everything queued; when nothing is, marks the completer as gone and returns null.
detail::Completion* take_queued() {
  std::lock_guard lock(g_queue.mu);
  detail::Completion* all = g_queue.head;
  g_queue.head = g_queue.tail = nullptr;
  if (all == nullptr) g_queue.completer_scheduled = false;
  return all;
}

// The interpreter lock for one round of the completer. The thread's interpreter state is made
// once and kept (the pool's threads live as long as the process), so a round costs one lock
// hand-over, not a thread state's creation and destruction.
class CompleterLock {
 public:
  CompleterLock() {
    thread_local bool has_state = false;
    if (!has_state) {
      // The first Ensure makes the thread state and takes the lock; the state then stays with
      // the thread at count one while the lock is given back, so later rounds only nest.
      PyGILState_Ensure();
      PyEval_SaveThread();
      has_state = true;
    }
    state_ = PyGILState_Ensure();
  }
  ~CompleterLock() { PyGILState_Release(state_); }
  CompleterLock(const CompleterLock&) = delete;
  CompleterLock& operator=(const CompleterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Delivers one round of completions (lock held): the results of futures not cancelled, grouped
// by loop, each group scheduled with one `call_soon_threadsafe`. Frees every completion.
void deliver(detail::Completion* all) {
  Names* n = names();
  PyTypeObject* deliveries_type = deliveries_cell.get();
  std::vector<std::pair<PyObject*, Ref>> by_loop;  // loop (borrowed from a completion) -> Deliveries
  std::vector<std::unique_ptr<detail::Completion>> done;
  for (detail::Completion* c = all; c != nullptr;) {
    std::unique_ptr<detail::Completion> owned(c);
    c = c->next;
    if (n == nullptr || deliveries_type == nullptr) {
      print_error(nullptr);
      owned->release_python();
      continue;
    }
    int cancelled = is_cancelled(n, owned->future());
    if (cancelled != 0) {
      if (cancelled < 0) print_error(owned->future());
      owned->release_python();
      continue;
    }
    std::move_only_function<void()> commit;
    PyObject* value = owned->make_result(commit);
    bool is_exception = false;
    if (value == nullptr) {
      PyObject* type = nullptr;
      PyObject* tb = nullptr;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
      Py_XDECREF(type);
      Py_XDECREF(tb);
      if (value == nullptr) value = Py_NewRef(Py_None);  // no exception after all: cannot happen
      is_exception = true;
    }
    auto slot =
        std::find_if(by_loop.begin(), by_loop.end(), [&](auto& e) { return e.first == owned->loop(); });
    if (slot == by_loop.end()) {
      Ref made = Ref::steal(create_instance(deliveries_type, Deliveries{}));
      if (!made) {
        print_error(nullptr);
        Py_DECREF(value);
        owned->release_python();
        continue;
      }
      by_loop.emplace_back(owned->loop(), std::move(made));
      slot = std::prev(by_loop.end());
    }
    state_of<Deliveries>(slot->second.get())
        .items.push_back({Py_NewRef(owned->future()), value, is_exception, std::move(commit),
                          Py_XNewRef(owned->on_done())});
    done.push_back(std::move(owned));  // keeps the loop alive until it has been scheduled
  }
  for (auto& [loop, batch] : by_loop) {
    Ref method = Ref::steal(PyObject_GetAttr(loop, n->call_soon_threadsafe));
    Ref args = method ? Ref::steal(PyTuple_Pack(1, batch.get())) : Ref();
    Ref handle = args ? Ref::steal(PyObject_Call(method.get(), args.get(), n->context_none)) : Ref();
    // A closed loop: printed, and its futures never complete. Their outcomes are dropped here, not
    // when the batch goes: the printed error's traceback may keep it.
    if (!handle) {
      print_error(loop);
      state_of<Deliveries>(batch.get()).clear();
    }
  }
  by_loop.clear();
  for (auto& c : done) c->release_python();
}

// The completer: rounds of delivery until nothing is queued. A round runs inside the
// interpreter's entry, so the exit hook waits for it to end (Python code it runs, such as
// `call_soon_threadsafe`, may hand the lock over and take it back).
void run_completer() {
  while (detail::Completion* all = take_queued()) {
    InterpreterEntry entry;
    // The interpreter is going away: its lock may no longer be taken, and freeing a completion
    // would release Python references without it. The completions are abandoned (leaked).
    if (!entry.entered()) continue;
    CompleterLock lock;
    deliver(all);
  }
}

}  // namespace

namespace detail {

PyObject* async_internal_fault_class() {
  static std::atomic<PyObject*> cell{nullptr};
  return exception_class_once(
      cell, "zembrix._zembrix.AsyncInternalFault",
      "A fault inside the zembrix extension (not an error of the operation) that ended an awaitable\n"
      "operation. Unlike InternalFault it derives from Exception: it fails the awaited future as the\n"
      "operation's errors do.",
      PyExc_Exception);
}

PyObject* raise_join_error(const rt::JoinError& error) {
  PyObject* cls = async_internal_fault_class();
  if (cls == nullptr) return nullptr;
  if (error.is_aborted()) return raise(cls, "the operation was aborted");
  return raise(cls, error.message.empty() ? kUnknownFault : error.message);
}

PyObject* raise_result_fault(std::exception_ptr fault) {
  std::string text;
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const InternalFault& f) {
    text = f.text;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  // A Python error set by `make` before it threw is replaced by the fault.
  PyErr_Clear();
  PyObject* cls = async_internal_fault_class();
  if (cls == nullptr) return nullptr;
  return raise(cls, text.empty() ? kUnknownFault : text);
}

bool new_future(Ref& loop, Ref& future, bool reporting) {
  Names* n = names();
  if (n == nullptr) return false;
  loop = Ref::steal(PyObject_CallNoArgs(n->get_running_loop));
  if (!loop) return false;
  if (!reporting) {
    future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), n->create_future, nullptr));
    return static_cast<bool>(future);
  }
  PyObject* cls = reporting_future_class();
  if (cls == nullptr) return false;
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "loop", loop.get()) != 0) return false;
  future = Ref::steal(PyObject_Call(cls, args.get(), kwargs.get()));
  return static_cast<bool>(future);
}

std::shared_ptr<CancelLink> add_cancel_callback(PyObject* future, OnDone on_done, Ref& callback) {
  Names* n = names();
  PyTypeObject* type = n != nullptr ? cancel_on_done_cell.get() : nullptr;
  if (type == nullptr) return nullptr;
  const bool reporting = on_done.wanted();
  auto link = std::make_shared<CancelLink>();
  Ref made = Ref::steal(create_instance(type, CancelOnDone{link, std::move(on_done)}));
  if (!made) return nullptr;
  if (reporting && PyObject_SetAttr(future, n->on_cancel, made.get()) != 0) return nullptr;
  Ref added = Ref::steal(PyObject_CallMethodObjArgs(future, n->add_done_callback, made.get(), nullptr));
  if (!added) return nullptr;
  if (reporting) callback = std::move(made);
  return link;
}

void end_on_done(PyObject* callback) {
  // A future with its outcome can no longer be cancelled: nothing of `on_done` is still needed.
  OnDone ended = std::exchange(state_of<CancelOnDone>(callback).on_done, OnDone{});
}

void CancelLink::cancel() {
  AbortFn abort;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    abort = std::move(abort_);
  }
  if (abort) abort();
}

void CancelLink::attach(AbortFn abort) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      abort_ = std::move(abort);
      return;
    }
  }
  abort();
}

void submit(rt::Runtime& runtime, SpawnFn spawn) {
  {
    std::lock_guard lock(g_submissions.mu);
    g_submissions.queued.push_back(std::move(spawn));
    if (g_submissions.scheduled) return;
    g_submissions.scheduled = true;
  }
  boost::asio::post(runtime.worker_pool(), [&runtime] { run_submissions(runtime); });
}

rt::Runtime* bridge_runtime() {
  auto runtime = shared_runtime();
  if (!runtime) {
    raise(runtime.error());
    return nullptr;
  }
  return *runtime;
}

void enqueue_completion(Completion* completion) {
  completion->next = nullptr;
  {
    std::lock_guard lock(g_queue.mu);
    if (g_queue.tail != nullptr) {
      g_queue.tail->next = completion;
    } else {
      g_queue.head = completion;
    }
    g_queue.tail = completion;
    if (g_queue.completer_scheduled) return;
    g_queue.completer_scheduled = true;
  }
  // The runtime exists: the operation that finished ran on it.
  auto runtime = shared_runtime();
  boost::asio::post((*runtime)->blocking_pool(), run_completer);
}

}  // namespace detail
}  // namespace zembrix_py
