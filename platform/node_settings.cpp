/*
 * Keeps the node's addresses and the broker-secret override in file-local state behind one mutex,
 * and getters copy that state under the lock. broker_secret() takes the override first, then a
 * non-empty VOD_BROKER_SECRET, then the first line of the resolved secret file, and trims and
 * validates the result.
 */
#include "platform/node_settings.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/paths.hpp"

namespace qvn::platform::node_settings {
namespace {
std::mutex mu;
Addresses current;
std::string secret_override;

// Requires exactly 37 characters, each a lowercase ASCII letter or a digit, so any uppercase
// letter or punctuation fails.
bool valid_secret(const std::string& s) {
  if (s.size() != 37) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// An all-blank text trims to "", which then fails valid_secret.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

Addresses addresses() {
  std::lock_guard lock(mu);
  return current;
}

void set_addresses(const Addresses& addresses) {
  std::lock_guard lock(mu);
  current = addresses;
}

std::string broker_secret() {
  std::string secret;
  {
    std::lock_guard lock(mu);
    secret = secret_override;
  }
  if (secret.empty()) {
    if (const char* env = std::getenv("VOD_BROKER_SECRET"); env && *env) {
      secret = env;
    } else {
      std::ifstream in(paths::resolve(kBrokerSecretFile));
      if (!in) throw std::runtime_error("broker secret not configured");
      std::getline(in, secret);
    }
  }
  // Trimming applies to every source, so a line ending in "\r" still passes.
  secret = trim(secret);
  // The message never echoes the value.
  if (!valid_secret(secret)) {
    throw std::runtime_error("broker secret must be 37 lowercase letters and digits");
  }
  return secret;
}

std::string set_broker_secret(const std::string& secret) {
  std::lock_guard lock(mu);
  return std::exchange(secret_override, secret);
}

}  // namespace qvn::platform::node_settings
