/*
 * Builds error pairs, inspects the exception being handled by rethrowing it, gives typed reads of
 * parsed arguments, attaches field maps to route verbs, and runs requests through the router
 * in-process.
 */
#include "platform/rest/helpers.hpp"

#include <exception>
#include <stdexcept>

#include "platform/rest/url.hpp"

namespace qvn::platform::rest {

Response error_pair(int code, std::string_view message) {
  return Response::json(Json{{"status", std::to_string(code)}, {"message", message}}, code);
}

std::string current_failure_text() {
  try {
    // A bare throw rethrows the exception currently being handled; with none, it calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool stopped_by_signal() {
  try {
    throw;
  } catch (const signals::Stopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

Args::Args(Json values) : values_(std::move(values)) {
  // Rejecting anything but an object lets raw() look names up with find().
  if (!values_.is_object()) throw std::logic_error("parsed arguments must be an object");
}

const Json& Args::raw(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end())
    throw std::logic_error("argument '" + std::string(name) + "' was not declared");
  return *it;
}

std::optional<std::string> Args::text(std::string_view name) const {
  const Json& value = raw(name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string())
    throw std::logic_error("argument '" + std::string(name) + "' is not text: " + value.dump());
  return value.get<std::string>();
}

std::optional<long long> Args::whole(std::string_view name) const {
  const Json& value = raw(name);
  if (value.is_null()) return std::nullopt;
  // Only JSON integers pass, so 2.0 is rejected as not a whole number.
  if (!value.is_number_integer())
    throw std::logic_error("argument '" + std::string(name) +
                           "' is not a whole number: " + value.dump());
  return value.get<long long>();
}

Args parse(const RequestParser& parser, const Request& request) {
  return Args(parser.parse_args(request));
}

Route shaped(Route route, const FieldMap& map, std::initializer_list<Verb> verbs) {
  // Assigns the map for each listed verb, replacing any map set earlier for that verb.
  for (Verb verb : verbs) route.shaped[verb] = map;
  return route;
}

Route shaped(Route route, const FieldMap& map) {
  return shaped(std::move(route), map,
                {Verb::Get, Verb::Post, Verb::Put, Verb::Patch, Verb::Delete, Verb::Options});
}

Response call(const Router& router, Verb verb, std::string_view target, std::string body,
              Headers headers) {
  // Unlike requests read from a socket, the headers are kept as given, Range and Accept-Encoding
  // included, and no multipart form fields are filled.
  Request request;
  request.verb = verb;
  if (std::size_t q = target.find('?'); q != std::string_view::npos)
    request.query = url::parse_fields(target.substr(q + 1));
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.parse_body();
  return router.handle(std::move(request), std::string(target));
}

}  // namespace qvn::platform::rest
