// What keeps a resource a short adapter: the error pair, the guarded call,
// typed views of parsed arguments and route shaping.
//
// A handler parses its arguments, calls a plain function of its area and
// answers; a failure it handles itself becomes an error pair
// {"status": "<code>", "message": text} with that code. The pair is a
// returned answer, so a route that shapes the verb (shaped()) shapes the pair
// by its field map like any other answer (a map with `status` keeps the code
// text, every other key null).
//
// Thread-safety: pure functions and values; guarded() prints through the
// console, which takes whole lines from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/console.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/field_map.hpp"
#include "platform/rest/request_parser.hpp"
#include "platform/rest/resource.hpp"
#include "platform/rest/server.hpp"
#include "platform/signals.hpp"

namespace qvn::platform::rest {

// {"status": "<code>", "message": message} answered with HTTP `code`.
Response error_pair(int code, std::string_view message);

// The text a failure prints and answers: what() of a standard exception,
// "unknown error" for anything else. Call only inside a catch block.
std::string current_failure_text();
// Whether the failure being handled is signals::Stopped. Call only inside a
// catch block.
bool stopped_by_signal();

// Runs `body` (returning a Response, or a Json answered 200). When it throws
// anything, prints the failure's text as one line on standard output and
// answers error_pair(code, that text). An HttpError counts as a failure too:
// inside a guarded call the handler decides the answer. Overloaded (no room
// for a heavy answer in time) passes through, to be answered like a shed
// connection. A bulk loop ended by the process's stop (signals::Stopped) is
// printed and answered error_pair(503, its text): never the success of
// the whole.
template <class F>
Response guarded(int code, F&& body) {
  try {
    if constexpr (std::is_convertible_v<std::invoke_result_t<F>, Response>) {
      return std::forward<F>(body)();
    } else {
      return Response::json(Json(std::forward<F>(body)()));
    }
  } catch (const Overloaded&) {
    throw;
  } catch (...) {
    const std::string text = current_failure_text();
    console::line(text);
    return error_pair(stopped_by_signal() ? 503 : code, text);
  }
}

// A typed view of what RequestParser::parse_args answered. The accessors
// read a declared argument; asking for a name that was not declared, or
// for a kind the value does not have (a programming error: an Int argument
// read as text), throws std::logic_error.
class Args {
 public:
  explicit Args(Json values);

  // The text of a Str argument (or of a text default); nullopt for null.
  std::optional<std::string> text(std::string_view name) const;
  // The whole number of an Int argument (or of a numeric default); nullopt
  // for null.
  std::optional<long long> whole(std::string_view name) const;
  // The value as parsed: a Raw argument's JSON value, or any other.
  const Json& raw(std::string_view name) const;
  bool is_null(std::string_view name) const { return raw(name).is_null(); }
  // Every argument, in declaration order.
  const Json& values() const { return values_; }

 private:
  Json values_;
};

// Parses the request's arguments (RequestParser::parse_args; throws
// BadRequest) into a typed view.
Args parse(const RequestParser& parser, const Request& request);

// The route with every answer of the given verbs shaped by `map`.
Route shaped(Route route, const FieldMap& map, std::initializer_list<Verb> verbs);
// The route with every answer of every verb shaped by `map`.
Route shaped(Route route, const FieldMap& map);

// Runs a request through the router in-process, as if a client had sent
// `verb` on `target` (path and query string, still percent-encoded) with
// these headers and body: the whole pipeline of Router::handle without
// sockets. Never throws for what the handler does.
Response call(const Router& router, Verb verb, std::string_view target, std::string body = {},
              Headers headers = {});

}  // namespace qvn::platform::rest
