#pragma once

// The client context: the one shared record behind a connected client.
//
// `FileSystemContext::connect` turns a `ZembrixConfig` into a context: it finds the primary
// Master, connects the master client pool and the worker-manager client side by side, learns
// the initial Worker list, builds the Worker client pool and the metadata cache, and starts the
// two refresh tasks. Readers, streams and writers keep their own shared reference to the
// context, so it lives as long as its last user.
//
// Background tasks. The worker-refresh task (only with a worker manager) refreshes the router's
// Worker list every refresh interval; the config-refresh task rereads the properties file for
// the two transparent-acceleration switches. They hold shared references to what they use, not
// to the context. Each ends at its first wake-up after `close`, or when `close` aborts it, or
// when the last reference to the context goes: the destructor aborts what is still running and
// never waits for it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/master.h"
#include "client/master_inquire.h"
#include "client/worker.h"
#include "client/worker_manager.h"
#include "config.h"
#include "error.h"
#include "metadata_cache.h"
#include "pagecache/cache_manager.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace zembrix_sdk::block {
class WorkerRouter;
}

namespace zembrix_sdk::context {

inline constexpr std::string_view kTarget = "zembrix_sdk::context";

// A slot for a task handle that connect fills and close empties. The lock is held only while the
// content is stored or taken, never across a wait.
template <typename T>
struct HandleSlot {
  rt::Mutex lock;
  std::optional<T> value;
};

// What the context keeps of a metrics task (heartbeat or pushgateway). `close` sets `stop`,
// sends one message on `shutdown_tx` (the task reports at once, then sees `stop`) and waits a
// bounded time for `join`.
struct MetricsTaskHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  rt::Sender<std::monostate> shutdown_tx;
  HandleSlot<rt::JoinHandle<void>> join;
};

class FileSystemContext : public std::enable_shared_from_this<FileSystemContext> {
 public:
  // Connects a context from `config` (see the file comment). Fails only for a configuration that
  // does not validate (`SdkError::InvalidArgument` with the rule's message) and for a master
  // client that cannot connect (its error); a worker manager that cannot connect or lists no
  // Worker leaves a context without Worker discovery, with a warning.
  //
  // Its last steps start the metrics reporting: with metrics collection enabled, the metrics
  // client connects to the primary (its failure fails connect) and the heartbeat task starts;
  // then the pushgateway task starts when the configuration, or else a fresh load of the
  // properties file and the environment, enables it (never a failure).
  //
  // The long fixed timings of the background work (worker refresh, config refresh, the bounded
  // waits of close) are measured on `clock`. Cancelling connect cancels the connects and the
  // request under way and ends it as cancelled; a connect that fails or is cancelled after it
  // started background tasks stops them before it ends.
  static rt::Task<Result<std::shared_ptr<FileSystemContext>>> connect(
      ZembrixConfig config, std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // The Master's record of `path`: from the metadata cache when it holds a completed file or
  // knows the path is absent (`SdkError::NotFound` with `path` as its message), otherwise from
  // GetStatus, whose answer (or absence) is then cached. Takes one master client from the pool
  // on every call, cache hits included. Works after `close` too. Cancelling it abandons the
  // request; the cache is written only once an answer arrived.
  rt::Task<Result<FileInfo>> get_status(std::string path) const;

  // Marks the context closed and stops its background tasks: the refresh tasks are aborted, the
  // metrics tasks asked to stop and waited for a bounded time (a task that does not finish in
  // time is left to end on its own). Only the first call does anything; later calls return at
  // once. Never fails. The context stays usable for the operations that hold it. A close that is
  // cancelled part way has still marked the context closed: a refresh task it did not reach ends
  // at its next wake-up, a metrics task it stopped waiting for ends on its stop flag.
  rt::Task<void> close() const;

  // Aborts the background tasks still running; never waits for them.
  ~FileSystemContext();

  bool is_closed() const { return closed->load(std::memory_order_acquire); }

  // ---- The record, read directly by the components that use the context ----
  const std::shared_ptr<const ZembrixConfig> config;
  const std::shared_ptr<client::master::MasterClientPool> master_pool;
  const std::shared_ptr<client::worker::WorkerClientPool> worker_pool;
  const std::shared_ptr<block::WorkerRouter> router;
  const std::shared_ptr<client::master_inquire::MasterInquireClient> master_inquire;
  const std::shared_ptr<ConfigRefresher> config_refresher;
  const std::shared_ptr<std::atomic<bool>> closed;
  // Present only when the worker manager connected and listed at least one Worker at connect.
  const std::shared_ptr<client::worker_manager::WorkerManagerClient> worker_manager;
  // Present only when enabled with a non-zero expiration time.
  const std::shared_ptr<MetadataCache> metadata_cache;
  // The clock of the background work and of close's bounded waits.
  const std::shared_ptr<rt::Clock> clock;
  // The local page cache: present only when enabled and built at connect.
  const std::shared_ptr<pagecache::CacheManager> page_cache;

  mutable HandleSlot<rt::JoinHandle<void>> worker_refresh_handle;
  mutable HandleSlot<rt::JoinHandle<void>> config_refresh_handle;
  mutable HandleSlot<std::shared_ptr<MetricsTaskHandle>> heartbeat_handle;
  mutable HandleSlot<std::shared_ptr<MetricsTaskHandle>> pushgateway_handle;

  // The parts connect assembles; public for `std::make_shared`, not meant to be called otherwise.
  struct Parts {
    std::shared_ptr<const ZembrixConfig> config;
    std::shared_ptr<client::master::MasterClientPool> master_pool;
    std::shared_ptr<client::worker::WorkerClientPool> worker_pool;
    std::shared_ptr<block::WorkerRouter> router;
    std::shared_ptr<client::master_inquire::MasterInquireClient> master_inquire;
    std::shared_ptr<ConfigRefresher> config_refresher;
    std::shared_ptr<client::worker_manager::WorkerManagerClient> worker_manager;
    std::shared_ptr<MetadataCache> metadata_cache;
    std::shared_ptr<rt::Clock> clock;
    std::shared_ptr<pagecache::CacheManager> page_cache;
  };
  explicit FileSystemContext(Parts parts);
  FileSystemContext(const FileSystemContext&) = delete;
  FileSystemContext& operator=(const FileSystemContext&) = delete;
};

// The body of the worker-refresh task: wakes every refresh interval of `router` on `clock`, ends
// when `closed` is set, otherwise refreshes the router's list when it is due. A failed fetch
// keeps the list and counts as a refresh. Owned by the context's `worker_refresh_handle`.
rt::Task<void> worker_refresh_task(
    std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<block::WorkerRouter> router,
    std::shared_ptr<client::worker_manager::WorkerManagerClient> worker_manager,
    std::shared_ptr<rt::Clock> clock);

// The body of the config-refresh task: reports the switches at once, then rereads them every
// `interval` on `clock` until `closed` is set. Owned by the context's `config_refresh_handle`.
rt::Task<void> config_refresh_task(std::shared_ptr<ConfigRefresher> config_refresher,
                                   std::shared_ptr<std::atomic<bool>> closed,
                                   std::shared_ptr<rt::Clock> clock, Duration interval);

// "600s", "1.5s", "250ms", "20µs", "7ns": a duration as a decimal number of its largest unit
// that is not above it, trailing zeros of the fraction dropped.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace zembrix_sdk::context
