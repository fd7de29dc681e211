#include "platform/rest/messages.hpp"

namespace qvn::platform::rest {
namespace {

const char* kBadRequest =
    "The browser (or proxy) sent a request that this server could not understand.";
const char* kNotFound =
    "The requested URL was not found on the server. If you entered the URL manually please check "
    "your spelling and try again.";
const char* kInternalError = "Internal Server Error";

}  // namespace

const char* status_message(int status) {
  switch (status) {
    case 400:
      return kBadRequest;
    case 404:
      return kNotFound;
    case 405:
      return "The method is not allowed for the requested URL.";
    case 411:
      return "A request with this method requires a valid Content-Length header.";
    case 413:
      return "The data value transmitted exceeds the capacity limit.";
    case 414:
      return "The length of the requested URL exceeds the capacity limit for this server.";
    case 431:
      return "One or more header fields exceeds the maximum size.";
    case 503:
      return "The server is temporarily unable to service your request due to maintenance "
             "downtime or capacity problems. Please try again later.";
    case 500:
      return kInternalError;
    default:
      return status >= 500 ? kInternalError : kBadRequest;
  }
}

Json status_message_body(int status) { return Json{{"message", status_message(status)}}; }

std::string json_text(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::optional<Verb> verb_of(std::string_view method) {
  if (method == "GET" || method == "HEAD") return Verb::Get;
  if (method == "POST") return Verb::Post;
  if (method == "PUT") return Verb::Put;
  if (method == "PATCH") return Verb::Patch;
  if (method == "DELETE") return Verb::Delete;
  if (method == "OPTIONS") return Verb::Options;
  return std::nullopt;
}

}  // namespace qvn::platform::rest
