#include "qvn/vod/broker_setup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"

namespace qvn::vod::broker_setup {
namespace {

namespace console = platform::console;
namespace node_settings = platform::node_settings;
namespace redis = platform::redis;

std::once_flag load_once;
std::mutex broker_mu;
std::unique_ptr<BrokerPool> broker;

std::string level_text(int level) { return std::to_string(level); }

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_host_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

BrokerClient::BrokerClient(int level) : level_(level) {}

redis::Pool& BrokerClient::pool() {
  std::lock_guard lock(mu_);
  if (!pool_) {
    redis::Config config;
    auto addresses = node_settings::addresses();
    config.host = addresses.broker_host;
    config.port = addresses.broker_port;
    try {
      config.password = broker_password(level_);
    } catch (const std::exception& e) {
      throw redis::Error(e.what());
    }
    pool_ = std::make_unique<redis::Pool>(std::move(config));
  }
  return *pool_;
}

std::optional<std::string> BrokerClient::get(const std::string& key) { return pool().get(key); }

void BrokerClient::set(const std::string& key, const std::string& value) { pool().set(key, value); }

long long BrokerClient::del(const std::string& key) { return pool().del(key); }

bool BrokerClient::sismember(const std::string& key, const std::string& member) {
  return pool().sismember(key, member);
}

redis::Reply BrokerClient::command(const std::vector<std::string>& argv) {
  return pool().command(argv);
}

BrokerPool::BrokerPool() : L9(9) {}

void load() {
  std::call_once(load_once, [] {
    std::lock_guard lock(broker_mu);
    if (!broker) broker = std::make_unique<BrokerPool>();
  });
}

BrokerPool& Broker() {
  load();
  std::lock_guard lock(broker_mu);
  return *broker;
}

void reset_for_tests() {
  load();
  std::lock_guard lock(broker_mu);
  broker = std::make_unique<BrokerPool>();
}

std::string broker_password(int level) {
  return node_settings::broker_secret() + level_text(level);
}

bool is_address_or_host_name(std::string_view text) {
  std::string s(text);
  if (s.size() != text.size()) return false;  // embedded NUL
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return true;
  return is_host_name(text);
}

std::string interface_text(const Json& iface) {
  if (iface.is_null()) return "";
  if (iface.is_string()) return iface.get<std::string>();
  return platform::pytext::str(iface);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           mode_t mode) {
  std::string tmpl = path.string() + ".tmpXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw_errno("cannot create " + path.string());
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno(what);
  };
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of " + path.string());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot write " + path.string());
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno("cannot write " + path.string());
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    throw_errno("cannot replace " + path.string());
  }
}

std::string BrokerConfig::path(int level) { return "/etc/redis/b" + level_text(level) + ".conf"; }

std::vector<std::string> BrokerConfig::template_(int level, bool master, const Json& iface) {
  const std::string l = level_text(level);
  const std::string password = broker_password(level);
  std::string bind_extra;
  if (!iface.is_null()) {
    std::string text = interface_text(iface);
    if (text != "::1" && text != "127.0.0.1") bind_extra = text;
  }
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
    // A line break or blank in the address would add directives of its own.
    std::string text = interface_text(iface);
    if (!text.empty() && !is_address_or_host_name(text)) {
      throw std::invalid_argument("invalid interface address for " + path(level) +
                                  ": not an IP address or a host name");
    }
    std::string content;
    for (const auto& line : template_(level, master, iface)) {
      content += line;
      content += '\n';
    }
    write_file_atomically(platform::paths::resolve(path(level)), content, 0640);
    return true;
  } catch (const std::exception& e) {
    console::line(std::string("error ") + e.what());
    return false;
  }
}

}  // namespace qvn::vod::broker_setup
