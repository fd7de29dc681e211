// The content API's module frame: its load (the modules it stands on, its
// tables), the command handler `cli`, the rebase notice `media_rebase`, and
// the answer helper its resources share.
//
// Thread-safety: load() may run on any thread (once per process);
// cli() and media_rebase() keep no state and may run concurrently.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/rest/helpers.hpp"
#include "platform/rest/resource.hpp"

namespace qvn::vod::content_api {

// Loads, in order: engine_settings, store_link, broker_setup, artwork_gaps
// (which reads vod.json), the metadata entity and the vod entity, then
// declares the content API's tables. Idempotent once it succeeded; a
// failing step throws its error, nothing after it runs, and a later call
// tries again. An unreadable engine.yml or node identifier does not fail
// it.
void load();
// True once load() has succeeded.
bool loaded();

// The command handler. `kwargs` holds the named arguments; only "action"
// is read. "rebase" (exactly) sends the rebase notice; any other action
// does nothing. Throws std::out_of_range "'action'" when the argument is
// missing (nothing is logged or sent), and what media_rebase throws.
void cli(const nlohmann::ordered_json& kwargs);

// The rebase notice: warning "requesting rebasing...", a POST without body
// to the message service (answer not read), warning "rebase requested".
// Throws platform::http::Error when the POST fails (after the first
// warning only).
void media_rebase();

// The error answer {"status": "<code>", "message": <message>} the
// resources share.
using platform::rest::error_pair;

}  // namespace qvn::vod::content_api
