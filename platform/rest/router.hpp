// Matching requests to resources and running them, without sockets.
//
// Routes are patterns like "/vod/<vod_name>": each <name> matches one
// non-empty path segment, percent-decoded into Request::route_params (so
// "%2F" is part of the value, never a separator). Answers: unknown route
// 404, a verb the resource lacks 405, a bad percent-escape (or invalid
// UTF-8) in a route parameter 400, a thrown HttpError its own status and
// body, Overloaded 503 with Retry-After, any other failure escaping a
// handler 500 {"message": "Internal Server Error"} (logged, never sent).
//
// Thread-safety: see Router.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rest/field_map.hpp"
#include "platform/rest/resource.hpp"

namespace qvn::platform::rest {

struct Route {
  std::string pattern;
  std::function<std::unique_ptr<Resource>()> make;
  // Handlers whose every answer passes through a field map (built once, here).
  std::map<Verb, FieldMap> shaped;
};

// Builds a route for resource type R, constructed per request from copies
// of `args` (none: default-constructed). Shaping: rest::shaped (helpers.hpp).
template <class R, class... A>
Route route(std::string pattern, A... args) {
  return Route{std::move(pattern),
               [... args = std::move(args)] { return std::make_unique<R>(args...); },
               {}};
}

// Matches a request against routes and runs it; no sockets involved.
// Thread-safety: add() and set_request_end_hook() before serving; handle()
// may then run on many threads at once.
class Router {
 public:
  // Routes are tried in the order they were added; the first match wins.
  void add(Route route);
  // Runs the whole request pipeline (match, decode, dispatch, shape, error
  // answers) and returns the answer; never throws. `raw_path` is the request
  // path as received (still percent-encoded; anything from '?' on is
  // ignored). Fills request.path and route_params; the body is taken as
  // its builder parsed it (Request::parse_body), once.
  Response handle(Request request, const std::string& raw_path) const;
  // Called after every request, whatever its outcome (session teardown); a
  // failure of the hook is logged and does not change the answer.
  void set_request_end_hook(std::function<void()> hook);

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;  // "<name>" marks a parameter
  };
  Response run(Request& request, const std::string& raw_path) const;
  std::vector<Compiled> routes_;
  std::function<void()> on_request_end_;
};

}  // namespace qvn::platform::rest
