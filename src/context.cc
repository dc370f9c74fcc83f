#include "context.h"

// g++ 12 misreads the recycling allocator of asio's coroutine frames in this unit as a
// new/delete mismatch; the frames are allocated and freed by the same class operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "block/router.h"
#include "client/metrics_master.h"
#include "logging/logging.h"
#include "metrics/heartbeat.h"
#include "metrics/pushgateway.h"
#include "metrics_registry.h"
#include "pagecache/local_cache_manager.h"

namespace zembrix_sdk::context {
namespace {

using client::master::MasterClientPool;
using client::master_inquire::MasterInquireClient;
using client::worker_manager::WorkerManagerClient;

constexpr std::string_view kWithoutDiscovery =
    "proceeding without worker discovery. Master-only operations (CreateFile, GetStatus, etc.) will still "
    "work.";

// Stores the handle of a task spawned during connect. Nobody else holds the context yet, so the
// slot's lock is free; taking it without waiting leaves no suspension point between the spawn
// and the store at which a cancelled connect could lose the handle (and so the task).
template <typename T>
void store_at_connect(HandleSlot<T>& slot, T value) {
  auto guard = slot.lock.try_lock();
  slot.value = std::move(value);
}

// Takes the content of a slot, holding its lock only for that.
template <typename T>
rt::Task<std::optional<T>> take(HandleSlot<T>& slot) {
  auto guard = co_await slot.lock.lock();
  auto value = std::exchange(slot.value, std::nullopt);
  co_return value;
}

// What happens to a metrics task still running when the bounded wait of close is over.
enum class LateTask {
  left,     // it ends on its own (its stop flag is set): the heartbeat's reports have a time limit
  aborted,  // it is aborted: a push has none, and a pushgateway that never answers would keep it
};

// Asks a metrics task to stop and waits for it at most `limit`.
rt::Task<void> shut_down_metrics_task(std::shared_ptr<MetricsTaskHandle> handle, Duration limit,
                                      std::shared_ptr<rt::Clock> clock, LateTask late) {
  handle->stop->store(true, std::memory_order_release);
  // The join handle, once the wait has taken it out of the handle.
  auto taken = std::make_shared<std::optional<rt::JoinHandle<void>>>();
  auto stop = [](std::shared_ptr<MetricsTaskHandle> handle,
                 std::shared_ptr<std::optional<rt::JoinHandle<void>>> taken) -> rt::Task<void> {
    // A closed channel means the task is gone already.
    (void)co_await handle->shutdown_tx.send(std::monostate{});
    *taken = co_await take(handle->join);
    if (*taken) (void)co_await (*taken)->join();
  };
  const auto ended = co_await rt::timeout(limit, stop(handle, taken), std::move(clock));
  if (ended || late == LateTask::left) co_return;
  if (*taken) {
    (*taken)->abort();
  } else if (auto join = co_await take(handle->join)) {
    join->abort();
  }
}

// An abort that reaches a task while it awaits `rt::spawn_blocking` ends the process (the
// blocking call's completion throws outside any task), and both refresh tasks can be aborted at
// any moment by close or by the last reference going. So they keep abortable waits only:
//  - a configuration reload is handed to the blocking pool and its result awaited on a oneshot
//    (an abort leaves the reload to finish and drops its result);
//  - a router update, which detects the local Worker on the blocking pool, runs as a task of its
//    own that the caller joins (an abort cancels the join; the update runs to its end, bounded by
//    the request time limit of its fetch, and then releases what it holds).
rt::Task<ConfigRefresher::Flags> reload(std::shared_ptr<ConfigRefresher> refresher) {
  auto [tx, rx] = rt::oneshot<ConfigRefresher::Flags>();
  auto job = [refresher = std::move(refresher),
              tx = std::make_shared<rt::OneshotSender<ConfigRefresher::Flags>>(std::move(tx))]() mutable {
    (void)std::move(*tx).send(refresher->refresh_if_due());
  };
  boost::asio::post(rt::Runtime::current()->blocking_executor(), std::move(job));
  auto flags = co_await rx.recv();
  // The sender is dropped without a value only when the job never ran (the runtime stopped).
  if (!flags) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return *flags;
}

rt::Task<void> shielded(rt::Task<void> task) { co_await rt::spawn(std::move(task)).join(); }

// Aborts a task without waiting for it (the destructor's way of stopping background work).
void abort_slot(HandleSlot<rt::JoinHandle<void>>& slot) {
  if (slot.value) slot.value->abort();
}
void abort_slot(HandleSlot<std::shared_ptr<MetricsTaskHandle>>& slot) {
  if (!slot.value || !*slot.value) return;
  auto& handle = **slot.value;
  if (handle.stop) handle.stop->store(true, std::memory_order_release);
  if (handle.join.value) handle.join.value->abort();
}

rt::Task<Result<std::shared_ptr<MetricsTaskHandle>>> start_heartbeat(
    std::shared_ptr<const ZembrixConfig> config, std::shared_ptr<MasterInquireClient> inquire,
    std::shared_ptr<std::atomic<bool>> closed, std::shared_ptr<rt::Clock> clock) {
  if (!config->metrics_enabled) {
    ZMX_DEBUG(kTarget, "metrics disabled — heartbeat task not started");
    co_return nullptr;
  }
  auto client = co_await client::metrics_master::MetricsMasterClient::connect(*config, std::move(inquire));
  if (!client) co_return std::unexpected(std::move(client).error());
  metrics::heartbeat::HeartbeatSettings settings{
      .app_id = metrics::heartbeat::resolve_app_id(*config),
      .interval = config->metrics_heartbeat_interval,
      .timeout = config->metrics_heartbeat_timeout,
  };
  ZMX_DEBUG(kTarget, "starting metrics heartbeat task", {"app_id", settings.app_id},
            {"interval_ms", whole_ms(settings.interval)}, {"timeout_ms", whole_ms(settings.timeout)});
  co_return metrics::heartbeat::spawn_heartbeat(std::move(settings), std::move(closed), std::move(*client),
                                                std::move(clock));
}

// Never fails: a push that stays disabled (also when the configuration cannot be reloaded) starts
// nothing.
rt::Task<std::shared_ptr<MetricsTaskHandle>> start_pushgateway(std::shared_ptr<const ZembrixConfig> config,
                                                               std::shared_ptr<rt::Clock> clock) {
  if (!config->pushgateway_enabled) {
    // The context may have been built from a configuration object while the properties file or
    // the environment turn the push on. Reading them is file I/O: it runs on the blocking pool.
    auto load = [] { return ZembrixConfig::load(); };
    auto loaded = co_await rt::spawn_blocking(std::move(load));
    if (!loaded || !loaded->pushgateway_enabled) {
      ZMX_DEBUG(kTarget, "pushgateway disabled — push task not started");
      co_return nullptr;
    }
    ZMX_DEBUG(
        kTarget,
        "pushgateway not enabled in initial config, but enabled in properties file — using file config");
    config = std::make_shared<const ZembrixConfig>(std::move(*loaded));
  }
  metrics::pushgateway::PushgatewayConfig push{
      .endpoint = config->pushgateway_endpoint,
      .job = config->pushgateway_job,
      .instance = config->pushgateway_instance.value_or(""),
      .interval = config->pushgateway_push_interval,
  };
  if (!config->pushgateway_instance) {
    push.instance = metrics::pushgateway::auto_pushgateway_instance();
    ZMX_DEBUG(kTarget, "auto-generated pushgateway instance", {"auto_instance", push.instance});
  }
  ZMX_DEBUG(kTarget, "starting pushgateway push task",
            {"endpoint", metrics::pushgateway::mask_password(push.endpoint)}, {"job", push.job},
            {"interval_ms", static_cast<std::uint64_t>(whole_ms(push.interval))});
  co_return metrics::pushgateway::spawn_pushgateway(std::move(push), std::move(clock));
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    int digits;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  const std::int64_t ns = d.count();
  for (const auto& unit : kUnits) {
    if (ns < unit.ns) continue;
    std::string text = fmt::format("{}", ns / unit.ns);
    if (std::int64_t rest = ns % unit.ns; rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
      while (fraction.back() == '0') fraction.pop_back();
      text += '.' + fraction;
    }
    return text.append(unit.suffix);
  }
  return fmt::format("{}ns", ns);
}

FileSystemContext::FileSystemContext(Parts parts)
    : config(std::move(parts.config)),
      master_pool(std::move(parts.master_pool)),
      worker_pool(std::move(parts.worker_pool)),
      router(std::move(parts.router)),
      master_inquire(std::move(parts.master_inquire)),
      config_refresher(std::move(parts.config_refresher)),
      closed(std::make_shared<std::atomic<bool>>(false)),
      worker_manager(std::move(parts.worker_manager)),
      metadata_cache(std::move(parts.metadata_cache)),
      clock(std::move(parts.clock)),
      page_cache(std::move(parts.page_cache)) {}

FileSystemContext::~FileSystemContext() {
  // Nobody else holds the context any more, so the slots are read without their locks. A task
  // aborted here unwinds on the runtime; nothing waits for it.
  abort_slot(worker_refresh_handle);
  abort_slot(config_refresh_handle);
  abort_slot(heartbeat_handle);
  abort_slot(pushgateway_handle);
}

rt::Task<Result<std::shared_ptr<FileSystemContext>>> FileSystemContext::connect(
    ZembrixConfig config, std::shared_ptr<rt::Clock> clock) {
  if (auto broken = config.validate())
    co_return std::unexpected(SdkError::invalid_argument(std::move(*broken)));
  auto shared_config = std::make_shared<const ZembrixConfig>(std::move(config));
  const ZembrixConfig& cfg = *shared_config;

  std::shared_ptr<MasterInquireClient> inquire = client::master_inquire::make_master_inquire_client(cfg);

  // The master pool and the worker-manager client connect side by side; both run to their end,
  // and a cancelled connect cancels both.
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, pool_failure, pool, manager_failure, manager] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, MasterClientPool::connect(cfg, inquire), boost::asio::deferred),
          boost::asio::co_spawn(executor, WorkerManagerClient::connect(cfg, inquire), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  if (pool_failure) std::rethrow_exception(pool_failure);
  if (manager_failure) std::rethrow_exception(manager_failure);
  // A call cancelled with connect may come back as an error value rather than as the
  // cancellation itself; a cancelled connect ends as cancelled, not with that error.
  co_await rt::cancellation_point();
  if (!pool) co_return std::unexpected(std::move(pool).error());

  auto router = block::WorkerRouter::create(clock);

  std::shared_ptr<WorkerManagerClient> worker_manager;
  if (!manager) {
    ZMX_WARN(kTarget,
             fmt::format("WorkerManager connection failed ({}), {}", manager.error(), kWithoutDiscovery));
  } else {
    auto workers = co_await (*manager)->get_worker_info_list();
    co_await rt::cancellation_point();
    if (!workers) {
      ZMX_WARN(kTarget, fmt::format("GetWorkerInfoList failed ({}), {}", workers.error(), kWithoutDiscovery));
    } else if (workers->empty()) {
      ZMX_WARN(kTarget, "WorkerManager returned empty worker list — proceeding without worker discovery");
    } else {
      ZMX_DEBUG(kTarget, "initial worker list fetched", {"count", workers->size()});
      co_await shielded(router->update_workers(std::move(*workers)));
      worker_manager = std::move(*manager);
    }
  }

  auto worker_pool = client::worker::WorkerClientPool::create(cfg);

  // The local page cache: a cache that cannot be built leaves the context without one.
  std::shared_ptr<pagecache::CacheManager> page_cache;
  if (cfg.cache_enabled) {
    auto built =
        co_await pagecache::LocalCacheManager::create(pagecache::CacheSettings::from_config(cfg), clock);
    if (built) {
      ZMX_DEBUG(kTarget, "client local page cache enabled", {"page_size", cfg.cache_page_size},
                {"dirs", fmt::format("{}", cfg.cache_dirs)});
      page_cache = std::move(*built);
    } else {
      // The display text names the directory; the source says what is wrong with it.
      const std::string* cause = built.error().source();
      ZMX_WARN(kTarget, "failed to init client page cache; continuing without cache",
               {"error", built.error()}, {"cause", cause ? *cause : std::string()});
    }
  }

  auto now = [clock] { return clock->now(); };
  std::shared_ptr<MetadataCache> metadata_cache;
  if (cfg.metadata_cache_enabled && cfg.metadata_cache_expiration != Duration::zero()) {
    // A configured span may be far beyond what a nanosecond count holds: it saturates.
    const auto ttl = rt::saturating_duration_cast<std::chrono::nanoseconds>(cfg.metadata_cache_expiration);
    metadata_cache =
        std::make_shared<MetadataCache>(std::max<std::uint64_t>(cfg.metadata_cache_max_size, 1), ttl, now);
    MetricsRegistry::gauge("Client.MetadataCacheEnabled").set(1);
    ZMX_DEBUG(kTarget, fmt::format("metadata cache enabled, ttl={}", format_duration(ttl)),
              {"ttl_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(cfg.metadata_cache_expiration).count()},
              {"capacity", cfg.metadata_cache_max_size});
  }

  auto context = std::make_shared<FileSystemContext>(Parts{
      .config = shared_config,
      .master_pool = std::move(*pool),
      .worker_pool = std::move(worker_pool),
      .router = router,
      .master_inquire = std::move(inquire),
      .config_refresher = ConfigRefresher::for_context(cfg, now),
      .worker_manager = worker_manager,
      .metadata_cache = std::move(metadata_cache),
      .clock = clock,
      .page_cache = std::move(page_cache),
  });

  // The shielded update above does not see a cancellation of connect.
  co_await rt::cancellation_point();
  // From here on every task is stored in the context at once, so a connect that fails or is
  // cancelled later stops them when it drops the context.
  if (worker_manager) {
    store_at_connect(context->worker_refresh_handle,
                     rt::spawn(worker_refresh_task(context->closed, router, worker_manager, clock)));
  } else {
    ZMX_DEBUG(kTarget, "worker refresh task skipped: no WorkerManager available");
  }
  store_at_connect(context->config_refresh_handle,
                   rt::spawn(config_refresh_task(context->config_refresher, context->closed, clock,
                                                 cfg.config_refresh_interval)));

  // A heartbeat that cannot start fails connect; dropping the context then stops the tasks above.
  auto heartbeat = co_await start_heartbeat(shared_config, context->master_inquire, context->closed, clock);
  if (!heartbeat) co_return std::unexpected(std::move(heartbeat).error());
  if (*heartbeat) store_at_connect(context->heartbeat_handle, std::move(*heartbeat));
  if (auto push = co_await start_pushgateway(shared_config, clock)) {
    store_at_connect(context->pushgateway_handle, std::move(push));
  }

  co_return context;
}

rt::Task<void> worker_refresh_task(std::shared_ptr<std::atomic<bool>> closed,
                                   std::shared_ptr<block::WorkerRouter> router,
                                   std::shared_ptr<WorkerManagerClient> worker_manager,
                                   std::shared_ptr<rt::Clock> clock) {
  while (true) {
    co_await clock->sleep_for(router->refresh_interval());
    if (closed->load(std::memory_order_acquire)) {
      ZMX_DEBUG(kTarget, "worker refresh task: context closed, exiting");
      co_return;
    }
    if (!router->needs_refresh()) continue;
    co_await shielded(router->refresh(worker_manager));
    ZMX_DEBUG(kTarget, "worker list refreshed by background task");
  }
}

rt::Task<void> config_refresh_task(std::shared_ptr<ConfigRefresher> config_refresher,
                                   std::shared_ptr<std::atomic<bool>> closed,
                                   std::shared_ptr<rt::Clock> clock, Duration interval) {
  // A reload reads the properties file: it runs on the blocking pool.
  auto flags = co_await reload(config_refresher);
  ZMX_DEBUG(kTarget, "config refresh: initial load completed",
            {"transparent_acceleration_enabled", flags.transparent_acceleration_enabled},
            {"lumkeeper_enabled", flags.lumkeeper_enabled});
  while (true) {
    co_await clock->sleep_for(interval);
    if (closed->load(std::memory_order_acquire)) {
      ZMX_DEBUG(kTarget, "config refresh task: context closed, exiting");
      co_return;
    }
    flags = co_await reload(config_refresher);
    ZMX_DEBUG(kTarget, "config refresh check completed",
              {"transparent_acceleration_enabled", flags.transparent_acceleration_enabled},
              {"lumkeeper_enabled", flags.lumkeeper_enabled});
  }
}

namespace {

rt::Task<Result<FileInfo>> context_get_status(std::shared_ptr<const FileSystemContext> context,
                                              std::string path) {
  auto client = context->master_pool->pick();
  const auto sync = context->config->file_metadata_sync_interval_ms;
  const auto load = static_cast<std::int32_t>(context->config->file_metadata_load_type);
  const auto& cache = context->metadata_cache;
  if (cache && sync != 0) {
    auto lookup = cache->get(path);
    if (lookup.is_absent()) co_return std::unexpected(SdkError::not_found(std::move(path)));
    if (auto status = lookup.status(); status && status->has_completed() && status->completed()) {
      co_return FileInfo(*status);
    }
  }
  std::optional<MetadataCache::Fetch> fetch;
  if (cache) fetch.emplace(cache->begin_fetch(path));
  auto answer = co_await client->get_status_with_load_type(path, load, sync);
  if (fetch) {
    if (answer) {
      fetch->insert(std::make_shared<const FileInfo>(*answer));
    } else if (answer.error().kind() == SdkError::Kind::NotFound) {
      fetch->insert(nullptr);
    }
  }
  co_return answer;
}

rt::Task<void> context_close(std::shared_ptr<const FileSystemContext> context) {
  if (context->closed->exchange(true, std::memory_order_acq_rel)) co_return;
  if (auto task = co_await take(context->worker_refresh_handle)) {
    task->abort();
    ZMX_DEBUG(kTarget, "worker refresh task aborted");
  }
  if (auto task = co_await take(context->config_refresh_handle)) {
    task->abort();
    ZMX_DEBUG(kTarget, "config refresh task aborted");
  }
  if (auto heartbeat = co_await take(context->heartbeat_handle); heartbeat && *heartbeat) {
    co_await shut_down_metrics_task(std::move(*heartbeat), context->config->heartbeat_stop_timeout,
                                    context->clock, LateTask::left);
    ZMX_DEBUG(kTarget, "metrics heartbeat task shut down");
  }
  if (auto push = co_await take(context->pushgateway_handle); push && *push) {
    co_await shut_down_metrics_task(std::move(*push), context->config->pushgateway_stop_timeout,
                                    context->clock, LateTask::aborted);
    ZMX_DEBUG(kTarget, "pushgateway task shut down");
  }
}

}  // namespace

rt::Task<Result<FileInfo>> FileSystemContext::get_status(std::string path) const {
  return context_get_status(shared_from_this(), std::move(path));
}

rt::Task<void> FileSystemContext::close() const { return context_close(shared_from_this()); }

}  // namespace zembrix_sdk::context
