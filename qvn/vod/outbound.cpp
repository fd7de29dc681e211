/*
 * Routes the engine's HTTP calls through one place so that each one uses the time-out from the
 * node settings. Upstream catalogue GETs carry the upstream headers as they stand at the call.
 * Upstream answers are either checked for a 200 JSON array or turned into failure text. The rebase
 * notice goes out as an empty POST to the message service.
 */
#include "qvn/vod/outbound.hpp"

#include <stdexcept>

#include "platform/node_settings.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/engine_settings.hpp"

namespace qvn::vod::outbound {

namespace {

std::string ucatalog_text(const nlohmann::ordered_json& body) {
  return "Response Ucatalog: " + platform::pytext::json_dumps(body);
}

}  // namespace

std::optional<std::chrono::milliseconds> timeout() {
  const double seconds = platform::node_settings::addresses().outbound_timeout;
  // A zero or negative setting means no time-out at all, not an immediate one.
  if (seconds <= 0) return std::nullopt;
  // Fractional seconds are kept to the millisecond, e.g. 2.5 gives 2500 ms.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

platform::http::Response upstream_get(const std::string& url) {
  return platform::http::get(url, engine_settings::VOD::getHeadersUcat(), timeout());
}

std::string ucatalog_failure(const platform::http::Response& answer) {
  return ucatalog_text(answer.json());
}

nlohmann::ordered_json upstream_array(const platform::http::Response& answer) {
  nlohmann::ordered_json body = answer.json();
  // A wrong status and a non-array body give the same text, which quotes the body but not the
  // status.
  if (answer.status != 200 || !body.is_array()) throw std::runtime_error(ucatalog_text(body));
  return body;
}

void post_rebase_notice() {
  platform::http::Request request;
  request.method = "POST";
  request.url = platform::node_settings::addresses().message_url;
  request.body = std::string();
  // Cleared so the notice sends no content type of its own.
  request.content_type.clear();
  request.timeout = timeout();
  platform::http::send(request);
}

}  // namespace qvn::vod::outbound
