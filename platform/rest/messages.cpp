/*
 * Maps HTTP statuses to the texts the REST layer sends when it answers on its own behalf, and
 * method names to the verbs resources serve. status_message() picks the "message" text,
 * status_message_body() wraps it as JSON, and message_answer() builds the whole answer from it.
 * reason_phrase() passes only an allowlisted set of statuses on to wire_reason(), which holds the
 * full table. Every function is a pure lookup with no shared state.
 */
#include "platform/rest/messages.hpp"

namespace qvn::platform::rest {
namespace {

// These two texts are named because status_message() returns each from its own case and again as
// the fallback for statuses without a case.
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
    case 408:
      return "The server closed the network connection because the browser didn't finish the "
             "request within the specified time.";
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
      // Statuses without a case fall back by range: 502 gets "Internal Server Error", while 418,
      // and even 200 or 302, get the 400 text.
      return status >= 500 ? kInternalError : kBadRequest;
  }
}

Json status_message_body(int status) { return Json{{"message", status_message(status)}}; }

Response message_answer(int status) {
  Response answer = Response::json(status_message_body(status), status);
  // Only a 503 is meant to be retried, so only it gets Retry-After: 1.
  if (status == 503) answer.headers.emplace_back("Retry-After", "1");
  return answer;
}

std::string json_text(const Json& body) {
  // An indent of -1 gives compact output, so the ' ' fill is unused. ensure_ascii false keeps
  // non-ASCII UTF-8 as raw bytes. error_handler_t::replace turns invalid bytes into U+FFFD instead
  // of throwing.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

const char* reason_phrase(int status) {
  // Only these statuses get a phrase; any other, such as 418, yields "" even though wire_reason()
  // knows it.
  switch (status) {
    case 200:
    case 201:
    case 204:
    case 400:
    case 403:
    case 404:
    case 405:
    case 409:
    case 411:
    case 413:
    case 414:
    case 431:
    case 500:
    case 503:
      // 500 has no case in wire_reason(), so it reaches that function's default, which is already
      // its standard phrase.
      return wire_reason(status);
    default:
      return "";
  }
}

// A status missing from the table, such as 500, 299 or 599, gets "Internal Server Error", so a
// status line never has an empty reason.
const char* wire_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocol";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choice";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 306:
      return "unused";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "Internal Server Error";
  }
}

std::optional<Verb> verb_of(std::string_view method) {
  // Matching is exact and case-sensitive, so "get" yields nullopt. HEAD shares GET's verb, so it
  // runs the same handler.
  if (method == "GET" || method == "HEAD") return Verb::Get;
  if (method == "POST") return Verb::Post;
  if (method == "PUT") return Verb::Put;
  if (method == "PATCH") return Verb::Patch;
  if (method == "DELETE") return Verb::Delete;
  if (method == "OPTIONS") return Verb::Options;
  // Methods with no verb, such as TRACE or CONNECT, give nullopt.
  return std::nullopt;
}

}  // namespace qvn::platform::rest
