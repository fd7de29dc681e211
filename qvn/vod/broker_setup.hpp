// The node's local brokers: the process-wide client of the level-9 broker
// (`Broker.L9`) and the writer of the brokers' configuration files
// ("/etc/redis/b<level>.conf").
//
// The broker of level L requires the password "<secret><L>", where the
// secret is the node's broker password prefix (node_settings). The secret
// is never printed or logged; it appears only in the configuration files,
// which are written 0640.
//
// Thread-safety: `Broker().L9` may be used from any number of threads (each
// command borrows a pooled connection). `BrokerConfig` takes no lock; it
// touches only the file of the level it is given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/redis.hpp"

namespace qvn::vod::broker_setup {

using Json = nlohmann::ordered_json;

// A client of one broker level. The connection pool is made at the first
// command, from the broker address and secret of that moment, so a node
// without a running broker (or not yet provisioned) still loads; a missing
// or malformed secret fails that command with platform::redis::Error.
class BrokerClient {
 public:
  explicit BrokerClient(int level);
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // GET: the stored text, or nullopt for an absent key.
  std::optional<std::string> get(const std::string& key);
  // GET of every key, pipelined in one round trip; answers in key order.
  std::vector<std::optional<std::string>> get_many(const std::vector<std::string>& keys);
  // The stored text in pieces: platform::redis::Pool::read_in_pieces.
  bool read_in_pieces(const std::string& key, std::size_t piece,
                      const std::function<void(const platform::redis::Pool::NextPiece&)>& read);
  // SET key value.
  void set(const std::string& key, const std::string& value);
  // DEL: the number of keys removed.
  long long del(const std::string& key);
  // SISMEMBER key member.
  bool sismember(const std::string& key, const std::string& member);

  int level() const { return level_; }

 private:
  platform::redis::Pool& pool();
  int level_;
  std::mutex mu_;
  std::unique_ptr<platform::redis::Pool> pool_;
};

// The process-wide broker pool; its one member is the level-9 client.
// Other broker levels have no client anywhere in the engine.
class BrokerPool {
 public:
  BrokerPool();
  BrokerClient L9;
};

// The module's `Broker`, created by load(). Naming it loads the module.
BrokerPool& Broker();

// Loads the module (creates `Broker`). Idempotent; performs no I/O.
void load();

// Replaces `Broker` with a fresh pool that reads the broker address and
// secret again at its first command. Tests only: no command may be in
// flight.
void reset_for_tests();

// The password of the broker of `level`: the secret followed by the level's
// digit. Throws std::runtime_error when no valid secret is configured.
std::string broker_password(int level);

// The text an interface value takes in a configuration line: a text as it
// is, null as the empty text, a timestamp read from the settings as its
// text, any other value as its str() form.
std::string interface_text(const Json& iface);

// Why an interface value that stands for every interface is refused.
inline constexpr const char* kWildcardInterfaceMessage =
    "iface must be the address or name of one interface";

// True when `iface`'s text is a wildcard address as the resolver reads it
// (platform::net_names::is_wildcard_address): bound, it would open the
// broker on every interface.
bool is_wildcard_interface(const Json& iface);

class BrokerConfig {
 public:
  // The 50 configuration lines of the broker of `level` (no line ends).
  // `iface` null, "::1" or "127.0.0.1" leaves the extra bind address empty.
  // Throws std::runtime_error when no valid secret is configured.
  static std::vector<std::string> template_(int level, bool master, const Json& iface = "");

  // Writes "/etc/redis/b<level>.conf" (resolved under the root) with the 50
  // lines, each ending in "\n", mode 0640. Never throws: a failure (the
  // directory missing, no right to write, no secret, an iface that is
  // neither a number nor an address or host name) prints
  // "error <description>" on standard output and leaves any earlier file as
  // it was. A wildcard interface (is_wildcard_interface) is such a failure,
  // printed as "error " followed by kWildcardInterfaceMessage. Returns
  // whether the file was written.
  static bool setup(int level, bool master, const Json& iface = "");

  // The canonical path of a level's configuration file.
  static std::string path(int level);
};

}  // namespace qvn::vod::broker_setup
