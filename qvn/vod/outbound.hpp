// The engine's outbound calls that share the outbound time-out setting:
// GETs to the upstream catalogue and the rebase notice to the message
// service. Kept in one place so they can move to another client together.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http_client.hpp"

namespace qvn::vod::outbound {

// The configured outbound time-out (node_settings), or nullopt for none.
std::optional<std::chrono::milliseconds> timeout();

// GET `url` with the upstream headers as they are at the call
// (engine_settings::VOD::getHeadersUcat), without a body. The status is not
// examined. Throws platform::http::Error.
platform::http::Response upstream_get(const std::string& url);

// "Response Ucatalog: " followed by the answer's body as JSON text
// (json.dumps layout): the failure text of an upstream answer the caller
// cannot use. Throws the JSON reader's error when the body is not JSON.
std::string ucatalog_failure(const platform::http::Response& answer);

// The body of an upstream answer that must be a 200 JSON array; any other
// status or body throws std::runtime_error with the ucatalog_failure text
// (a body that is not JSON throws the JSON reader's error).
nlohmann::ordered_json upstream_array(const platform::http::Response& answer);

// POST without body or headers of the engine's own to the message service
// (node_settings message_url). The answer is not examined. Throws
// platform::http::Error.
void post_rebase_notice();

}  // namespace qvn::vod::outbound
