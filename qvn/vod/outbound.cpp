#include "qvn/vod/outbound.hpp"

#include "platform/node_settings.hpp"
#include "qvn/vod/engine_settings.hpp"

namespace qvn::vod::outbound {

std::optional<std::chrono::milliseconds> timeout() {
  const double seconds = platform::node_settings::addresses().outbound_timeout;
  if (seconds <= 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

platform::http::Response upstream_get(const std::string& url) {
  return platform::http::get(url, engine_settings::VOD::getHeadersUcat(), timeout());
}

void post_rebase_notice() {
  platform::http::Request request;
  request.method = "POST";
  request.url = platform::node_settings::addresses().message_url;
  request.body = std::string();
  request.content_type.clear();
  request.timeout = timeout();
  platform::http::send(request);
}

}  // namespace qvn::vod::outbound
