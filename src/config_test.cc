// The configuration record: key table, environment overrides, properties search, validation and
// refresh. Every test runs inside a `ScopedConfigEnv`, so none depends on the developer's own
// environment, home directory or /etc.

#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <limits>
#include <thread>

#include "config_test_env.h"
#include "logging/logging.h"

namespace zembrix_sdk {
namespace {

using namespace std::chrono_literals;

// ---- Printing settings, so that one table can check settings of every type ----

std::string show(bool v) { return v ? "true" : "false"; }
// Any arithmetic type prints through fmt, so integers and floating values compare as text such as
// "9214" or "0.015". A bool argument still picks the non-template overload above, which gives
// "true" or "false".
template <typename T>
requires std::is_arithmetic_v<T> std::string show(T v) { return fmt::format("{}", v); }
// Strings print inside quotes, so an empty value shows as '' and stays distinct from "absent", the
// rendering of an unset optional.
std::string show(const std::string& v) { return "'" + v + "'"; }
// Durations print as whole milliseconds with an "ms" suffix, so "10s" in a table shows as
// "10000ms" and "5m" as "300000ms".
std::string show(Duration d) { return fmt::format("{}ms", whole_ms(d)); }
std::string show(AuthType v) { return std::string(debug_name(v)); }
std::string show(EvictionPolicy v) { return std::string(debug_name(v)); }
std::string show(LoadMetadataType v) { return std::string(debug_name(v)); }
// Only P2c is named here; every other schedule value prints as RoundRobin.
std::string show(MasterPoolSchedule v) { return v == MasterPoolSchedule::P2c ? "P2c" : "RoundRobin"; }
// A list prints as its entries joined by '|' inside brackets. For example "a:1, b:2" parsed into
// two entries shows as "[a:1|b:2]", and an empty list shows as "[]".
std::string show(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, "|")); }
template <typename T>
std::string show(const std::optional<T>& v) {
  // An unset optional prints "absent", which the tables use as the default of optional settings
  // such as write_type, app_id and pushgateway_instance.
  return v ? show(*v) : "absent";
}

using Getter = std::function<std::string(const ZembrixConfig&)>;
// Builds a Getter that reads one member and renders it with the matching show overload. This lets
// a single table hold settings of every type and compare them all as strings.
#define FIELD(member) [](const ZembrixConfig& c) { return show(c.member); }

// Every test in this file derives from this fixture, so each change made through env_ to
// variables, files, HOME or the working directory is confined to one test.
class ConfigTest : public ::testing::Test {
 protected:
  // The scoped environment; tests set and unset variables and write properties files through it.
  ScopedConfigEnv env_;
};

// One key (or variable) with its setting: the default, a value it takes and what that gives,
// and a value it refuses.
struct SettingCase {
  // A dotted properties key, an underscore alias or an environment variable name, depending on
  // which table the row belongs to.
  std::string key;
  Getter get;
  // The expected rendering of the default value. The marker "<processors>" is swapped at run time
  // for expected_pool_size(), because that default depends on the machine.
  std::string default_shown;
  // The raw text placed after "=" or into the variable unchanged, so any blanks or letter case in
  // it are part of what is tested.
  std::string accepted;
  std::string accepted_shown;
  // A value the parser must reject; the tests require that it leaves the whole record equal to the
  // defaults, not just this one field.
  std::string refused;
};

// Every dotted key and every underscore alias of the key table, in table order.
std::vector<SettingCase> key_cases() {
  // Each row gives the key, the getter, the default as shown, an accepted raw value, how that
  // value shows once parsed, and a refused raw value. Some rows record values that are adjusted
  // rather than refused. A worker pool size or metadata cache size of "0" shows as 1, and a
  // metadata expiration of "-5s" shows as "0ms".
  return {
      {"zembrix.config.manager.rpc.addresses", FIELD(config_manager_rpc_addresses), "[]", "a:1, b:2",
       "[a:1|b:2]", " , "},
      {"zembrix.config.rpc.port", FIELD(config_rpc_port), "9214", "9300", "9300", "65536"},
      {"zembrix.security.authentication.type", FIELD(auth_type), "Simple", "NOSASL", "NoSasl", "kerberos"},
      {"zembrix.security.authorization.permission.enabled", FIELD(authorization_permission_enabled), "false",
       "1", "true", "yes"},
      {"zembrix.security.login.impersonation.username", FIELD(impersonation_username), "'_HDFS_USER_'", "imp",
       "'imp'", ""},
      {"zembrix.security.login.username", FIELD(auth_username), "'tester'", "alice", "'alice'", ""},
      {"zembrix.user.client.transparent_acceleration.enabled", FIELD(transparent_acceleration_enabled),
       "true", "FALSE", "false", "off"},
      {"zembrix.user.client.transparent_acceleration.lumkeeper.enabled", FIELD(lumkeeper_enabled), "false",
       "True", "true", "2"},
      {"zembrix.user.file.writetype.default", FIELD(write_type), "absent", "THROUGH", "4", "write_back"},
      {"zembrix.user.file.replication.number", FIELD(file_replication_number), "1", "3", "3", "0"},
      {"zembrix.user.file.replication.durable", FIELD(file_replication_durable), "2", "+4", "4", "-1"},
      {"zembrix.user.file.replication.durable.min", FIELD(file_replication_durable_min), "2", "1", "1",
       "2147483648"},
      {"zembrix.user.file.write.max.node.retry", FIELD(file_write_max_node_retry), "3", "5", "5", "0"},
      {"zembrix.user.block.worker.available.min.remain.bytes", FIELD(block_worker_min_remain_bytes),
       "134217728", "0", "0", "1.5GB"},
      {"zembrix.user.block.worker.available.min.remain.ratio", FIELD(block_worker_min_remain_ratio), "0.015",
       "0.5", "0.5", "-0.5"},
      {"zembrix.worker.read.cache.min.ratio", FIELD(worker_read_cache_min_ratio), "0.1", "2.5", "2.5", "x"},
      {"zembrix.user.file.async.persist.flush.enabled", FIELD(file_async_persist_flush_enabled), "true",
       "false", "false", "no"},
      {"zembrix.user.file.persistence.initial.wait.time", FIELD(file_persistence_initial_wait_time), "0",
       "-7", "-7", "5s"},
      {"zembrix.user.file.persist.on.rename", FIELD(file_persist_on_rename), "false", "true", "true", "y"},
      {"zembrix.user.local.ufs.client.ignore.block.stream.unknown.status",
       FIELD(ignore_block_stream_unknown_status), "true", "0", "false", ""},
      {"zembrix.user.file.check.block.replicas", FIELD(file_check_block_replicas), "0", "0", "0", "-1"},
      {"zembrix.user.file.read.max.node.retry", FIELD(file_read_max_node_retry), "3", "7", "7", "0"},
      {"zembrix.user.block.size.bytes.default", FIELD(block_size), "67108864", "128MB", "134217728", "0"},
      {"zembrix.user.network.data.transfer.chunk.size", FIELD(chunk_size), "1048576", "64KB", "65536", "0"},
      {"zembrix.user.network.rpc.connect.timeout", FIELD(connect_timeout), "30000ms", "10s", "10000ms", "0"},
      {"zembrix_connect_timeout", FIELD(connect_timeout), "30000ms", "20s", "20000ms", "-1s"},
      {"zembrix.user.network.rpc.timeout", FIELD(request_timeout), "300000ms", "5m", "300000ms", "1.5s"},
      {"zembrix_request_timeout", FIELD(request_timeout), "300000ms", "1h", "3600000ms", "0ms"},
      {"zembrix.user.network.vpc.mapping.enabled", FIELD(use_vpc_mapping), "false", "TRUE", "true",
       "enabled"},
      {"zembrix_use_vpc_mapping", FIELD(use_vpc_mapping), "false", "1", "true", "t"},
      {"zembrix.user.metrics.collection.enabled", FIELD(metrics_enabled), "true", "FALSE", "false", "0"},
      {"zembrix.user.metrics.heartbeat.interval", FIELD(metrics_heartbeat_interval), "10000ms", "1000",
       "1000ms", "999"},
      {"zembrix.user.app.id", FIELD(app_id), "absent", "app-1", "'app-1'", ""},
      {"zembrix.metrics.pushgateway.enabled", FIELD(pushgateway_enabled), "false", "True", "true", "1"},
      {"zembrix.metrics.pushgateway.endpoint", FIELD(pushgateway_endpoint), "'http://127.0.0.1:9091'",
       "http://pg:9091", "'http://pg:9091'", ""},
      {"zembrix.metrics.pushgateway.push.interval", FIELD(pushgateway_push_interval), "10000ms", "+2000",
       "2000ms", "10s"},
      {"zembrix.metrics.pushgateway.job", FIELD(pushgateway_job), "'zembrix_client'", "job1", "'job1'", ""},
      {"zembrix.metrics.pushgateway.instance", FIELD(pushgateway_instance), "absent", "i-1", "'i-1'", ""},
      {"zembrix.user.client.cache.enabled", FIELD(cache_enabled), "false", "1", "true", "on"},
      {"zembrix.user.client.cache.page.size", FIELD(cache_page_size), "1048576", "4KB", "4096", "0"},
      {"zembrix.user.client.cache.size", FIELD(cache_size), "21474836480", "0", "0", "1TB"},
      {"zembrix.user.client.cache.dirs", FIELD(cache_dirs), "[/tmp/zembrix_cache]", "/a, /b", "[/a|/b]",
       ", ,"},
      {"zembrix.user.client.cache.eviction.policy", FIELD(cache_eviction_policy), "Lru", "s3-fifo", "S3Fifo",
       "arc"},
      {"zembrix.user.client.cache.async.write.enabled", FIELD(cache_async_write_enabled), "true", "false",
       "false", "nope"},
      {"zembrix.user.client.cache.async.write.threads", FIELD(cache_async_write_threads), "16", "4", "4",
       "0"},
      {"zembrix.user.client.cache.quota.enabled", FIELD(cache_quota_enabled), "false", "true", "true", "x"},
      {"zembrix.user.client.cache.ttl.seconds", FIELD(cache_ttl_seconds), "0", "3600", "3600", "1h"},
      {"zembrix.user.client.cache.sequential.read.enabled", FIELD(cache_sequential_read_enabled), "false",
       "TRUE", "true", "x"},
      {"zembrix.user.client.cache.uring.enabled", FIELD(cache_uring_enabled), "false", "1", "true", "x"},
      {"zembrix.user.client.cache.uring.queue.depth", FIELD(cache_uring_queue_depth), "32768", "128", "128",
       "0"},
      {"zembrix.user.client.cache.uring.thread.count", FIELD(cache_uring_thread_count), "2", "8", "8", "0"},
      {"zembrix.user.client.cache.sync.read.enabled", FIELD(cache_sync_read_enabled), "false", "true", "true",
       "x"},
      {"zembrix.user.worker.connection.pool.size", FIELD(worker_connection_pool_size), "<processors>", "0",
       "1", "-1"},
      {"zembrix.user.master.connection.pool.size", FIELD(master_connection_pool_size), "1", "3", "3", "-3"},
      {"zembrix.user.master.pool.schedule", FIELD(master_pool_schedule), "RoundRobin", "P2C", "P2c",
       "random"},
      {"zembrix.user.metadata.cache.enabled", FIELD(metadata_cache_enabled), "true", "0", "false", "no"},
      {"zembrix.user.metadata.cache.max.size", FIELD(metadata_cache_max_size), "100000", "0", "1", "1e5"},
      {"zembrix.user.metadata.cache.expiration.time", FIELD(metadata_cache_expiration), "600000ms", "-5s",
       "0ms", "10 minutes"},
      {"zembrix.user.file.metadata.sync.interval", FIELD(file_metadata_sync_interval_ms), "-1", "30s",
       "30000", "x"},
      {"zembrix.user.file.metadata.load.type", FIELD(file_metadata_load_type), "Once", "always", "Always",
       "0"},
      {"zembrix_metadata_cache_enabled", FIELD(metadata_cache_enabled), "true", "false", "false", "off"},
      {"zembrix_metadata_cache_max_size", FIELD(metadata_cache_max_size), "100000", "0", "1", "-1"},
      {"zembrix_metadata_cache_expiration", FIELD(metadata_cache_expiration), "600000ms", "1m", "60000ms",
       "1.5m"},
      {"zembrix_file_metadata_sync_interval", FIELD(file_metadata_sync_interval_ms), "-1", "-1", "-1", "1 w"},
      {"zembrix_file_metadata_load_type", FIELD(file_metadata_load_type), "Once", "NEVER", "Never",
       "sometimes"},
      {"zembrix_file_persist_on_rename", FIELD(file_persist_on_rename), "false", "1", "true", "yes"},
  };
}

// Gives the expected worker pool default: the online processor count capped at 4, or 1 when the
// count is not positive. With 8 processors this gives "4", and with 2 it gives "2".
std::string expected_pool_size() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The n <= 0 test runs before the unsigned conversion, so sysconf's -1 on failure becomes 1
  // instead of wrapping to a huge count.
  return show(n <= 0 ? std::uint64_t{1} : std::min<std::uint64_t>(n, 4));
}

// For every row this checks three things: the default, that the accepted value shows as
// accepted_shown, and that the refused value leaves every field at its default. It also checks
// that a key differing only in letter case is ignored.
TEST_F(ConfigTest, EveryKeyHasDefaultAcceptedAndRefusedValue) {
  // USER is pinned so the default auth_username shows as 'tester' whatever account runs the tests.
  env_.set("USER", "tester");
  auto cases = key_cases();
  // 57 of the 60 dotted keys (the three master keys have their own test) and the 9 aliases.
  ASSERT_EQ(cases.size(), 66u);
  // The defaults are built once, after USER is set, because the default user name is read from the
  // environment at that moment.
  const ZembrixConfig defaults = ZembrixConfig::defaults();
  for (const auto& c : cases) {
    std::string default_shown = c.default_shown == "<processors>" ? expected_pool_size() : c.default_shown;
    EXPECT_EQ(c.get(defaults), default_shown) << c.key << " default";
    // The text holds only this one line, so any field other than the one under test must still
    // equal its default.
    auto accepted = ZembrixConfig::from_properties_str(c.key + "=" + c.accepted);
    EXPECT_EQ(c.get(accepted), c.accepted_shown) << c.key << " = " << c.accepted;
    auto refused = ZembrixConfig::from_properties_str(c.key + "=" + c.refused);
    // Comparing the whole record, not one field, also catches a refused value that disturbs a
    // neighbouring setting or half-applies.
    EXPECT_EQ(refused, defaults) << c.key << " = '" << c.refused << "' must change nothing";
    // Keys match exactly, letter case included.
    std::string upper = c.key;
    // Every key in the table starts with a lower-case 'z', so this yields a key that differs only
    // in the case of its first letter. The parser must treat it as unknown.
    upper[0] = 'Z';
    EXPECT_EQ(ZembrixConfig::from_properties_str(upper + "=" + c.accepted), defaults) << upper;
  }
}

TEST_F(ConfigTest, EmptyPropertiesGiveTheDefaults) {
  EXPECT_EQ(ZembrixConfig::from_properties_str(""), ZembrixConfig::defaults());
  // Comment lines, blank lines and unknown keys are all ignored without error, which leaves the
  // plain defaults.
  EXPECT_EQ(ZembrixConfig::from_properties_str("# only a comment\n\nunknown.key=1\n"),
            ZembrixConfig::defaults());
}

// These settings have no properties key, so defaults() is the only source checked for them. Later
// validation and refresh tests rely on these values, such as the 5s heartbeat timeout.
TEST_F(ConfigTest, DefaultsOfSettingsWithoutKey) {
  auto c = ZembrixConfig::defaults();
  EXPECT_EQ(c.master_addr, "127.0.0.1:9200");
  EXPECT_TRUE(c.master_addrs.empty());
  EXPECT_EQ(c.root, "");
  EXPECT_EQ(c.master_inquire_deadline, 120s);
  EXPECT_EQ(c.master_inquire_initial_backoff, 50ms);
  EXPECT_EQ(c.master_inquire_max_backoff, 3s);
  EXPECT_EQ(c.master_probe_timeout, 30s);
  EXPECT_EQ(c.auth_timeout, 30s);
  EXPECT_EQ(c.metrics_heartbeat_timeout, 5s);
  EXPECT_EQ(c.read_buffer_messages, 16u);
  EXPECT_EQ(c.read_ack_threshold_bytes, 0);
  EXPECT_EQ(c.read_prefetch_window, 8u);
  EXPECT_EQ(c.read_ack_threshold_chunks, 1u);
  EXPECT_EQ(c.worker_refresh_interval, 30s);
  EXPECT_EQ(c.failed_worker_cooldown, 60s);
  EXPECT_EQ(c.config_refresh_interval, 60s);
  EXPECT_EQ(c.config_refresh_min_interval, 30s);
  // The millisecond accessors report the timeouts as plain counts: a 30s connect timeout gives
  // 30000.
  EXPECT_EQ(c.connect_timeout_ms(), 30000);
  EXPECT_EQ(c.request_timeout_ms(), 300000);
  // With master_addrs empty, master_addresses() falls back to a one-entry list holding
  // master_addr.
  EXPECT_EQ(c.master_addresses(), std::vector<std::string>{"127.0.0.1:9200"});
}

// USER is consulted first and counts even when it is empty. USERNAME is used only when USER is
// unset or is not valid UTF-8. "unknown" is the result when neither variable gives a usable value.
TEST_F(ConfigTest, UserNameComesFromTheEnvironment) {
  env_.set("USER", "");
  env_.set("USERNAME", "bob");
  EXPECT_EQ(ZembrixConfig::defaults().auth_username, "") << "an empty USER counts as set";
  env_.unset("USER");
  EXPECT_EQ(ZembrixConfig::defaults().auth_username, "bob");
  env_.set("USER", "\xff\xfe");
  EXPECT_EQ(ZembrixConfig::defaults().auth_username, "bob") << "USER that is not UTF-8 is skipped";
  env_.unset("USER");
  env_.unset("USERNAME");
  EXPECT_EQ(ZembrixConfig::defaults().auth_username, "unknown");
}

// Covers the three master keys: the address list, the host name and the port. A list with entries
// wins, and master_addrs is filled only when it has two or more entries. A list key that is
// present but empty suppresses the host name. A host name takes the port, falling back to 9200
// when the port is absent or unparsable. A port given alone changes nothing.
TEST_F(ConfigTest, MasterAddressKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::string master_addr;
    std::vector<std::string> master_addrs;
  };
  const Case cases[] = {
      {"single address", "zembrix.master.rpc.addresses=m1:9200", "m1:9200", {}},
      {"two addresses", "zembrix.master.rpc.addresses=m1:9200, m2:9200", "m1:9200", {"m1:9200", "m2:9200"}},
      {"empty list hides the host name",
       "zembrix.master.rpc.addresses=\nzembrix.master.hostname=h",
       "127.0.0.1:9200",
       {}},
      {"host name alone", "zembrix.master.hostname=h", "h:9200", {}},
      {"host name and port", "zembrix.master.hostname=h\nzembrix.master.rpc.port=900", "h:900", {}},
      {"host name and bad port", "zembrix.master.hostname=h\nzembrix.master.rpc.port=abc", "h:9200", {}},
      {"port alone", "zembrix.master.rpc.port=900", "127.0.0.1:9200", {}},
      {"list wins over host name",
       "zembrix.master.hostname=h\nzembrix.master.rpc.addresses=m1:1",
       "m1:1",
       {}},
  };
  for (const auto& c : cases) {
    auto cfg = ZembrixConfig::from_properties_str(c.text);
    EXPECT_EQ(cfg.master_addr, c.master_addr) << c.name;
    EXPECT_EQ(cfg.master_addrs, c.master_addrs) << c.name;
    // None of the properties master keys sets root in these cases; root is left empty throughout.
    EXPECT_EQ(cfg.root, "") << c.name;
  }
  // properties_set_master reports whether the parsed properties name a master. A host name or a
  // list with entries counts. A list of only blanks and commas also hides the host name, and a
  // port alone does not count.
  EXPECT_TRUE(ZembrixConfig::properties_set_master(parse_properties("zembrix.master.hostname=h")));
  EXPECT_TRUE(ZembrixConfig::properties_set_master(parse_properties("zembrix.master.rpc.addresses=a:1")));
  EXPECT_FALSE(ZembrixConfig::properties_set_master(
      parse_properties("zembrix.master.rpc.addresses= ,\nzembrix.master.hostname=h")));
  EXPECT_FALSE(ZembrixConfig::properties_set_master(parse_properties("zembrix.master.rpc.port=1")));
}

TEST_F(ConfigTest, AliasIsAppliedAfterItsKey) {
  // Whatever the order of the lines, the alias wins when its value is taken.
  for (const char* text : {"zembrix.user.network.rpc.connect.timeout=10s\nzembrix_connect_timeout=20s",
                           "zembrix_connect_timeout=20s\nzembrix.user.network.rpc.connect.timeout=10s"}) {
    // Both line orders give the alias's 20s, so the outcome does not depend on where each line
    // appears in the text.
    EXPECT_EQ(ZembrixConfig::from_properties_str(text).connect_timeout, 20s) << text;
  }
  // Here both aliases are refused: 0 for a timeout and "x" for a count. In that case the dotted
  // key's value stands, instead of the field falling back to its default.
  auto c = ZembrixConfig::from_properties_str(
      "zembrix.user.network.rpc.connect.timeout=10s\nzembrix_connect_timeout=0\n"
      "zembrix.user.metadata.cache.max.size=5\nzembrix_metadata_cache_max_size=x");
  EXPECT_EQ(c.connect_timeout, 10s) << "a refused alias leaves the dotted key's value";
  EXPECT_EQ(c.metadata_cache_max_size, 5u);
}

TEST_F(ConfigTest, LongDurationsAreKeptAndSaturateBeyondTheSpan) {
  // Every millisecond count the duration rule yields is kept whole, also far beyond the range
  // of a nanosecond count (about 9.2e12 ms).
  auto long_limits = ZembrixConfig::from_properties_str(
      "zembrix.user.network.rpc.connect.timeout=10000000000000\n"
      "zembrix.user.network.rpc.timeout=106751992d\n"
      "zembrix.user.metadata.cache.expiration.time=9223372036854775807\n"
      "zembrix.user.file.metadata.sync.interval=9223372036854775807d");
  // 10000000000000 ms lies beyond the nanosecond range noted above, yet it is stored exactly and
  // read back unchanged through connect_timeout_ms().
  EXPECT_EQ(long_limits.connect_timeout, Duration(10000000000000));
  EXPECT_EQ(long_limits.connect_timeout_ms(), 10000000000000);
  // 106751992 days is 9,223,372,108,800,000 ms. That is within the signed 64-bit millisecond
  // range, so the value is kept exactly rather than clamped.
  EXPECT_EQ(long_limits.request_timeout, std::chrono::hours(24) * 106751992);
  // A bare count equal to the largest signed 64-bit millisecond value maps to Duration::max().
  EXPECT_EQ(long_limits.metadata_cache_expiration, Duration::max());
  // This field is a plain int64 millisecond count. Multiplying the largest int64 by a day
  // overflows, and the result is held at the int64 maximum.
  EXPECT_EQ(long_limits.file_metadata_sync_interval_ms, std::numeric_limits<std::int64_t>::max());

  // Beyond the 64-bit millisecond range the rule saturates, and so do periods given as unsigned
  // millisecond counts above it.
  auto saturated = ZembrixConfig::from_properties_str(
      "zembrix.user.network.rpc.timeout=9223372036854775807d\n"
      "zembrix.user.metrics.heartbeat.interval=18446744073709551615\n"
      "zembrix.metrics.pushgateway.push.interval=9223372036854775808");
  // The largest int64 taken as days overflows the millisecond range, so the duration is clamped to
  // Duration::max() instead of wrapping.
  EXPECT_EQ(saturated.request_timeout, Duration::max());
  // Both counts here are valid unsigned numbers above the signed range (the largest uint64, and
  // int64 max plus one). Each clamps to Duration::max() as well.
  EXPECT_EQ(saturated.metrics_heartbeat_interval, Duration::max());
  EXPECT_EQ(saturated.pushgateway_push_interval, Duration::max());
  // A negative product saturates too, and a time limit still refuses it.
  EXPECT_EQ(ZembrixConfig::from_properties_str("zembrix.user.network.rpc.timeout=-9223372036854775807d"),
            ZembrixConfig::defaults());
}

TEST_F(ConfigTest, ByteSizesBeyond64BitsAreRefused) {
  // 17179869184 is 2^34, and "GB" multiplies by 2^30 (the table shows "128MB" giving 134217728).
  // The product is 2^64, one past the largest 64-bit value, so the key is refused rather than
  // wrapping to 0.
  EXPECT_EQ(ZembrixConfig::from_properties_str("zembrix.user.block.size.bytes.default=17179869184GB"),
            ZembrixConfig::defaults());
}

// ---- Environment ----

std::vector<SettingCase> env_cases() {
  // The rows mirror key_cases for environment variables, but each variable's parser is checked on
  // its own and the forms differ. " 0 " is accepted for the async persist flag while "true " is
  // refused for the authorization flag. "FALSE" is refused here for transparent acceleration,
  // which the properties key accepts. Unit suffixes such as "64MB" or "1s" are refused for several
  // numeric variables.
  return {
      {"ZEMBRIX_WRITE_TYPE", FIELD(write_type), "absent", "cache_through", "3", "CACHE"},
      {"ZEMBRIX_USER_FILE_REPLICATION_NUMBER", FIELD(file_replication_number), "1", "2", "2", "0"},
      {"ZEMBRIX_USER_FILE_REPLICATION_DURABLE", FIELD(file_replication_durable), "2", "3", "3", "-2"},
      {"ZEMBRIX_USER_FILE_REPLICATION_DURABLE_MIN", FIELD(file_replication_durable_min), "2", "1", "1", " 1"},
      {"ZEMBRIX_USER_FILE_WRITE_MAX_NODE_RETRY", FIELD(file_write_max_node_retry), "3", "9", "9", "0"},
      {"ZEMBRIX_USER_FILE_ASYNC_PERSIST_FLUSH_ENABLED", FIELD(file_async_persist_flush_enabled), "true",
       " 0 ", "false", "no"},
      {"ZEMBRIX_USER_FILE_PERSISTENCE_INITIAL_WAIT_TIME", FIELD(file_persistence_initial_wait_time), "0",
       "-1", "-1", "1s"},
      {"ZEMBRIX_USER_FILE_PERSIST_ON_RENAME", FIELD(file_persist_on_rename), "false", "TRUE", "true", "yes"},
      {"ZEMBRIX_USER_LOCAL_UFS_CLIENT_IGNORE_BLOCK_STREAM_UNKNOWN_STATUS",
       FIELD(ignore_block_stream_unknown_status), "true", "false", "false", "f"},
      {"ZEMBRIX_USER_FILE_CHECK_BLOCK_REPLICAS", FIELD(file_check_block_replicas), "0", "2", "2", "-1"},
      {"ZEMBRIX_USER_FILE_READ_MAX_NODE_RETRY", FIELD(file_read_max_node_retry), "3", "1", "1", "0"},
      {"ZEMBRIX_BLOCK_SIZE", FIELD(block_size), "67108864", "0", "0", "64MB"},
      {"ZEMBRIX_CHUNK_SIZE", FIELD(chunk_size), "1048576", "65536", "65536", "64KB"},
      {"ZEMBRIX_USER_NETWORK_RPC_CONNECT_TIMEOUT", FIELD(connect_timeout), "30000ms", "500", "500ms", "0"},
      {"ZEMBRIX_USER_NETWORK_RPC_TIMEOUT", FIELD(request_timeout), "300000ms", "5m", "300000ms", "0"},
      {"ZEMBRIX_USER_NETWORK_VPC_MAPPING_ENABLED", FIELD(use_vpc_mapping), "false", "1", "true", "on"},
      {"ZEMBRIX_AUTH_TYPE", FIELD(auth_type), "Simple", "nosasl", "NoSasl", "kerberos"},
      {"ZEMBRIX_AUTH_USERNAME", FIELD(auth_username), "'tester'", " bob ", "' bob '", ""},
      {"ZEMBRIX_CONFIG_MANAGER_RPC_ADDRESSES", FIELD(config_manager_rpc_addresses), "[]", "c1:1,c2:2",
       "[c1:1|c2:2]", ","},
      {"ZEMBRIX_CONFIG_RPC_PORT", FIELD(config_rpc_port), "9214", "1", "1", "70000"},
      {"ZEMBRIX_TRANSPARENT_ACCELERATION_ENABLED", FIELD(transparent_acceleration_enabled), "true", "false",
       "false", "FALSE"},
      {"ZEMBRIX_TRANSPARENT_ACCELERATION_LUMKEEPER_ENABLED", FIELD(lumkeeper_enabled), "false", "true",
       "true", "TRUE"},
      {"ZEMBRIX_AUTHORIZATION_PERMISSION_ENABLED", FIELD(authorization_permission_enabled), "false", "true",
       "true", "true "},
      {"ZEMBRIX_LOGIN_IMPERSONATION_USERNAME", FIELD(impersonation_username), "'_HDFS_USER_'", "x", "'x'",
       ""},
      {"ZEMBRIX_USER_METRICS_COLLECTION_ENABLED", FIELD(metrics_enabled), "true", "FALSE", "false", "0"},
      {"ZEMBRIX_USER_METRICS_HEARTBEAT_INTERVAL_MS", FIELD(metrics_heartbeat_interval), "10000ms", "1000",
       "1000ms", "1s"},
      {"ZEMBRIX_USER_APP_ID", FIELD(app_id), "absent", "my app", "'my app'", ""},
      {"ZEMBRIX_METRICS_PUSHGATEWAY_ENABLED", FIELD(pushgateway_enabled), "false", "true", "true", "1"},
      {"ZEMBRIX_METRICS_PUSHGATEWAY_ENDPOINT", FIELD(pushgateway_endpoint), "'http://127.0.0.1:9091'",
       "http://x:1", "'http://x:1'", ""},
      {"ZEMBRIX_METRICS_PUSHGATEWAY_PUSH_INTERVAL_MS", FIELD(pushgateway_push_interval), "10000ms", "60000",
       "60000ms", "999"},
      {"ZEMBRIX_METRICS_PUSHGATEWAY_JOB", FIELD(pushgateway_job), "'zembrix_client'", "j", "'j'", ""},
      {"ZEMBRIX_METRICS_PUSHGATEWAY_INSTANCE", FIELD(pushgateway_instance), "absent", "host-1", "'host-1'",
       ""},
      {"ZEMBRIX_USER_CLIENT_CACHE_ENABLED", FIELD(cache_enabled), "false", "TRUE", "true", "1"},
      {"ZEMBRIX_USER_CLIENT_CACHE_PAGE_SIZE", FIELD(cache_page_size), "1048576", "8192", "8192", "0"},
      {"ZEMBRIX_USER_CLIENT_CACHE_SIZE", FIELD(cache_size), "21474836480", "0", "0", "10GB"},
      {"ZEMBRIX_USER_CLIENT_CACHE_DIRS", FIELD(cache_dirs), "[/tmp/zembrix_cache]", "/c1,/c2", "[/c1|/c2]",
       " , "},
      {"ZEMBRIX_USER_CLIENT_CACHE_EVICTION_POLICY", FIELD(cache_eviction_policy), "Lru", "LFU", "Lfu",
       "fifo"},
      {"ZEMBRIX_USER_CLIENT_CACHE_ASYNC_WRITE_ENABLED", FIELD(cache_async_write_enabled), "true", "False",
       "false", "0"},
      {"ZEMBRIX_USER_CLIENT_CACHE_ASYNC_WRITE_THREADS", FIELD(cache_async_write_threads), "16", "2", "2",
       "0"},
      {"ZEMBRIX_USER_CLIENT_CACHE_QUOTA_ENABLED", FIELD(cache_quota_enabled), "false", "true", "true", "1"},
      {"ZEMBRIX_USER_CLIENT_CACHE_TTL_SECONDS", FIELD(cache_ttl_seconds), "0", "60", "60", "1m"},
      {"ZEMBRIX_USER_CLIENT_CACHE_SEQUENTIAL_READ_ENABLED", FIELD(cache_sequential_read_enabled), "false",
       "true", "true", "yes"},
      {"ZEMBRIX_USER_CLIENT_CACHE_URING_ENABLED", FIELD(cache_uring_enabled), "false", "true", "true", "1"},
      {"ZEMBRIX_USER_CLIENT_CACHE_URING_QUEUE_DEPTH", FIELD(cache_uring_queue_depth), "32768", "64", "64",
       "0"},
      {"ZEMBRIX_USER_CLIENT_CACHE_URING_THREAD_COUNT", FIELD(cache_uring_thread_count), "2", "1", "1", "0"},
      {"ZEMBRIX_USER_CLIENT_CACHE_SYNC_READ_ENABLED", FIELD(cache_sync_read_enabled), "false", "TRUE", "true",
       " true"},
      {"ZEMBRIX_WORKER_CONNECTION_POOL_SIZE", FIELD(worker_connection_pool_size), "<processors>", "0", "1",
       "-1"},
      {"ZEMBRIX_MASTER_CONNECTION_POOL_SIZE", FIELD(master_connection_pool_size), "1", "8", "8", "eight"},
      {"ZEMBRIX_MASTER_POOL_SCHEDULE", FIELD(master_pool_schedule), "RoundRobin", "p2c", "P2c", "least"},
      {"ZEMBRIX_METADATA_CACHE_ENABLED", FIELD(metadata_cache_enabled), "true", "0", "false", "off"},
      {"ZEMBRIX_METADATA_CACHE_MAX_SIZE", FIELD(metadata_cache_max_size), "100000", "0", "1", "-5"},
      {"ZEMBRIX_METADATA_CACHE_EXPIRATION", FIELD(metadata_cache_expiration), "600000ms", "-5s", "0ms",
       "5 secs"},
      {"ZEMBRIX_FILE_METADATA_SYNC_INTERVAL", FIELD(file_metadata_sync_interval_ms), "-1", "2s", "2000",
       "2.0s"},
      {"ZEMBRIX_FILE_METADATA_LOAD_TYPE", FIELD(file_metadata_load_type), "Once", " never ", "Never", "1"},
  };
}

TEST_F(ConfigTest, EveryVariableHasDefaultAcceptedAndRefusedValue) {
  env_.set("USER", "tester");
  auto cases = env_cases();
  // This count guards against a row being dropped or added without the table being reviewed.
  ASSERT_EQ(cases.size(), 54u);  // every variable but ZEMBRIX_MASTER_ADDR (own test)
  const ZembrixConfig defaults = ZembrixConfig::defaults();
  // With no variable of the table set, apply_env returns a record equal to its input.
  EXPECT_EQ(ZembrixConfig::apply_env(defaults), defaults) << "no variable set";
  for (const auto& c : cases) {
    std::string default_shown = c.default_shown == "<processors>" ? expected_pool_size() : c.default_shown;
    EXPECT_EQ(c.get(defaults), default_shown) << c.key << " default";
    // Each row sets its variable, checks the result, sets the refused value, checks again, then
    // unsets the variable. This keeps one row's value out of the next row's check.
    env_.set(c.key.c_str(), c.accepted);
    // apply_env starts from the given defaults each time, so the one variable set is the only
    // possible difference.
    EXPECT_EQ(c.get(ZembrixConfig::apply_env(defaults)), c.accepted_shown) << c.key << "=" << c.accepted;
    env_.set(c.key.c_str(), c.refused);
    EXPECT_EQ(ZembrixConfig::apply_env(defaults), defaults)
        << c.key << "='" << c.refused << "' must change nothing";
    env_.unset(c.key.c_str());
  }
}

TEST_F(ConfigTest, EnvironmentIgnoresValuesThatAreNotUtf8) {
  // A value that is not valid UTF-8 is treated as if the variable were unset, not as an error, so
  // app_id stays absent.
  env_.set("ZEMBRIX_USER_APP_ID", "app\xff");
  EXPECT_EQ(ZembrixConfig::apply_env(ZembrixConfig::defaults()).app_id, std::nullopt);
}

TEST_F(ConfigTest, MasterAddrVariable) {
  struct Case {
    const char* name;
    std::string value;
    std::string master_addr;
    std::vector<std::string> master_addrs;
    std::string root;
    bool warns;
  };
  // Start from a configuration with two masters and a root, to see what each form replaces.
  ZembrixConfig base = ZembrixConfig::with_master_addrs({"old1:1", "old2:2"});
  // Starting from a non-empty root shows, case by case, whether a form replaces the root or leaves
  // it alone.
  base.root = "/old";
  const Case cases[] = {
      {"one address", "m1:9200", "m1:9200", {}, "/old", false},
      {"address list", "m1:9200, m2:9200", "m1:9200", {"m1:9200", "m2:9200"}, "/old", false},
      {"only blanks and commas", " , ", "old1:1", {"old1:1", "old2:2"}, "/old", false},
      {"empty", "", "old1:1", {"old1:1", "old2:2"}, "/old", false},
      {"uri with root", "zmx://m1:9200,m2:9200/data/", "m1:9200", {"m1:9200", "m2:9200"}, "/data", false},
      {"uri with blanks around", "  zmx://m1:9200/r  ", "m1:9200", {}, "/r", false},
      {"uri without root keeps root", "zmx://m1:9200", "m1:9200", {}, "/old", false},
      {"uri without addresses", "zmx:///data", "old1:1", {"old1:1", "old2:2"}, "/old", true},
      {"upper-case scheme is an address", "ZMX://m1:9200", "ZMX://m1:9200", {}, "/old", false},
  };
  for (const auto& c : cases) {
    // The capture is rebuilt for each case, so the event count below sees only the warnings from
    // this case's apply_env call.
    logging::ScopedCapture capture("warn");
    env_.set("ZEMBRIX_MASTER_ADDR", c.value);
    auto cfg = ZembrixConfig::apply_env(base);
    EXPECT_EQ(cfg.master_addr, c.master_addr) << c.name;
    EXPECT_EQ(cfg.master_addrs, c.master_addrs) << c.name;
    EXPECT_EQ(cfg.root, c.root) << c.name;
    auto events = capture.events();
    EXPECT_EQ(events.size(), c.warns ? 1u : 0u) << c.name;
    // Indexing only when events exist keeps a miscounted case from reading past an empty vector.
    if (c.warns && !events.empty()) {
      EXPECT_EQ(events[0].level, logging::Level::warn);
      EXPECT_EQ(events[0].target, "zembrix_sdk::config");
      EXPECT_EQ(
          events[0].message,
          "ignoring malformed ZEMBRIX_MASTER_ADDR URI \"zmx:///data\": Zembrix URI has no master addresses: "
          "\"zmx:///data\"; existing master address configuration is retained");
    }
  }
}

TEST_F(ConfigTest, WithMasterAddrs) {
  // The first address becomes master_addr and the full list is kept; every other field equals the
  // defaults.
  auto c = ZembrixConfig::with_master_addrs({"m1:9200", "m2:9200"});
  auto expected = ZembrixConfig::defaults();
  expected.master_addr = "m1:9200";
  expected.master_addrs = {"m1:9200", "m2:9200"};
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.master_addresses(), (std::vector<std::string>{"m1:9200", "m2:9200"}));
  // An empty list is outside the contract; it leaves no address, which validation refuses.
  EXPECT_EQ(ZembrixConfig::with_master_addrs({}).validate(),
            "at least one master address must be provided (master_addr or master_addrs)");
}

// ---- Properties search ----

TEST_F(ConfigTest, LoadWithoutAnyFileGivesDefaultsAndEnvironment) {
  // No properties file exists in the scoped environment, so load() still succeeds and applies the
  // variable on top of the defaults.
  env_.set("ZEMBRIX_BLOCK_SIZE", "4096");
  auto loaded = ZembrixConfig::load();
  ASSERT_TRUE(loaded.has_value());
  auto expected = ZembrixConfig::defaults();
  expected.block_size = 4096;
  EXPECT_EQ(*loaded, expected);
}

// The search order shown is: ZEMBRIX_CONFIG_FILE, ZEMBRIX_CONF_DIR, ZEMBRIX_HOME/conf, then the
// per-user .zembrix directory under HOME (or USERPROFILE when HOME is unset), then the system
// directory. A candidate that does not exist is skipped.
TEST_F(ConfigTest, LoadSearchOrder) {
  // Each location holds a file naming itself; the first present one is read.
  auto file_naming = [](const char* where) { return fmt::format("zembrix.user.app.id={}\n", where); };
  auto explicit_file = env_.write_file("explicit/my.properties", file_naming("config-file"));
  env_.write_file("confdir/zembrix-site.properties", file_naming("conf-dir"));
  env_.write_file("zhome/conf/zembrix-site.properties", file_naming("zembrix-home"));
  env_.write_file(env_.home() / ".zembrix" / "zembrix-site.properties", file_naming("home"));
  env_.write_file(env_.system_dir() / "zembrix-site.properties", file_naming("system"));
  env_.write_file("profile/.zembrix/zembrix-site.properties", file_naming("userprofile"));

  // Each call reruns the whole search against the current environment. "none" means no file was
  // found and app_id stayed unset.
  auto app_id = [] {
    auto c = ZembrixConfig::load();
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c ? c->app_id.value_or("none") : "error";
  };
  env_.set("ZEMBRIX_CONFIG_FILE", explicit_file.string());
  env_.set("ZEMBRIX_CONF_DIR", (env_.dir() / "confdir").string());
  env_.set("ZEMBRIX_HOME", (env_.dir() / "zhome").string());
  // All three explicit locations are set at once, and the explicit file is read first.
  EXPECT_EQ(app_id(), "config-file");
  env_.set("ZEMBRIX_CONFIG_FILE", (env_.dir() / "absent.properties").string());
  EXPECT_EQ(app_id(), "conf-dir") << "an absent ZEMBRIX_CONFIG_FILE is skipped silently";
  env_.unset("ZEMBRIX_CONFIG_FILE");
  // A ZEMBRIX_CONF_DIR that names a missing directory is skipped just like an absent file, so the
  // search moves on to ZEMBRIX_HOME.
  env_.set("ZEMBRIX_CONF_DIR", (env_.dir() / "no-such-dir").string());
  EXPECT_EQ(app_id(), "zembrix-home");
  env_.unset("ZEMBRIX_CONF_DIR");
  env_.unset("ZEMBRIX_HOME");
  EXPECT_EQ(app_id(), "home");
  std::filesystem::remove(env_.home() / ".zembrix" / "zembrix-site.properties");
  // With the per-user file removed, the system directory is the first present candidate.
  EXPECT_EQ(app_id(), "system");
  // Without HOME the per-user file is looked up under USERPROFILE.
  env_.unset("HOME");
  env_.set("USERPROFILE", (env_.dir() / "profile").string());
  // The USERPROFILE file is chosen while the system file still exists, so the per-user location
  // ranks above the system one.
  EXPECT_EQ(app_id(), "userprofile");
  env_.unset("USERPROFILE");
  std::filesystem::remove(env_.system_dir() / "zembrix-site.properties");
  // With no candidate left, load() still succeeds and yields the defaults.
  EXPECT_EQ(app_id(), "none");
}

// An empty ZEMBRIX_CONF_DIR resolves to the current directory, so changing into cwd makes the file
// there the first hit.
TEST_F(ConfigTest, EmptyConfDirNamesTheWorkingDirectory) {
  env_.write_file("cwd/zembrix-site.properties", "zembrix.user.app.id=cwd\n");
  env_.chdir(env_.dir() / "cwd");
  env_.set("ZEMBRIX_CONF_DIR", "");
  auto c = ZembrixConfig::load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->app_id, "cwd");
  // An empty ZEMBRIX_CONFIG_FILE names no existing path and is skipped.
  env_.set("ZEMBRIX_CONFIG_FILE", "");
  EXPECT_EQ(ZembrixConfig::load()->app_id, "cwd");
}

TEST_F(ConfigTest, FirstPresentCandidateThatCannotBeReadFailsTheLoad) {
  // This file would parse, but the search must stop at the earlier, unreadable candidate before
  // reaching it.
  env_.write_file(env_.system_dir() / "zembrix-site.properties", "zembrix.user.app.id=system\n");
  // A directory where the file is expected: present, but unreadable; later candidates are not tried.
  std::filesystem::create_directories(env_.dir() / "adir");
  env_.set("ZEMBRIX_CONFIG_FILE", (env_.dir() / "adir").string());
  auto c = ZembrixConfig::load();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(),
            fmt::format("failed to read config file '{}': Is a directory", (env_.dir() / "adir").string()));
  // A file that is not UTF-8.
  auto bad = env_.write_file("bad.properties", "zembrix.user.app.id=\xff\n");
  env_.set("ZEMBRIX_CONFIG_FILE", bad.string());
  c = ZembrixConfig::load();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(),
            fmt::format("failed to read config file '{}': stream did not contain valid UTF-8", bad.string()));
  // A read failure converts to an SdkError of the Config kind.
  EXPECT_EQ(c.error().to_sdk_error().kind(), SdkError::Kind::Config);
}

// Anything but a regular file of reasonable size is refused at once, naming the path, whether
// read directly or found through ZEMBRIX_CONFIG_FILE: a device that never ends is not read, a
// FIFO without a writer is not waited on.
TEST_F(ConfigTest, PropertiesFilesThatAreNotSmallRegularFilesAreRefused) {
  const auto fifo = env_.dir() / "fifo.properties";
  // A FIFO with no writer; the refusal must come from checking the file type, not from opening and
  // reading it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dir = env_.dir() / "dir.properties";
  std::filesystem::create_directories(dir);
  const std::string line = "zembrix.user.app.id=big\n";
  // A comment pads the file to exactly the limit, which is accepted; one byte more is not.
  const std::string at_limit =
      line + "#" + std::string(kMaxPropertiesFileBytes - line.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxPropertiesFileBytes);
  const auto exact = env_.write_file("exact.properties", at_limit);
  // One extra byte puts this file just past the limit.
  const auto big = env_.write_file("big.properties", at_limit + "#");
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
      {fifo, "not a regular file"},
      {dir, "Is a directory"},
      {big, fmt::format("larger than {} bytes", kMaxPropertiesFileBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string want = fmt::format("failed to read config file '{}': {}", c.path.string(), c.reason);
    auto read = ZembrixConfig::from_properties_file(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), want);
    EXPECT_EQ(read.error().to_sdk_error().kind(), SdkError::Kind::Config);
    // The same path given through ZEMBRIX_CONFIG_FILE makes load() fail with an identical message.
    env_.set("ZEMBRIX_CONFIG_FILE", c.path.string());
    auto loaded = ZembrixConfig::load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().to_string(), want);
  }
  auto accepted = ZembrixConfig::from_properties_file(exact);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_EQ(accepted->app_id, "big");
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  auto file = env_.write_file("p.properties",
                              "zembrix.user.block.size.bytes.default=32MB\n"
                              "zembrix.user.network.data.transfer.chunk.size=2MB\n"
                              "zembrix.master.rpc.addresses=f1:1,f2:2\n");
  env_.set("ZEMBRIX_CONFIG_FILE", file.string());
  env_.set("ZEMBRIX_CHUNK_SIZE", "4096");
  auto c = ZembrixConfig::load();
  ASSERT_TRUE(c.has_value());
  // 32u << 20 is 32 × 2^20, matching "32MB" read with binary units.
  EXPECT_EQ(c->block_size, 32u << 20) << "the file overrides the defaults";
  // The file's 2MB chunk size is replaced by the 4096 from ZEMBRIX_CHUNK_SIZE.
  EXPECT_EQ(c->chunk_size, 4096u) << "the environment overrides the file";
  EXPECT_EQ(c->master_addrs, (std::vector<std::string>{"f1:1", "f2:2"}));
  // The same through an explicit path, without search.
  auto direct = ZembrixConfig::from_properties_file(file);
  ASSERT_TRUE(direct.has_value());
  // The result equals load()'s, including the 4096 chunk size from the variable, so
  // from_properties_file also applies the environment.
  EXPECT_EQ(*direct, *c);
  auto missing = ZembrixConfig::from_properties_file(env_.dir() / "missing");
  ASSERT_FALSE(missing.has_value());
  // An explicit path that does not exist is an error here, unlike an absent candidate in load()'s
  // search.
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("failed to read config file '{}': No such file or directory",
                        (env_.dir() / "missing").string()));
}

// ---- Validation ----

TEST_F(ConfigTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(ZembrixConfig&)> change;
    std::optional<std::string> message;
  };
  // The rules are checked in this order, and only the first one broken is reported: a master is
  // present, no list entry is empty, block_size > 0, chunk_size > 0, chunk_size <= block_size, the
  // chunk fits the message limit, the heartbeat interval is at least 1000ms, the timeout is at
  // least 1000ms, and the timeout is below the interval.
  const Case cases[] = {
      {"defaults pass", [](ZembrixConfig&) {}, std::nullopt},
      {"no master, everything else wrong too",
       [](ZembrixConfig& c) {
         // Clearing master_addr while master_addrs is empty leaves no master. The other bad values
         // in this case show that the master rule is checked first.
         c.master_addr.clear();
         c.block_size = 0;
         c.metrics_heartbeat_interval = 1ms;
       },
       "at least one master address must be provided (master_addr or master_addrs)"},
      {"list without primary passes",
       [](ZembrixConfig& c) {
         c.master_addr.clear();
         c.master_addrs = {"m1:9200", "m2:9200"};
       },
       std::nullopt},
      {"empty entry in the list",
       [](ZembrixConfig& c) {
         // A single empty entry in the list is refused even when master_addr is set.
         c.master_addrs = {"m1:9200", ""};
       },
       "master_addrs contains an empty address"},
      {"block and chunk 0",
       [](ZembrixConfig& c) {
         // With both sizes zero, the block rule is reported first.
         c.block_size = 0;
         c.chunk_size = 0;
       },
       "block_size must be > 0"},
      {"chunk 0", [](ZembrixConfig& c) { c.chunk_size = 0; }, "chunk_size must be > 0"},
      {"chunk equals block",
       [](ZembrixConfig& c) {
         // A chunk exactly equal to the block size passes; only a strictly larger chunk is
         // refused.
         c.block_size = 1 << 20;
         c.chunk_size = 1 << 20;
       },
       std::nullopt},
      {"chunk above block",
       [](ZembrixConfig& c) {
         c.block_size = 1 << 20;
         c.chunk_size = (1 << 20) + 1;
       },
       "chunk_size must be <= block_size"},
      {"largest chunk whose read response fits", [](ZembrixConfig& c) { c.chunk_size = 4194294; },
       std::nullopt},
      {"chunk whose read response exceeds the message limit",
       [](ZembrixConfig& c) { c.chunk_size = 4194295; },
       "chunk_size must be <= 4194294 so that a block read response fits the 4194304-byte received-message "
       "limit "
       "(got 4194295)"},
      {"interval 999 ms", [](ZembrixConfig& c) { c.metrics_heartbeat_interval = 999ms; },
       "metrics_heartbeat_interval must be >= 1000ms (got 999ms)"},
      {"timeout 999 ms",
       [](ZembrixConfig& c) {
         // The interval is raised to the 1000ms floor, so that the timeout's own floor is the
         // first rule broken.
         c.metrics_heartbeat_interval = 1000ms;
         c.metrics_heartbeat_timeout = 999ms;
       },
       "metrics_heartbeat_timeout must be >= 1000ms (got 999ms)"},
      {"timeout equal to interval",
       [](ZembrixConfig& c) {
         // An equal timeout and interval fail the rule, because the timeout must be strictly less
         // than the interval.
         c.metrics_heartbeat_interval = 5s;
         c.metrics_heartbeat_timeout = 5s;
       },
       "metrics_heartbeat_timeout (5000ms) must be < metrics_heartbeat_interval (5000ms) to prevent "
       "in-flight RPCs "
       "from piling up across ticks"},
      {"timeout below interval",
       [](ZembrixConfig& c) {
         // One millisecond below the interval, with both values above the floor, passes every
         // rule.
         c.metrics_heartbeat_interval = 5s;
         c.metrics_heartbeat_timeout = 4999ms;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto cfg = ZembrixConfig::defaults();
    c.change(cfg);
    auto before = cfg;
    // validate returns nullopt when every rule holds; otherwise it returns the message of the
    // first rule broken.
    EXPECT_EQ(ZembrixConfig::validate(cfg), c.message) << c.name;
    // Comparing with the copy taken just before the call shows that validate leaves the record
    // unchanged.
    EXPECT_EQ(cfg, before) << "validation changes nothing";
  }
  // max_chunk_size() is 4194294, which is 10 bytes below the 4194304-byte received-message limit
  // named in the error text.
  EXPECT_EQ(max_chunk_size(), 4194294u);
}

TEST_F(ConfigTest, EnvironmentCanProduceAConfigurationThatValidationRefuses) {
  env_.set("ZEMBRIX_BLOCK_SIZE", "0");
  // apply_env does not validate its result. A block size of 0 is accepted from the variable and
  // only refused when validate() runs.
  EXPECT_EQ(ZembrixConfig::apply_env(ZembrixConfig::defaults()).validate(), "block_size must be > 0");
}

// ---- Refresh ----

// A clock the test moves by hand.
struct FakeClock {
  // The clock starts 1000 hours after the clock's epoch, so moving it back one hour still gives a
  // later time point.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  ConfigRefresher::Clock fn() {
    // The function captures this, so the FakeClock must outlive any refresher given it. Each
    // change to now is seen by every refresher built from this clock.
    return [this] { return now; };
  }
};

// Every refresher test points ZEMBRIX_CONFIG_FILE at one file, created empty in SetUp. write()
// replaces its contents, so a reload reads whatever the test wrote last.
class ConfigRefresherTest : public ConfigTest {
 protected:
  void SetUp() override {
    file_ = env_.write_file("refresh.properties", "");
    env_.set("ZEMBRIX_CONFIG_FILE", file_.string());
  }
  void write(std::string_view text) { env_.write_file(file_, text); }

  FakeClock clock_;
  std::filesystem::path file_;
};

TEST_F(ConfigRefresherTest, ReloadsOnlyOnceTheIntervalHasPassed) {
  logging::ScopedCapture capture("debug");
  auto config = ZembrixConfig::defaults();
  auto refresher = ConfigRefresher::for_context(config, clock_.fn());
  write(
      "zembrix.user.client.transparent_acceleration.enabled=false\n"
      "zembrix.user.client.transparent_acceleration.lumkeeper.enabled=true\n");
  // Flags hold transparent_acceleration_enabled first and lumkeeper_enabled second. configured
  // holds the context's values; from_file holds the values written to the file.
  const ConfigRefresher::Flags configured{true, false};
  const ConfigRefresher::Flags from_file{false, true};

  // Right after creation the interval has not passed, so the flags come from the given config and
  // the file is not read.
  EXPECT_EQ(refresher->refresh_if_due(), configured) << "the call at start reads nothing";
  clock_.now += 29s;
  EXPECT_EQ(refresher->refresh_if_due(), configured) << "29 s after creation: not due";
  EXPECT_TRUE(capture.events().empty());
  // 31s after creation the interval has passed, and the reload reads the file.
  clock_.now += 2s;
  EXPECT_EQ(refresher->refresh_if_due(), from_file) << "31 s after creation: reloads";
  // A successful reload logs one debug event that carries both flags as fields.
  auto refreshed = capture.find("config refreshed from properties file");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].level, logging::Level::debug);
  EXPECT_EQ(refreshed[0].target, "zembrix_sdk::config");
  EXPECT_EQ(refreshed[0].field("transparent_acceleration_enabled"), "false");
  EXPECT_EQ(refreshed[0].field("lumkeeper_enabled"), "true");

  // Within the interval the file is not read again, whatever it now says.
  write("zembrix.user.client.transparent_acceleration.enabled=true\n");
  // 41s after creation but only 10s after the reload, so nothing is due and the cached flags are
  // returned.
  clock_.now += 10s;
  EXPECT_EQ(refresher->refresh_if_due(), from_file);
  EXPECT_EQ(capture.find("config refreshed from properties file").size(), 1u);
  // The context's own configuration is never changed by a refresh.
  EXPECT_TRUE(config.transparent_acceleration_enabled);
}

TEST_F(ConfigRefresherTest, EnvironmentWinsOverTheFile) {
  auto refresher = ConfigRefresher::for_context(ZembrixConfig::defaults(), clock_.fn());
  write("zembrix.user.client.transparent_acceleration.enabled=true\n");
  env_.set("ZEMBRIX_TRANSPARENT_ACCELERATION_ENABLED", "false");
  clock_.now += 31s;
  // The reload applies the environment on top of the file, as load() does.
  EXPECT_FALSE(refresher->refresh_if_due().transparent_acceleration_enabled);
}

TEST_F(ConfigRefresherTest, MissingFileTakesTheDefaults) {
  auto config = ZembrixConfig::defaults();
  config.transparent_acceleration_enabled = false;
  auto refresher = ConfigRefresher::for_context(config, clock_.fn());
  env_.unset("ZEMBRIX_CONFIG_FILE");
  clock_.now += 31s;
  // With ZEMBRIX_CONFIG_FILE unset, the search finds no file in the scoped environment. The reload
  // yields the default true, replacing the context's false.
  EXPECT_TRUE(refresher->refresh_if_due().transparent_acceleration_enabled);
}

TEST_F(ConfigRefresherTest, FailedReloadKeepsValuesAndWaitsAFullInterval) {
  logging::ScopedCapture capture("debug");
  auto config = ZembrixConfig::defaults();
  config.lumkeeper_enabled = true;
  auto refresher = ConfigRefresher::for_context(config, clock_.fn());
  // The file exists but cannot be read (not UTF-8; root may read any file, so no permission trick).
  write("zembrix.user.client.transparent_acceleration.enabled=false\n\xff\n");
  clock_.now += 31s;
  // The failed reload returns the previous flags. Those are the context's values: the default true
  // for transparent acceleration, and the true set for lumkeeper.
  EXPECT_EQ(refresher->refresh_if_due(), (ConfigRefresher::Flags{true, true}));
  auto warnings = capture.find(fmt::format(
      "failed to reload config: failed to read config file '{}': stream did not contain valid UTF-8, keeping "
      "previous values",
      file_.string()));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::warn);
  EXPECT_EQ(warnings[0].target, "zembrix_sdk::config");

  // Repaired at once, but the next reload comes only a full interval after the failed one.
  write("zembrix.user.client.transparent_acceleration.enabled=false\n");
  // 29s after the failed attempt nothing is due, even though the file now parses; the failure
  // started a new interval.
  clock_.now += 29s;
  EXPECT_EQ(refresher->refresh_if_due(), (ConfigRefresher::Flags{true, true}));
  clock_.now += 1s;
  // Exactly 30s after the failure the reload runs, so a reload is due once the full interval has
  // elapsed, with the boundary included.
  EXPECT_EQ(refresher->refresh_if_due(), (ConfigRefresher::Flags{false, false}));
}

TEST_F(ConfigRefresherTest, WithoutLastRefreshTheFirstCallReloads) {
  write("zembrix.user.client.transparent_acceleration.lumkeeper.enabled=true\n");
  // The arguments are the config, the interval, the time of the last refresh and the clock.
  // Passing nullopt as the last refresh makes the first call reload whatever the clock says.
  ConfigRefresher refresher(ZembrixConfig::defaults(), 30s, std::nullopt, clock_.fn());
  EXPECT_TRUE(refresher.refresh_if_due().lumkeeper_enabled);
}

TEST_F(ConfigRefresherTest, ClockGoingBackwardsCountsAsNoTimePassed) {
  auto refresher = ConfigRefresher::for_context(ZembrixConfig::defaults(), clock_.fn());
  write("zembrix.user.client.transparent_acceleration.enabled=false\n");
  // Going back in time makes the elapsed time negative. It is treated as zero, not as a huge span,
  // so no reload happens.
  clock_.now -= 1h;
  EXPECT_TRUE(refresher->refresh_if_due().transparent_acceleration_enabled);
}

TEST_F(ConfigRefresherTest, ConcurrentDueCallersShareOneReload) {
  std::atomic<int> loads{0};
  std::latch in_load(1);
  std::latch release(1);
  // The injected loader counts its calls. The first call signals in_load and then blocks until
  // release, holding the reload open while the other threads call in.
  auto loader = [&]() -> std::expected<ZembrixConfig, ConfigFileError> {
    if (loads.fetch_add(1) == 0) {
      in_load.count_down();
      release.wait();  // hold the first reload until the other callers queue up
    }
    auto c = ZembrixConfig::defaults();
    c.transparent_acceleration_enabled = false;
    return c;
  };
  // The last refresh is set to now and the clock then moves 31s ahead, so every call below finds a
  // reload due.
  ConfigRefresher refresher(ZembrixConfig::defaults(), 30s, clock_.now, clock_.fn(), loader);
  clock_.now += 31s;
  std::thread first([&] { EXPECT_FALSE(refresher.refresh_if_due().transparent_acceleration_enabled); });
  // Waiting here ensures the first thread is inside the loader before the others start.
  in_load.wait();
  std::vector<std::thread> others;
  // The latch only shows that all eight threads have started. The single-load check below still
  // holds whether each thread reached the refresher during the held reload or after it finished.
  std::latch started(8);
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      started.count_down();
      EXPECT_FALSE(refresher.refresh_if_due().transparent_acceleration_enabled);
    });
  }
  started.wait();
  release.count_down();
  first.join();
  for (auto& t : others) t.join();
  // Exactly one load ran. Every other caller either waited for the held reload or found it done
  // and no longer due, and each still saw the reloaded false.
  EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace zembrix_sdk
