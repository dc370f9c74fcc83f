/*
 * Defines the Python types WorkerClient (blocking) and AsyncWorkerClient (awaitable) over one SDK
 * WorkerClient kept in a shared WorkerClientCell. Static connect and connect_simple parse their
 * arguments and run a connect task on the shared runtime. The sync type waits for the task through
 * block_on_stream and the async type returns it through into_awaitable; either way the new handle
 * becomes an object through new_worker_client or new_async_worker_client. A read copies the client
 * out of the cell under its mutex and streams from that copy. Close empties the cell, so any later
 * read fails with the closed error. Each object's WorkerState pairs the handle with an ObjectOwner
 * that decides whether the object may be used.
 */
#include "worker_client_class.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "awaitable.h"
#include "bytes_like.h"
#include "client_args.h"
#include "config_class.h"
#include "io/reader.h"
#include "module.h"
#include "rt/sync.h"
#include "runtime.h"
#include "stream_bridge.h"
#include "sync_fs.h"

namespace zembrix_py {

namespace rt = zembrix_sdk::rt;
using zembrix_sdk::ZembrixConfig;
using zembrix_sdk::client::worker::WorkerClient;
using zembrix_sdk::client::worker::block_pb::OpenUfsBlockOptions;
using zembrix_sdk::io::Bytes;

// The SDK client of an open object; absent once closed. The mutex is held only to copy the client
// out or take it away, never across I/O.
struct WorkerClientCell {
  // An rt::Mutex rather than std::mutex, because it is locked with co_await inside runtime tasks.
  rt::Mutex mutex;
  // Emptied by close_op; read_op treats an empty cell as a closed client.
  std::optional<WorkerClient> client;
};

// Keeps the acquired block's id and options so that options_for can attach them to reads of that
// block only.
WorkerClientHandle WorkerClientHandle::make(WorkerClient client, std::int64_t ufs_block_id,
                                            std::optional<OpenUfsBlockOptions> ufs_options) {
  // addr() is read here, before the client is moved into the cell on the next line.
  WorkerClientHandle handle{ufs_block_id, std::move(ufs_options), client.addr(),
                            std::make_shared<WorkerClientCell>()};
  handle.cell->client.emplace(std::move(client));
  return handle;
}

namespace {

template <typename T>
using Outcome = std::expected<T, PendingError>;
using CellHandle = std::shared_ptr<WorkerClientCell>;

// The default read chunk: 1 << 20 = 1,048,576 bytes.
constexpr std::int64_t kDefaultChunk = 1 << 20;
// The default connect timeout of connect_simple: 10,000 ms, that is 10 s.
constexpr std::uint64_t kDefaultConnectTimeoutMs = 10'000;
constexpr const char* kDeprecated =
    "connect_simple is deprecated — use connect() with proper Config for production use";

// Inside a running event loop the blocking methods are not refused: they block the loop's thread.
// On a thread of the shared runtime they are, since the wait would hold one of the threads that
// must run the operation.
const RefusalTexts kWorkerClientRefusals = {
    "WorkerClient methods cannot be invoked from inside a asio runtime; use `AsyncWorkerClient` from your "
    "async code instead",
    nullptr,
};

// Block id 0 with no options, so options_for returns nothing for every block, including block 0.
WorkerClientHandle unacquired(std::string addr, WorkerClient client) {
  WorkerClientHandle handle{0, std::nullopt, std::move(addr), std::make_shared<WorkerClientCell>()};
  handle.cell->client.emplace(std::move(client));
  return handle;
}

// ---- Operations ------------------------------------------------------------------------------
// Each owns copies of its arguments (and a share of the cell), holds no Python object and runs as
// a task of the shared runtime, owned by the bridge it is handed to. Dropped at a suspension point,
// a connect drops the channel it was building and a read its stream and client copy.

rt::Task<Outcome<WorkerClientHandle>> connect_op(std::string addr, ZembrixConfig config) {
  auto client = co_await WorkerClient::connect(addr, std::move(config));
  // SDK failures become pending Python errors here, inside the task, so the bridge only carries
  // PendingError.
  if (!client) co_return std::unexpected(sdk_error_to_py(std::move(client).error()));
  co_return unacquired(std::move(addr), std::move(*client));
}

rt::Task<Outcome<WorkerClientHandle>> connect_simple_op(std::string addr, std::chrono::milliseconds timeout) {
  auto client = co_await WorkerClient::connect_simple(addr, timeout);
  if (!client) co_return std::unexpected(sdk_error_to_py(std::move(client).error()));
  co_return unacquired(std::move(addr), std::move(*client));
}

rt::Task<Outcome<Bytes>> read_op(CellHandle cell, std::int64_t block_id, std::int64_t offset,
                                 std::int64_t length, std::int64_t chunk_size,
                                 std::optional<OpenUfsBlockOptions> options, const char* class_name) {
  // The copy is taken under the lock and used after the lock is released. A close that runs during
  // the read empties the cell but does not touch this copy.
  std::optional<WorkerClient> copy;
  {
    // The guard lives only inside this block, so the mutex is released before the read starts.
    auto guard = co_await cell->mutex.lock();
    copy = cell->client;
  }
  // class_name chooses which type the closed error names.
  if (!copy) co_return std::unexpected(closed_error(class_name));
  // The copy is moved into the read, so it is dropped when the read ends.
  auto bytes = co_await zembrix_sdk::io::GrpcBlockReader::positioned_read(
      std::move(*copy), block_id, offset, length, chunk_size, std::move(options));
  if (!bytes) co_return std::unexpected(sdk_error_to_py(std::move(bytes).error()));
  co_return std::move(*bytes);
}

// Gives async zero-length reads something to await without touching the cell.
rt::Task<Outcome<Bytes>> read_empty_op() { co_return Bytes{}; }

// Closing twice is harmless: the second call takes an empty optional and still succeeds.
rt::Task<Outcome<void>> close_op(CellHandle cell) {
  auto guard = co_await cell->mutex.lock();
  // taken is declared after guard, so the client is destroyed while the mutex is still held.
  std::optional<WorkerClient> taken = std::exchange(cell->client, std::nullopt);
  co_return Outcome<void>{};
}

// ---- Native state ----------------------------------------------------------------------------

class WorkerState {
 public:
  WorkerState(WorkerClientHandle handle, const char* class_name)
      : handle_(std::move(handle)), owner_(class_name) {}
  WorkerState(WorkerState&&) noexcept = default;
  WorkerState(const WorkerState&) = delete;
  // In a forked child, the heap CellHandle is never deleted. Its share keeps the cell, and the
  // channel inside it, alive for good.
  ~WorkerState() {
    // In a forked child the channel belongs to the parent: leaked, not torn down.
    if (handle_.cell && owner_.in_forked_child()) new CellHandle(std::move(handle_.cell));
  }

  // The methods return nullptr at once when this is false and raise nothing themselves.
  bool usable() const { return owner_.usable(); }

  const WorkerClientHandle& handle() const { return handle_; }
  const char* class_name() const { return owner_.class_name(); }

  // The options a read of `block_id` sends: those of the acquired block only.
  std::optional<OpenUfsBlockOptions> options_for(std::int64_t block_id) const {
    // For example, with block 7 acquired together with options, a read of block 7 sends them and a
    // read of block 8 sends none.
    if (handle_.ufs_options && handle_.ufs_block_id == block_id) return handle_.ufs_options;
    return std::nullopt;
  }

 private:
  WorkerClientHandle handle_;
  ObjectOwner owner_;
};

WorkerState& worker(PyObject* self) { return state_of<WorkerState>(self); }

// ---- Shared method parts ---------------------------------------------------------------------

constexpr const char* kConnectPos[] = {"addr", "config"};
constexpr const char* kConnectSimplePos[] = {"addr", "connect_timeout_ms"};
constexpr const char* kReadPos[] = {"block_id", "offset", "length", "chunk_size"};

struct ConnectArgs {
  std::string addr;
  ZembrixConfig config;
};
// Both parameters are required. An empty addr is refused after conversion, with a message prefixed
// by spec.function, such as "WorkerClient.connect: addr must not be empty".
std::optional<ConnectArgs> connect_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  ConnectArgs out;
  if (!convert((*a)[0], "addr", out.addr) || !extract_config_arg((*a)[1], "config", out.config))
    return std::nullopt;
  if (out.addr.empty()) {
    raise(PendingError::value_error(fmt::format("{}: addr must not be empty", spec.function)));
    return std::nullopt;
  }
  return out;
}

// The arguments of `connect_simple`, and its DeprecationWarning (issued on every call that gets
// past the argument checks; a warning turned into an error ends the call).
struct ConnectSimpleArgs {
  std::string addr;
  std::chrono::milliseconds timeout;
};
// The order is bind, convert, empty-address check, warning, cap, so bad arguments raise before any
// warning is issued.
std::optional<ConnectSimpleArgs> connect_simple_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<2>(spec, args, kwargs);
  if (!a) return std::nullopt;
  std::string addr;
  std::uint64_t ms = kDefaultConnectTimeoutMs;
  if (!convert((*a)[0], "addr", addr) || !convert_or_default((*a)[1], "connect_timeout_ms", ms))
    return std::nullopt;
  if (addr.empty()) {
    raise(PendingError::value_error(fmt::format("{}: addr must not be empty", spec.function)));
    return std::nullopt;
  }
  // The warning goes through Python's warnings module, so its filters apply; a filter that turns
  // it into an error leaves warned null and ends the call.
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return std::nullopt;
  Ref warned = Ref::steal(py_warn(warnings.get(), kDeprecated, PyExc_DeprecationWarning, 2));
  if (!warned) return std::nullopt;
  // ms is unsigned and can exceed the signed range of milliseconds; for example 2^64-1 is capped
  // to 2^63-1, so the cast below cannot turn it negative.
  const auto capped =
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
  return ConnectSimpleArgs{std::move(addr), std::chrono::milliseconds(static_cast<std::int64_t>(capped))};
}

// block_id, offset and length are required; chunk_size defaults to kDefaultChunk.
struct ReadArgs {
  std::int64_t block_id = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t chunk_size = kDefaultChunk;
};
std::optional<ReadArgs> read_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs) {
  auto a = bind<4>(spec, args, kwargs);
  if (!a) return std::nullopt;
  ReadArgs r;
  if (!convert((*a)[0], "block_id", r.block_id) || !convert((*a)[1], "offset", r.offset) ||
      !convert((*a)[2], "length", r.length) || !convert_or_default((*a)[3], "chunk_size", r.chunk_size)) {
    return std::nullopt;
  }
  // The first failed check wins: offset -1 together with length -1 reports only the offset.
  const char* refusal = r.offset < 0       ? "offset must be non-negative"
                        : r.length < 0     ? "length must be non-negative"
                        : r.chunk_size < 1 ? "chunk_size must be positive"
                                           : nullptr;
  if (refusal != nullptr) {
    raise(PendingError::value_error(refusal));
    return std::nullopt;
  }
  return r;
}

PyObject* addr_of(PyObject* self) { return py_str(worker(self).handle().addr); }

// The address is inserted without quotes, for example "WorkerClient(addr=host:port)".
PyObject* repr_of(PyObject* self) {
  return py_str(fmt::format("{}(addr={})", worker(self).class_name(), worker(self).handle().addr));
}

PyGetSetDef worker_getset[] = {
    {"addr", getter<addr_of>, nullptr, "The Worker's address, \"host:port\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kWithArgs = METH_VARARGS | METH_KEYWORDS;
constexpr int kStatic = kWithArgs | METH_STATIC;

PyObject* bytes_to_py(Bytes bytes) { return new_bytes(bytes); }

// ---- WorkerClient ----------------------------------------------------------------------------

constexpr const char* kSyncName = "WorkerClient";

constexpr ArgSpec kSyncConnectSpec{"WorkerClient.connect", kConnectPos, 2, {}};
// A static method, so the first argument is the class and is ignored. The connect runs to
// completion on the shared runtime, and the result is wrapped by new_worker_client.
PyObject* worker_client_connect(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  auto a = connect_args(kSyncConnectSpec, args, kwargs);
  if (!a) return nullptr;
  return block_on_stream(connect_op(std::move(a->addr), std::move(a->config)), new_worker_client,
                         kWorkerClientRefusals);
}

constexpr ArgSpec kSyncConnectSimpleSpec{"WorkerClient.connect_simple", kConnectSimplePos, 1, {}};
PyObject* worker_client_connect_simple(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  auto a = connect_simple_args(kSyncConnectSimpleSpec, args, kwargs);
  if (!a) return nullptr;
  return block_on_stream(connect_simple_op(std::move(a->addr), a->timeout), new_worker_client,
                         kWorkerClientRefusals);
}

constexpr ArgSpec kSyncReadSpec{"WorkerClient.read_block_positioned", kReadPos, 3, {}};
PyObject* worker_client_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto r = read_args(kSyncReadSpec, args, kwargs);
  if (!r) return nullptr;
  // This returns before self's state is consulted, so a length of 0 gives b"" even on a closed or
  // unusable object.
  if (r->length == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  WorkerState& w = worker(self);
  if (!w.usable()) return nullptr;
  // The task gets its own share of the cell, so the cell outlives the Python object if that object
  // is freed during the wait.
  return block_on_stream(read_op(w.handle().cell, r->block_id, r->offset, r->length, r->chunk_size,
                                 w.options_for(r->block_id), kSyncName),
                         bytes_to_py, kWorkerClientRefusals);
}

// Every call runs close_op; on an already closed client that returns None as well.
PyObject* worker_client_close(PyObject* self) {
  WorkerState& w = worker(self);
  if (!w.usable()) return nullptr;
  return block_on_stream(close_op(w.handle().cell), py_none, kWorkerClientRefusals);
}

// Returns self with a new reference, as the with statement expects.
PyObject* worker_client_enter(PyObject* self) { return Py_NewRef(self); }

constexpr ArgSpec kSyncExitSpec{"WorkerClient.__exit__", kExitPos, 0, {}};
// Up to three arguments are accepted and ignored. Close returns None, which is false, so an
// exception raised in the with block is not suppressed.
PyObject* worker_client_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind<3>(kSyncExitSpec, args, kwargs)) return nullptr;
  return worker_client_close(self);
}

PyMethodDef worker_client_methods[] = {
    {"connect", as_cfunction(call_kw<worker_client_connect>), kStatic,
     "connect(addr, config)\n--\n\n"
     "Connects to the Worker at `addr` (\"host:port\") with the configuration's time limits and "
     "authentication, on a channel of its own."},
    {"connect_simple", as_cfunction(call_kw<worker_client_connect_simple>), kStatic,
     "connect_simple(addr, connect_timeout_ms=10000)\n--\n\n"
     "Deprecated: connects without authentication and without a request time limit."},
    {"read_block_positioned", as_cfunction(call_kw<worker_client_read>), kWithArgs,
     "read_block_positioned($self, block_id, offset, length, chunk_size=...)\n--\n\n"
     "Exactly `length` bytes of block `block_id` from `offset`; a stream that ends short is an "
     "error."},
    {"close", as_cfunction(call_noargs<worker_client_close>), METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", as_cfunction(call_noargs<worker_client_enter>), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(call_kw<worker_client_exit>), kWithArgs,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot worker_client_slots[] = {
    {Py_tp_doc, const_cast<char*>("Blocking connection to one Worker, for positioned block reads by "
                                  "block id; made by `WorkerClient.connect`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<WorkerState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<repr_of>)},
    {Py_tp_methods, worker_client_methods},
    {Py_tp_getset, worker_getset},
    {0, nullptr},
};

// Instantiation is disallowed, so objects come only from connect, connect_simple or the new_*
// functions.
PyType_Spec worker_client_spec = {"zembrix._zembrix.WorkerClient", sizeof(Instance<WorkerState>), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  worker_client_slots};

// ---- AsyncWorkerClient -----------------------------------------------------------------------

constexpr const char* kAsyncName = "AsyncWorkerClient";

constexpr ArgSpec kAsyncConnectSpec{"AsyncWorkerClient.connect", kConnectPos, 2, {}};
// Argument errors raise at call time; a connect failure surfaces only when the returned awaitable
// is awaited.
PyObject* async_worker_client_connect(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  auto a = connect_args(kAsyncConnectSpec, args, kwargs);
  if (!a) return nullptr;
  return into_awaitable(connect_op(std::move(a->addr), std::move(a->config)), new_async_worker_client);
}

constexpr ArgSpec kAsyncConnectSimpleSpec{"AsyncWorkerClient.connect_simple", kConnectSimplePos, 1, {}};
PyObject* async_worker_client_connect_simple(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  auto a = connect_simple_args(kAsyncConnectSimpleSpec, args, kwargs);
  if (!a) return nullptr;
  return into_awaitable(connect_simple_op(std::move(a->addr), a->timeout), new_async_worker_client);
}

constexpr ArgSpec kAsyncReadSpec{"AsyncWorkerClient.read_block_positioned", kReadPos, 3, {}};
PyObject* async_worker_client_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto r = read_args(kAsyncReadSpec, args, kwargs);
  if (!r) return nullptr;
  // Like the sync read, this skips the usability check, but it still returns an awaitable so that
  // callers can always await.
  if (r->length == 0) return into_awaitable(read_empty_op(), bytes_to_py);
  WorkerState& w = worker(self);
  if (!w.usable()) return nullptr;
  return into_awaitable(read_op(w.handle().cell, r->block_id, r->offset, r->length, r->chunk_size,
                                w.options_for(r->block_id), kAsyncName),
                        bytes_to_py);
}

PyObject* async_worker_client_close(PyObject* self) {
  WorkerState& w = worker(self);
  if (!w.usable()) return nullptr;
  return into_awaitable(close_op(w.handle().cell), py_none);
}

// await on the result yields the object itself, for async with.
PyObject* async_worker_client_aenter(PyObject* self) { return awaitable_of_self(self); }

constexpr ArgSpec kAsyncExitSpec{"AsyncWorkerClient.__aexit__", kExitPos, 0, {}};
// Closes like __exit__, but returns the awaitable of the close, which async with awaits.
PyObject* async_worker_client_aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind<3>(kAsyncExitSpec, args, kwargs)) return nullptr;
  return async_worker_client_close(self);
}

PyMethodDef async_worker_client_methods[] = {
    {"connect", as_cfunction(call_kw<async_worker_client_connect>), kStatic,
     "connect(addr, config)\n--\n\n"
     "`await AsyncWorkerClient.connect(addr, config)`: a connection of its own to the Worker at "
     "`addr` (\"host:port\"), with the configuration's time limits and authentication."},
    {"connect_simple", as_cfunction(call_kw<async_worker_client_connect_simple>), kStatic,
     "connect_simple(addr, connect_timeout_ms=10000)\n--\n\n"
     "Deprecated: connects without authentication and without a request time limit."},
    {"read_block_positioned", as_cfunction(call_kw<async_worker_client_read>), kWithArgs,
     "read_block_positioned($self, block_id, offset, length, chunk_size=...)\n--\n\n"
     "`await c.read_block_positioned(block_id, offset, length)`: exactly `length` bytes of the "
     "block from `offset`."},
    {"close", as_cfunction(call_noargs<async_worker_client_close>), METH_NOARGS, "close($self)\n--\n\n"},
    {"__aenter__", as_cfunction(call_noargs<async_worker_client_aenter>), METH_NOARGS,
     "__aenter__($self)\n--\n\n"},
    {"__aexit__", as_cfunction(call_kw<async_worker_client_aexit>), kWithArgs,
     "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot async_worker_client_slots[] = {
    {Py_tp_doc, const_cast<char*>("Connection to one Worker for asyncio code, for positioned block "
                                  "reads by block id; made by `AsyncWorkerClient.connect` or by "
                                  "`acquire_worker_for_block` of either client (sharing the pooled "
                                  "connection).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<WorkerState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_slot<repr_of>)},
    {Py_tp_methods, async_worker_client_methods},
    {Py_tp_getset, worker_getset},
    {0, nullptr},
};

PyType_Spec async_worker_client_spec = {"zembrix._zembrix.AsyncWorkerClient", sizeof(Instance<WorkerState>),
                                        0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                        async_worker_client_slots};

// The state is built before the type lookup. If the lookup fails, the state and its share of the
// cell are destroyed here, which drops the client.
PyObject* new_object(TypeCell& cell, WorkerClientHandle handle, const char* class_name) {
  WorkerState state(std::move(handle), class_name);
  PyTypeObject* type = cell.get();
  if (type == nullptr) return nullptr;
  // create_instance moves the state into the new object through WorkerState's move constructor.
  return create_instance(type, std::move(state));
}

}  // namespace

// Each cell builds its type from its spec; new_object treats a null type as a failure.
TypeCell worker_client_cell(&worker_client_spec, "WorkerClient");
TypeCell async_worker_client_cell(&async_worker_client_spec, "AsyncWorkerClient");

PyObject* new_worker_client(WorkerClientHandle handle) {
  return new_object(worker_client_cell, std::move(handle), kSyncName);
}
PyObject* new_async_worker_client(WorkerClientHandle handle) {
  return new_object(async_worker_client_cell, std::move(handle), kAsyncName);
}

}  // namespace zembrix_py
