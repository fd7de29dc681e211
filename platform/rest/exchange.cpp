/*
 * Serves one request whose head is already parsed. It reads the body from the stream, builds a
 * Request from the query, the filtered header fields, the body, any multipart form fields and the
 * parsed body, and hands it to the router. The encoded answer goes out through write_answer().
 * serve() returns false when the body stops coming, when the write fails, or when the connection
 * is to close.
 */
#include "platform/rest/exchange.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rest/compression.hpp"
#include "platform/rest/messages.hpp"
#include "platform/rest/refusals.hpp"
#include "platform/rest/url.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

// The value of `param` in a field like `form-data; name="a"`: quoted
// values only, as forms have always been read; nullopt without one.
std::optional<std::string> quoted_param(std::string_view field, std::string_view param) {
  // Each pass starts just after a ';'. The parameter name must open the trimmed rest, matched
  // case-insensitively. For `form-data; name="a"; filename="b"`, asking for "filename" skips the
  // `name="a"` segment and returns b. An unquoted matching value ends the search with nullopt.
  for (std::size_t at = 0; (at = field.find(';', at)) != std::string_view::npos;) {
    ++at;
    std::string_view rest = text::trim(field.substr(at), " \t");
    // The size test requires at least one character after '='.
    if (rest.size() <= param.size() + 1 || !text::iequals(rest.substr(0, param.size()), param) ||
        rest[param.size()] != '=')
      continue;
    rest.remove_prefix(param.size() + 1);
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    const auto end = rest.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, end - 1));
  }
  return std::nullopt;
}

// The fields of a multipart/form-data body that are not files, by name
// (repeated names in their order), their values with invalid UTF-8
// replaced; nothing for another type or a body that does not parse.
std::vector<std::pair<std::string, std::string>> multipart_fields(std::string_view content_type,
                                                                  std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string_view type = text::trim(content_type.substr(0, content_type.find(';')), " \t");
  if (!text::iequals(type, "multipart/form-data")) return fields;
  std::string boundary;
  {
    // The parameters start at the first ';'. Without one, min() gives the string's size, so params
    // is empty and there is no boundary.
    const std::string params(
        content_type.substr(std::min(content_type.find(';'), content_type.size())));
    std::string lowered = params;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The lowered copy only locates "boundary=" regardless of case. The value is cut at the same
    // offset (9, the length of "boundary=") from the original text.
    const auto at = lowered.find("boundary=");
    if (at == std::string::npos) return fields;
    boundary = params.substr(at + 9);
    boundary = std::string(text::trim(boundary.substr(0, boundary.find(';')), " \t"));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return fields;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  // Each part is: delimiter, CRLF, head lines, blank line, content, then CRLF and the next
  // delimiter. A delimiter followed by "--" closes the body. Any part that breaks this layout ends
  // parsing and keeps the fields found so far.
  while (at != std::string_view::npos) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") break;
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    // The head keeps its last CRLF so that every line in the loop below ends in one.
    const std::string_view part_head = body.substr(at, head_end - at + 2);
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    const std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    std::string name;
    bool file = false;
    for (std::size_t line = 0; line < part_head.size();) {
      const auto end = part_head.find("\r\n", line);
      const std::string_view field = part_head.substr(line, end - line);
      line = end + 2;
      const auto colon = field.find(':');
      if (colon == std::string_view::npos ||
          !text::iequals(text::trim(field.substr(0, colon), " \t"), "Content-Disposition"))
        continue;
      const std::string_view value = field.substr(colon + 1);
      if (!text::iequals(text::trim(value.substr(0, value.find(';')), " \t"), "form-data"))
        continue;
      // A later Content-Disposition line overrides an earlier one. A part with no quoted name gets
      // an empty name.
      name = quoted_param(value, "name").value_or("");
      file = quoted_param(value, "filename").has_value();
    }
    if (!file) fields.emplace_back(std::move(name), text::sanitize_utf8(std::string(content)));
    // Steps over the CRLF, so `at` points at the next delimiter, which the loop then skips.
    at = next + 2;
  }
  // The stable sort orders fields by name while keeping repeated names in body order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return fields;
}

Request to_request(const RequestHead& head, Verb verb, std::string body) {
  Request request;
  request.verb = verb;
  if (const std::size_t q = head.target.find('?'); q != std::string::npos)
    request.query = url::parse_fields(std::string_view(head.target).substr(q + 1));
  // Answers go out whole and in the coding chosen here: no handler sees a
  // Range or an Accept-Encoding.
  request.headers.reserve(head.fields.size());
  for (const auto& field : head.fields) {
    if (!text::iequals(field.first, "Range") && !text::iequals(field.first, "Accept-Encoding"))
      request.headers.push_back(field);
  }
  request.body = std::move(body);
  request.form = multipart_fields(request.header("Content-Type").value_or(""), request.body);
  request.parse_body();
  return request;
}

}  // namespace

Exchange::Exchange(const KeepAlive& keep_alive, const Router& router)
    : keep_alive_(keep_alive), router_(router) {
  // Keeps max_requests at least 1.
  keep_alive_.max_requests = std::max<std::size_t>(keep_alive_.max_requests, 1);
}

bool Exchange::serve(ConnectionStream& stream, const RequestHead& head, bool last) const {
  const bool close = last || head.close;
  std::string body;
  // Any failure to read the whole body returns false, which closes the connection, since the
  // unread bytes would be taken as the next request. Only a timeout is answered, with 408. Other
  // failures close without an answer.
  if (head.content_length > 0 &&
      !stream.read_body(body, static_cast<std::size_t>(head.content_length))) {
    // The rest of a paused body is never taken for a request.
    if (stream.failure() == ConnectionStream::Failure::TimedOut)
      stream.write_all(early_refusal(408));
    return false;
  }
  const auto verb = verb_of(head.method);
  if (!verb) {
    // An unknown method gets 400 in identity coding, without the router.
    Outgoing out = outgoing(message_answer(400), Coding::Identity);
    return write_answer(stream, out, head, close, keep_alive_) && !close;
  }
  const Coding coding = choose_coding(head.joined("Accept-Encoding"));
  Response answer = router_.handle(to_request(head, *verb, std::move(body)), head.target);
  Outgoing out = outgoing(answer, coding);
  // Even after a successful write, a closing request ends the connection.
  return write_answer(stream, out, head, close, keep_alive_) && !close;
}

}  // namespace qvn::platform::rest
