#pragma once

// The client's configuration record and everything that builds it.
//
// A `ZembrixConfig` is built in layers: the built-in defaults (`ZembrixConfig::defaults()`),
// then a properties text (`from_properties_str`, or a file found by `load`), then the process
// environment (`apply_env`). A value that a rule refuses, or that breaks its setting's condition,
// leaves the setting as the earlier layers gave it, silently; only a malformed master URI in
// `ZEMBRIX_MASTER_ADDR` logs a warning. `validate` then checks the settings together before a
// client connects. The record is a plain value: components copy it and nothing changes a copy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace zembrix_sdk {

// A time span of the configuration. Every value that the configuration sets is a whole number
// of milliseconds, and a signed 64-bit count of them holds every value the duration rule yields
// (which saturates at the ends of that range). Code that turns a span into an instant or into a
// finer unit must saturate too: `Duration::max()` is ten thousand times the range of a
// nanosecond count.
using Duration = std::chrono::milliseconds;

// Whole milliseconds of a span, fractions dropped.
inline std::int64_t whole_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// ---- Enumerations of the configuration ----

enum class WriteType : std::int32_t {
  MustCache = 0,
  TryCache = 1,
  CacheThrough = 2,
  Through = 3,
  AsyncThrough = 4
};
enum class ReadType : std::int32_t { NoCache = 1, Cache = 2 };  // values are the wire values
enum class AuthType : std::uint8_t { NoSasl = 0, Simple = 1 };
enum class EvictionPolicy : std::uint8_t { Lru = 0, Lfu = 1, S3Fifo = 2 };
enum class MasterPoolSchedule : std::uint8_t { RoundRobin = 0, P2c = 1 };
enum class LoadMetadataType : std::int32_t { Never = 0, Once = 1, Always = 2 };  // value sent on the wire

// Wire value of a write type: its number plus 1 (MustCache 1 .. AsyncThrough 5).
inline std::int32_t write_type_wire_value(WriteType t) { return static_cast<std::int32_t>(t) + 1; }
// The write type of a wire value 1..5, else nothing.
std::optional<WriteType> write_type_from_wire(std::int32_t wire);

// Names shown by representations and log fields ("MustCache", "NoSasl", "S3Fifo", "Once", ...).
std::string_view debug_name(WriteType t);
std::string_view debug_name(ReadType t);
std::string_view debug_name(AuthType t);
std::string_view debug_name(EvictionPolicy p);
std::string_view debug_name(LoadMetadataType t);
// "nosasl" / "simple": what the `auth_type` field of log events shows.
std::string_view display_name(AuthType t);

// ---- Value rules ----
// Each rule is a pure function of the text. "No value" and an error text are treated alike by
// the loaders (the setting is left unchanged); the error texts matter where a caller shows them.

// Removes leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);
bool is_valid_utf8(std::string_view text);

// *boolean*: trimmed, ASCII case-insensitive "true"/"1" or "false"/"0".
std::optional<bool> parse_bool(std::string_view text);
// *boolean word*: not trimmed, lower-cased, exactly "true" or "false".
std::optional<bool> parse_bool_word(std::string_view text);
// *exact boolean word*: exactly "true" or "false".
std::optional<bool> parse_exact_bool_word(std::string_view text);
// *integer* / *unsigned integer* / *port*: not trimmed, optional "+" (or "-" for integers),
// one or more ASCII digits, within the type's range (never clamped).
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint16_t> parse_port(std::string_view text);
// *decimal number*: not trimmed; the usual floating-point text or inf/infinity/nan.
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);
// *duration*: trimmed; an integer with an optional unit (ms, s, m, h, d and their long
// singular forms), as signed milliseconds. A product beyond the 64-bit range gives the largest
// (or smallest) 64-bit value.
std::optional<std::int64_t> parse_duration_ms(std::string_view text);
// *byte size*: trimmed; an unsigned integer with an optional KB, MB or GB suffix (any case).
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text);
// *list*: split at ",", each piece trimmed, empty pieces dropped, order and duplicates kept.
std::vector<std::string> parse_list(std::string_view text);
std::expected<WriteType, std::string> parse_write_type(std::string_view text);
std::expected<AuthType, std::string> parse_auth_type(std::string_view text);
std::expected<EvictionPolicy, std::string> parse_eviction_policy(std::string_view text);
std::expected<MasterPoolSchedule, std::string> parse_master_pool_schedule(std::string_view text);
std::optional<LoadMetadataType> parse_load_metadata_type(std::string_view text);

// ---- Master URI ----

struct MasterUri {
  std::vector<std::string> addresses;  // never empty
  std::string root;                    // empty, or starts with "/" and does not end with "/"
  friend bool operator==(const MasterUri&, const MasterUri&) = default;
};

struct MasterUriError {
  enum class Kind : std::uint8_t { InvalidUri, NoMasterAddresses };
  Kind kind;
  std::string input;  // the text that was parsed
  std::string to_string() const;
  friend bool operator==(const MasterUriError&, const MasterUriError&) = default;
};

// "zmx://" authority [path]: the authority split as a list, the path without trailing "/".
// The caller trims the text first.
std::expected<MasterUri, MasterUriError> parse_master_uri(std::string_view text);

// ---- Properties text ----

// Key to value, both trimmed; the last line of a key wins.
using PropertiesMap = std::map<std::string, std::string, std::less<>>;

// Lines split at line feeds (a carriage return before one belongs to the break), trimmed;
// empty lines and lines starting with "#" or "!" skipped; the separator is the first "=", or
// else the first ":"; lines without a separator or with an empty key skipped.
PropertiesMap parse_properties(std::string_view text);

// The failure of reading a properties file.
struct ConfigFileError {
  enum class Kind : std::uint8_t { ReadFailed };
  Kind kind = Kind::ReadFailed;
  std::string path;     // display form of the path
  std::string message;  // the system's error text
  // "failed to read config file '<path>': <message>"
  std::string to_string() const;
  // `SdkError::Config` with the display text, for callers that report it as an SDK error.
  SdkError to_sdk_error() const { return SdkError::config(to_string()); }
  friend bool operator==(const ConfigFileError&, const ConfigFileError&) = default;
};

// The largest properties file read; a larger one is refused.
inline constexpr std::size_t kMaxPropertiesFileBytes = 4u << 20;

// Reads the whole file as UTF-8 text. A directory, a missing or unreadable file, anything but a
// regular file (a device, a FIFO: refused at once, never read nor waited on), a file of more than
// `kMaxPropertiesFileBytes` and a file that is not valid UTF-8 all fail with the path and the
// reason.
std::expected<std::string, ConfigFileError> read_properties_file(const std::filesystem::path& path);

inline constexpr std::string_view kPropertiesFileName = "zembrix-site.properties";

// ---- The record ----

struct ZembrixConfig {
  // Masters. With several masters `master_addr` equals `master_addrs.front()`; with one,
  // `master_addrs` is empty.
  std::string master_addr = "127.0.0.1:9200";
  std::vector<std::string> master_addrs;
  std::string root;  // root path of a master URI; set only by a URI
  std::vector<std::string> config_manager_rpc_addresses;
  std::uint16_t config_rpc_port = 9214;

  // Security.
  AuthType auth_type = AuthType::Simple;
  bool authorization_permission_enabled = false;
  std::string impersonation_username = "_HDFS_USER_";
  std::string auth_username;  // from USER / USERNAME, else "unknown"
  bool transparent_acceleration_enabled = true;
  bool lumkeeper_enabled = false;

  // File writing and reading.
  std::optional<std::int32_t> write_type;  // wire value 1..5 of the default write type
  std::int32_t file_replication_number = 1;
  std::int32_t file_replication_durable = 2;
  std::int32_t file_replication_durable_min = 2;
  std::int32_t file_write_max_node_retry = 3;
  std::uint64_t block_worker_min_remain_bytes = 128ull << 20;
  float block_worker_min_remain_ratio = 0.015f;
  double worker_read_cache_min_ratio = 0.1;
  bool file_async_persist_flush_enabled = true;
  std::int64_t file_persistence_initial_wait_time = 0;
  bool file_persist_on_rename = false;
  bool ignore_block_stream_unknown_status = true;
  std::int32_t file_check_block_replicas = 0;
  std::int32_t file_read_max_node_retry = 3;
  std::uint64_t block_size = 64ull << 20;
  std::uint64_t chunk_size = 1ull << 20;

  // Network.
  Duration connect_timeout = std::chrono::seconds(30);
  Duration request_timeout = std::chrono::seconds(300);
  bool use_vpc_mapping = false;

  // Metrics and pushgateway.
  bool metrics_enabled = true;
  Duration metrics_heartbeat_interval = std::chrono::seconds(10);
  std::optional<std::string> app_id;
  bool pushgateway_enabled = false;
  std::string pushgateway_endpoint = "http://127.0.0.1:9091";
  Duration pushgateway_push_interval = std::chrono::seconds(10);
  std::string pushgateway_job = "zembrix_client";
  std::optional<std::string> pushgateway_instance;

  // Local page cache.
  bool cache_enabled = false;
  std::uint64_t cache_page_size = 1ull << 20;
  std::uint64_t cache_size = 20ull << 30;
  std::vector<std::string> cache_dirs{"/tmp/zembrix_cache"};
  EvictionPolicy cache_eviction_policy = EvictionPolicy::Lru;
  bool cache_async_write_enabled = true;
  std::uint64_t cache_async_write_threads = 16;
  bool cache_quota_enabled = false;
  std::uint64_t cache_ttl_seconds = 0;  // 0: no limit
  bool cache_sequential_read_enabled = false;
  bool cache_uring_enabled = false;
  std::uint64_t cache_uring_queue_depth = 32768;
  std::uint64_t cache_uring_thread_count = 2;
  bool cache_sync_read_enabled = false;

  // Connection pools and metadata.
  std::uint64_t worker_connection_pool_size = 1;  // online processors, at most 4
  std::uint64_t master_connection_pool_size = 1;
  MasterPoolSchedule master_pool_schedule = MasterPoolSchedule::RoundRobin;
  bool metadata_cache_enabled = true;
  std::uint64_t metadata_cache_max_size = 100000;
  Duration metadata_cache_expiration = std::chrono::seconds(600);
  std::int64_t file_metadata_sync_interval_ms = -1;
  LoadMetadataType file_metadata_load_type = LoadMetadataType::Once;

  // Settings without a key: fixed by default, changed only by code (tests shorten the timings).
  Duration master_inquire_deadline = std::chrono::seconds(120);
  Duration master_inquire_initial_backoff = std::chrono::milliseconds(50);
  Duration master_inquire_max_backoff = std::chrono::seconds(3);
  Duration master_probe_timeout = std::chrono::seconds(30);
  Duration auth_timeout = std::chrono::seconds(30);  // SASL exchange of each new channel
  Duration metrics_heartbeat_timeout = std::chrono::seconds(5);
  std::uint64_t read_buffer_messages = 16;    // prefetch queue of a buffered block reader
  std::int64_t read_ack_threshold_bytes = 0;  // negative is read as 0
  std::uint32_t read_prefetch_window = 8;
  std::uint32_t read_ack_threshold_chunks = 1;  // 0 is read as 1
  // Timings of the client context's background work.
  Duration worker_refresh_interval = std::chrono::seconds(30);
  Duration failed_worker_cooldown = std::chrono::seconds(60);
  Duration config_refresh_interval = std::chrono::seconds(60);      // period of the refresh task
  Duration config_refresh_min_interval = std::chrono::seconds(30);  // of its `ConfigRefresher`
  Duration heartbeat_stop_timeout = std::chrono::seconds(3);        // wait for the heartbeat at close
  Duration pushgateway_stop_timeout = std::chrono::seconds(5);      // wait for the push task at close

  std::int64_t connect_timeout_ms() const { return whole_ms(connect_timeout); }
  std::int64_t request_timeout_ms() const { return whole_ms(request_timeout); }
  // `master_addrs` when not empty, else a one-element list of `master_addr`.
  std::vector<std::string> master_addresses() const;

  // The built-in defaults. Reads USER, USERNAME and the number of online processors.
  static ZembrixConfig defaults();
  // The defaults with `master_addr` the first address and `master_addrs` the whole list. An empty
  // list leaves no master address at all, which `validate` refuses.
  static ZembrixConfig with_master_addrs(std::vector<std::string> addrs);
  // The defaults with the properties text applied through the key table. Never fails.
  static ZembrixConfig from_properties_str(std::string_view text);
  static ZembrixConfig from_properties_map(const PropertiesMap& map);
  // True when the properties set the master address themselves (key
  // `zembrix.master.rpc.addresses` with at least one entry, or without it
  // `zembrix.master.hostname`).
  static bool properties_set_master(const PropertiesMap& map);
  // The first present "zembrix-site.properties" of the search (ZEMBRIX_CONFIG_FILE,
  // ZEMBRIX_CONF_DIR, ZEMBRIX_HOME/conf, ~/.zembrix, /etc/zembrix) with the environment laid
  // over it; the defaults with the environment when none is present. A present candidate that
  // cannot be read fails (later candidates are not tried). Logs nothing.
  static std::expected<ZembrixConfig, ConfigFileError> load();
  // Reads the file at `path` (no search), then applies the environment.
  static std::expected<ZembrixConfig, ConfigFileError> from_properties_file(
      const std::filesystem::path& path);

  // The `ZEMBRIX_*` environment variables laid over `config`. Never fails.
  static ZembrixConfig apply_env(ZembrixConfig config);

  // Empty when the settings can be used together, else the message of the first broken rule.
  static std::optional<std::string> validate(const ZembrixConfig& config);
  std::optional<std::string> validate() const { return validate(*this); }

  friend bool operator==(const ZembrixConfig&, const ZembrixConfig&) = default;
};

// The candidate paths of the properties search, in order, for the current environment.
std::vector<std::filesystem::path> properties_search_candidates();

// Tests replace the system-wide candidate directory ("/etc/zembrix") so that a machine's own
// file never leaks into them; nullopt restores it.
void set_system_config_dir_for_testing(std::optional<std::filesystem::path> dir);

// Smallest heartbeat interval that validation accepts.
inline constexpr std::int64_t kMinHeartbeatIntervalMs = 1000;
// Received-message limit of every channel; a block read response carries one chunk and must
// fit under it.
inline constexpr std::uint64_t kMaxReceivedMessageBytes = 4ull << 20;
// Largest chunk size whose read response (the chunk wrapped in its two message headers) still
// fits the received-message limit.
std::uint64_t max_chunk_size();

// ---- Refresh of the two transparent-acceleration switches ----

// Rereads the configuration sources at most once per interval, however often it is asked, and
// keeps only the two transparent-acceleration switches. Shared between a client context and its
// refresh task; the context's own copy of the configuration is never changed.
class ConfigRefresher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Loader = std::function<std::expected<ZembrixConfig, ConfigFileError>()>;
  struct Flags {
    bool transparent_acceleration_enabled;
    bool lumkeeper_enabled;
    friend bool operator==(const Flags&, const Flags&) = default;
  };

  // Starts from the two switches of `config`. `last_refresh` absent means the first call
  // reloads; a context passes the moment of creation. `clock` defaults to the steady clock,
  // `loader` to `ZembrixConfig::load`.
  ConfigRefresher(const ZembrixConfig& config, Duration min_interval,
                  std::optional<std::chrono::steady_clock::time_point> last_refresh, Clock clock = {},
                  Loader loader = {});
  // What a client context makes: its configured interval, last refresh now.
  static std::shared_ptr<ConfigRefresher> for_context(const ZembrixConfig& config, Clock clock = {});

  // The two switches, after reloading the configuration when at least the minimum interval has
  // passed since the last reload (a last reload in the future counts as no time passed). A
  // failed reload logs a warning and keeps the values; it is retried a full interval later.
  // Blocks for one configuration load when it reloads; concurrent due callers share one reload.
  Flags refresh_if_due();

  // The current switches, without reloading.
  Flags current() const;

 private:
  bool due(std::chrono::steady_clock::time_point now) const;  // caller holds mutex_

  Duration min_interval_;
  Clock clock_;
  Loader loader_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;  // guarded by mutex_
  std::atomic<bool> transparent_acceleration_enabled_;
  std::atomic<bool> lumkeeper_enabled_;
};

}  // namespace zembrix_sdk
