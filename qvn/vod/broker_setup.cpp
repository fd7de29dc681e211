/*
 * Implements the level-9 broker client and the writer of broker configuration files. Broker()
 * creates the process-wide BrokerPool under a mutex. Its BrokerClient builds its Redis connection
 * pool only at the first command, reading the broker address and the level's password at that
 * moment, so loading does no I/O. Every command method goes through pool(). BrokerConfig::setup
 * checks the interface value, joins template_'s lines into one text and writes it, turning any
 * exception into a printed "error" line and a false return.
 */
#include "qvn/vod/broker_setup.hpp"

#include <stdexcept>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/net_names.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"

namespace qvn::vod::broker_setup {
namespace {

namespace console = platform::console;
namespace node_settings = platform::node_settings;
namespace redis = platform::redis;

// Guards `broker`, which load() creates and reset_for_tests() replaces.
std::mutex broker_mu;
// Null until the first Broker() call; reset_for_tests swaps in a new pool whose client reads
// address and secret afresh at its first command.
std::unique_ptr<BrokerPool> broker;

// The level as decimal text, e.g. 9 gives "9"; the password, path, pidfile, port and dir lines all
// append it.
std::string level_text(int level) { return std::to_string(level); }

}  // namespace

BrokerClient::BrokerClient(int level) : level_(level) {}

redis::Pool& BrokerClient::pool() {
  // The lock makes concurrent first commands build only one pool; later calls take the lock and
  // return the existing pool.
  std::lock_guard lock(mu_);
  if (!pool_) {
    redis::Config config;
    auto addresses = node_settings::addresses();
    config.host = addresses.broker_host;
    config.port = addresses.broker_port;
    try {
      // A missing or malformed secret is rethrown as redis::Error, so callers catch one error type
      // for any command failure; pool_ stays null, so the next command tries again.
      config.password = broker_password(level_);
    } catch (const std::exception& e) {
      throw redis::Error(e.what());
    }
    pool_ = std::make_unique<redis::Pool>(std::move(config));
  }
  return *pool_;
}

std::optional<std::string> BrokerClient::get(const std::string& key) { return pool().get(key); }

std::vector<std::optional<std::string>> BrokerClient::get_many(
    const std::vector<std::string>& keys) {
  // One GET per key, sent in a single pipeline; replies are taken in key order, so out[i] answers
  // keys[i], with a Nil reply becoming nullopt.
  std::vector<std::vector<std::string>> commands;
  commands.reserve(keys.size());
  for (const auto& key : keys) commands.push_back({"GET", key});
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (auto& reply : pool().pipeline(commands)) {
    if (reply.kind == platform::redis::Reply::Kind::Nil)
      out.emplace_back();
    else
      out.emplace_back(std::move(reply.text));
  }
  return out;
}

bool BrokerClient::read_in_pieces(
    const std::string& key, std::size_t piece,
    const std::function<void(const platform::redis::Pool::NextPiece&)>& read) {
  return pool().read_in_pieces(key, piece, read);
}

void BrokerClient::set(const std::string& key, const std::string& value) { pool().set(key, value); }

long long BrokerClient::del(const std::string& key) { return pool().del(key); }

bool BrokerClient::sismember(const std::string& key, const std::string& member) {
  return pool().sismember(key, member);
}

// Only the level-9 client exists; constructing it builds no connection pool.
BrokerPool::BrokerPool() : L9(9) {}

BrokerPool& Broker() {
  std::lock_guard lock(broker_mu);
  // Made once under broker_mu; later calls return the same object.
  if (!broker) broker = std::make_unique<BrokerPool>();
  return *broker;
}

void load() { Broker(); }

void reset_for_tests() {
  std::lock_guard lock(broker_mu);
  broker = std::make_unique<BrokerPool>();
}

std::string broker_password(int level) {
  // E.g. a secret "s" and level 9 give the password "s9".
  return node_settings::broker_secret() + level_text(level);
}

std::string interface_text(const Json& iface) {
  // Null yields the empty text, which template_ never reaches because it checks for null first.
  if (iface.is_null()) return "";
  if (iface.is_string()) return iface.get<std::string>();
  // The settings reader holds a timestamp as binary data carrying its text.
  if (iface.is_binary()) return std::string(iface.get_binary().begin(), iface.get_binary().end());
  return platform::pytext::str(iface);
}

bool is_wildcard_interface(const Json& iface) {
  // Null is never a wildcard, whatever is_wildcard_address says of the empty text.
  return !iface.is_null() && platform::net_names::is_wildcard_address(interface_text(iface));
}

std::string BrokerConfig::path(int level) { return "/etc/redis/b" + level_text(level) + ".conf"; }

std::vector<std::string> BrokerConfig::template_(int level, bool master, const Json& iface) {
  const std::string l = level_text(level);
  const std::string password = broker_password(level);
  std::string bind_extra;
  if (!iface.is_null()) {
    std::string text = interface_text(iface);
    // The loopback addresses already open the bind line, so they are not repeated.
    if (text != "::1" && text != "127.0.0.1") bind_extra = text;
  }
  // Level 9 gives "port 6379", "/var/run/redis/b9.pid" and "dir /var/lib/redis/b9". A master gets
  // "# masterauth …", a commented-out line. Without an extra address the bind line ends in a
  // blank.
  return {
      "daemonize yes",
      "pidfile /var/run/redis/b" + l + ".pid",
      "port 637" + l,
      "bind ::1 127.0.0.1 " + bind_extra,
      "requirepass " + password,
      std::string(master ? "# " : "") + "masterauth " + password,
      "tcp-backlog 511",
      "timeout 0",
      "tcp-keepalive 0",
      "loglevel notice",
      "logfile /var/log/redis/b" + l + ".log",
      "databases 2",
      "stop-writes-on-bgsave-error yes",
      "rdbcompression yes",
      "rdbchecksum yes",
      "dbfilename dump.rdb",
      "dir /var/lib/redis/b" + l,
      "slave-serve-stale-data yes",
      "slave-read-only yes",
      "repl-diskless-sync yes",
      "repl-diskless-sync-delay 5",
      "repl-disable-tcp-nodelay no",
      "slave-priority 100",
      "appendonly no",
      "appendfilename \"appendonly.aof\"",
      "appendfsync everysec",
      "no-appendfsync-on-rewrite no",
      "auto-aof-rewrite-percentage 100",
      "auto-aof-rewrite-min-size 64mb",
      "aof-load-truncated yes",
      "lua-time-limit 5000",
      "slowlog-log-slower-than 10000",
      "slowlog-max-len 128",
      "latency-monitor-threshold 0",
      "notify-keyspace-events \"\"",
      "hash-max-ziplist-entries 512",
      "hash-max-ziplist-value 64",
      "list-max-ziplist-entries 512",
      "list-max-ziplist-value 64",
      "set-max-intset-entries 512",
      "zset-max-ziplist-entries 128",
      "zset-max-ziplist-value 64",
      "hll-sparse-max-bytes 3000",
      "activerehashing yes",
      "client-output-buffer-limit normal 0 0 0",
      "client-output-buffer-limit slave 256mb 64mb 60",
      "client-output-buffer-limit pubsub 32mb 8mb 60",
      "hz 10",
      "aof-rewrite-incremental-fsync yes",
      "save 60 1",
  };
}

bool BrokerConfig::setup(int level, bool master, const Json& iface) {
  try {
    // Bound, a wildcard would open the broker on every interface.
    if (is_wildcard_interface(iface)) throw std::invalid_argument(kWildcardInterfaceMessage);
    // A line break or blank in the address would add directives of its own;
    // a number's decimal text cannot.
    std::string text = interface_text(iface);
    if (!platform::net_names::is_interface_name(text, iface.is_number())) {
      throw std::invalid_argument("invalid interface address for " + path(level) +
                                  ": not an IP address or a host name");
    }
    // The whole text is built before anything is written, so a template_ failure such as a missing
    // secret leaves the file untouched.
    std::string content;
    for (const auto& line : template_(level, master, iface)) {
      content += line;
      content += '\n';
    }
    platform::files::write_file_atomically(platform::paths::resolve(path(level)), content, 0640);
    return true;
  } catch (const std::exception& e) {
    // The two validation throws, a missing secret and a write failure all end here alike.
    console::line(std::string("error ") + e.what());
    return false;
  }
}

}  // namespace qvn::vod::broker_setup
