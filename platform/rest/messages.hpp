// Texts of answers the REST layer gives on its own behalf, and the names of
// HTTP methods and statuses, shared by the server and the in-process client.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/rest/resource.hpp"

namespace qvn::platform::rest {

// The "message" text of an answer the REST layer gives itself (404 for an
// unknown route, 413 for an oversized body, 503 when shedding load...):
// statuses without a text of their own get the 500 text from 500 up and
// the 400 text below.
const char* status_message(int status);

// {"message": status_message(status)}.
Json status_message_body(int status);

// The answer the REST layer gives itself with `status`: its message as the
// JSON body, and for 503 (shed for load) Retry-After: 1.
Response message_answer(int status);

// The bytes of a JSON answer body: compact, a newline at the end, invalid
// UTF-8 replaced (a stray byte must not turn an answer into a 500).
std::string json_text(const Json& body);

// The reason phrase of a status line ("Not Found"); "" for a status it
// does not know.
const char* reason_phrase(int status);

// The reason phrase a status line carries: the standard one, "Internal
// Server Error" for a status without one.
const char* wire_reason(int status);

// The verb that serves an HTTP method: HEAD runs GET; nullopt for a method
// no resource serves.
std::optional<Verb> verb_of(std::string_view method);

}  // namespace qvn::platform::rest
