// The node's fixed addresses and the broker secret, as settings.
//
// Defaults are the node's canonical addresses; the host sets them from its
// options and environment at start-up, tests point them at ephemeral ports.
// The broker secret (the 37-character password prefix of the local brokers)
// is read from <root>/usr/local/etc/vod/broker.secret or VOD_BROKER_SECRET;
// it is never printed or logged.
//
// Thread-safety: setters are for start-up and tests; getters return copies
// and may be called from any thread.
#pragma once

#include <string>

namespace qvn::platform::node_settings {

struct Addresses {
  std::string api_url = "http://127.0.0.1:6000";
  std::string message_url = "http://127.0.0.1:6002/message/update_info_vods";
  std::string broker_host = "127.0.0.1";
  int broker_port = 6379;
  // Time-out in seconds of the upstream catalogue requests, the rebase
  // notice and the engine's calls of its own API; 0 means none.
  double outbound_timeout = 0;
};

Addresses addresses();
void set_addresses(const Addresses& addresses);

// The broker password prefix. Throws std::runtime_error when no secret is
// configured or it is not 37 lowercase letters and digits.
std::string broker_secret();
// Overrides the file and environment (tests; empty restores them).
// Returns the override it replaces ("" when there was none).
std::string set_broker_secret(const std::string& secret);

// Canonical location of the secret file (resolve it with paths::resolve).
inline constexpr const char* kBrokerSecretFile = "/usr/local/etc/vod/broker.secret";

}  // namespace qvn::platform::node_settings
