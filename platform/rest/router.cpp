/*
 * Compiles route patterns into lists of segments on add(). For each request, run() decodes the
 * path's segments once, tries the compiled routes in order, binds parameter segments into
 * route_params and runs the matched resource. It then passes the answer through the verb's field
 * map, if any, and turns HttpError, Overloaded and other failures into answers. handle() wraps
 * run(), turns anything it throws into a 500, then runs the end hook.
 */
#include "platform/rest/router.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/messages.hpp"
#include "platform/rest/url.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

std::string_view path_part(std::string_view target) { return target.substr(0, target.find('?')); }

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. Segments stay percent-encoded.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // An empty path, or one without a leading '/', yields no segments. add() rejects such a pattern,
  // and since no compiled route has zero segments, such a request gets 404.
  if (path.empty() || path.front() != '/') return segments;
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool is_parameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

// Segments are copied into owned strings before the route is moved, because the views from
// split_path point into route.pattern's buffer.
void Router::add(Route route) {
  Compiled compiled;
  for (std::string_view segment : split_path(route.pattern))
    compiled.segments.emplace_back(segment);
  if (compiled.segments.empty())
    throw std::invalid_argument("route pattern must start with '/': " + route.pattern);
  compiled.route = std::move(route);
  routes_.push_back(std::move(compiled));
}

void Router::set_request_end_hook(std::function<void()> hook) { on_request_end_ = std::move(hook); }

Response Router::handle(Request request, const std::string& raw_path) const {
  Response answer;
  // Anything run() throws becomes a 500, so handle() never throws and the hook below still runs.
  try {
    answer = run(request, raw_path);
  } catch (...) {
    answer = message_answer(500);
  }
  if (on_request_end_) {
    try {
      on_request_end_();
    } catch (const std::exception& e) {
      console::error(std::string("request end hook failed: ") + e.what());
    } catch (...) {
      console::error("request end hook failed");
    }
  }
  return answer;
}

Response Router::run(Request& request, const std::string& raw_path) const {
  std::string_view path = path_part(raw_path);
  // request.path is the whole path, decoded; if decoding fails it keeps the raw encoded text
  // instead.
  request.path = url::decode_segment(path).value_or(std::string(path));
  std::vector<std::string_view> segments = split_path(path);
  // Each segment decoded once, not once per route tried.
  std::vector<std::optional<std::string>> decoded;
  decoded.reserve(segments.size());
  for (std::string_view segment : segments) decoded.push_back(url::decode_segment(segment));

  const Compiled* matched = nullptr;
  bool bad_escape = false;
  std::map<std::string, std::string> params;
  for (const Compiled& candidate : routes_) {
    // Segment counts must be equal, so "/vod/x/" splits into three segments and does not match
    // "/vod/<vod_name>".
    if (candidate.segments.size() != segments.size()) continue;
    params.clear();
    bad_escape = false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      const std::string& want = candidate.segments[i];
      const std::optional<std::string>& got = decoded[i];
      if (is_parameter(want)) {
        // An empty segment fails the parameter, so the next route is tried.
        if (segments[i].empty()) {
          ok = false;
        } else if (!got) {
          // A bad escape still lets the route match, so the request gets 400 rather than 404. For
          // a literal segment, the same nullopt just fails the comparison.
          bad_escape = true;
        } else {
          params.emplace(want.substr(1, want.size() - 2), *got);
        }
      } else {
        ok = got && *got == want;
      }
    }
    if (ok) {
      matched = &candidate;
      break;
    }
  }
  if (matched == nullptr) return message_answer(404);
  if (bad_escape) return message_answer(400);
  request.route_params = std::move(params);

  try {
    std::unique_ptr<Resource> resource = matched->route.make();
    Response answer = resource->dispatch(request);
    // Only verbs listed in the route's shaped map have their answer passed through a field map.
    auto shaped = matched->route.shaped.find(request.verb);
    if (shaped != matched->route.shaped.end()) answer = shape(std::move(answer), shaped->second);
    return answer;
  } catch (const HttpError& e) {
    return Response::json(e.body(), e.status());
  } catch (const Overloaded&) {
    return message_answer(503);
  } catch (const std::exception& e) {
    console::error("Exception on " + request.path + " [" + verb_name(request.verb) +
                   "]: " + e.what());
  } catch (...) {
    console::error("Exception on " + request.path + " [" + verb_name(request.verb) + "]");
  }
  return message_answer(500);
}

}  // namespace qvn::platform::rest
