#include "platform/rest/http_adapter.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/compression.hpp"
#include "platform/rest/messages.hpp"
#include "platform/rest/url.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

using Field = std::pair<std::string, std::string>;

bool ci_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A value that would end its line early never goes out.
bool sendable(const Field& field) {
  return field.first.find_first_of("\r\n", 0) == std::string::npos &&
         field.second.find_first_of("\r\n", 0) == std::string::npos &&
         field.first.find('\0') == std::string::npos &&
         field.second.find('\0') == std::string::npos;
}

// An answer as it goes out: its head fields and where its body comes from.
struct Outgoing {
  int status = 200;
  std::vector<Field> fields;
  std::string body;                           // built here, or
  std::shared_ptr<const std::string> shared;  // a text shared with other answers, or
  std::shared_ptr<const FileBody> file;       // a file, read as it is sent
  std::uint64_t length = 0;
  std::vector<BudgetClaim> claims;  // held until the answer is sent

  void set(std::string name, std::string value) {
    std::erase_if(fields, [&](const Field& f) { return text::iequals(f.first, name); });
    fields.emplace_back(std::move(name), std::move(value));
  }
  // The body goes out in `coding`, chosen by the request's Accept-Encoding:
  // a cache in front must not give it to a client that did not ask for it.
  void encoded(Coding coding) {
    set("Content-Encoding", coding_name(coding));
    set("Vary", "Accept-Encoding");
  }
};

// `text` as the answer's body, compressed in `coding`; charged to the
// budget until the answer is written.
void set_body(Outgoing& out, std::string text, const std::string& content_type, Coding coding) {
  BudgetClaim claim = answer_budget().charge(text.capacity());
  if (text.empty() || !compressible_type(content_type)) coding = Coding::Identity;
  if (coding != Coding::Identity) {
    std::string packed = compress(text, coding);
    claim.resize(text.capacity() + packed.capacity());
    text = std::move(packed);
    out.encoded(coding);
  }
  claim.resize(text.capacity());
  out.claims.push_back(std::move(claim));
  out.length = text.size();
  out.body = std::move(text);
  out.set("Content-Type", content_type);
}

// A large text is sent from the answer's own copy, which may be shared with
// other requests, rather than copied into each connection's answer; its
// compressed form is made once and shared the same way. With no room in
// the budget for that form, the text goes out as it is.
void set_text(Outgoing& out, std::shared_ptr<const std::string> text,
              const std::string& content_type, Coding coding) {
  if (text->size() <= kChunk) {
    set_body(out, *text, content_type, coding);
    return;
  }
  if (!compressible_type(content_type)) coding = Coding::Identity;
  if (coding != Coding::Identity) {
    if (auto packed = shared_compressed(text, coding)) {
      out.encoded(coding);
      text = std::move(packed);
    }
  }
  out.length = text->size();
  out.shared = std::move(text);
  out.set("Content-Type", content_type);
}

Outgoing outgoing(const Response& answer, Coding coding) {
  Outgoing out;
  out.status = answer.status;
  for (const auto& field : answer.headers)
    if (sendable(field)) out.fields.push_back(field);
  if (answer.file && answer.file->size() > 0) {
    out.file = answer.file;
    out.length = answer.file->size();
    out.set("Content-Type", answer.content_type);
  } else if (answer.is_raw) {
    set_text(out, answer.raw ? answer.raw : std::make_shared<const std::string>(),
             answer.content_type, coding);
  } else if (answer.body) {
    set_body(out, json_text(*answer.body), "application/json", coding);
  }
  return out;
}

// The status line and fields, in the order answers have always had: by
// name, case aside, repeated names as given.
std::string head_text(Outgoing& out) {
  std::stable_sort(out.fields.begin(), out.fields.end(),
                   [](const Field& a, const Field& b) { return ci_less(a.first, b.first); });
  std::string head =
      "HTTP/1.1 " + std::to_string(out.status) + " " + wire_reason(out.status) + "\r\n";
  for (const auto& [name, value] : out.fields) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

// Sends the body in chunks as the connection takes them; false when it
// stops part-way (`sent` says how far it came).
bool send_body(ConnectionStream& stream, const Outgoing& out, std::uint64_t& sent) {
  if (out.file) {
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(out.length, kChunk)), '\0');
    while (sent < out.length) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.length - sent, kChunk));
      const std::size_t n = out.file->read(sent, chunk.data(), want);
      // A file that came out shorter than its size ends the answer early.
      if (n == 0 || !stream.write_all(std::string_view(chunk.data(), n))) return false;
      sent += n;
    }
    return true;
  }
  const std::string_view bytes = out.shared ? std::string_view(*out.shared) : out.body;
  while (sent < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - sent, kChunk);
    if (!stream.write_all(bytes.substr(sent, n))) return false;
    sent += n;
  }
  return true;
}

const char* why_cut(ConnectionStream::Failure failure) {
  switch (failure) {
    case ConnectionStream::Failure::TimedOut:
      return "the client took nothing for the write wait";
    case ConnectionStream::Failure::Stopped:
      return "the server stopped";
    case ConnectionStream::Failure::Broken:
      return "the connection failed";
    default:
      return "the file ended early";
  }
}

// The value of `param` in a field like `form-data; name="a"`: quoted
// values only, as forms have always been read; nullopt without one.
std::optional<std::string> quoted_param(std::string_view field, std::string_view param) {
  for (std::size_t at = 0; (at = field.find(';', at)) != std::string_view::npos;) {
    ++at;
    std::string_view rest = text::trim(field.substr(at), " \t");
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
    const std::string params(
        content_type.substr(std::min(content_type.find(';'), content_type.size())));
    std::string lowered = params;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
  while (at != std::string_view::npos) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") break;
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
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
      name = quoted_param(value, "name").value_or("");
      file = quoted_param(value, "filename").has_value();
    }
    if (!file) fields.emplace_back(std::move(name), text::sanitize_utf8(std::string(content)));
    at = next + 2;
  }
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

// The fields that say whether the connection goes on after this answer: an
// HTTP/1.0 client assumes it ends unless told otherwise.
void connection_fields(Outgoing& out, bool close, const AdapterOptions& options,
                       std::string_view version = "HTTP/1.1") {
  if (close) {
    out.fields.emplace_back("Connection", "close");
    return;
  }
  if (version == "HTTP/1.0") out.fields.emplace_back("Connection", "keep-alive");
  out.fields.emplace_back("Keep-Alive",
                          "timeout=" + std::to_string(options.keep_alive_seconds) +
                              ", max=" + std::to_string(options.keep_alive_max_requests));
}

// Writes the answer; false when it could not be sent whole (then logged
// when it was cut off part-way).
bool write(ConnectionStream& stream, Outgoing& out, const RequestHead& head, bool close,
           const AdapterOptions& options) {
  connection_fields(out, close, options, head.version);
  out.set("Content-Length", std::to_string(out.length));
  std::string wire = head_text(out);
  // HEAD: the head GET would have, without its body.
  if (head.method == "HEAD") return stream.write_all(wire);
  std::uint64_t sent = 0;
  const std::size_t head_size = wire.size();
  if (!out.file && out.length <= kChunk) {
    // A small answer goes out in one send: head and body in one segment, one
    // wakeup for the client.
    wire.append(out.shared ? std::string_view(*out.shared) : std::string_view(out.body));
    std::size_t written = 0;
    if (stream.write_all(wire, written)) return true;
    if (written < head_size) return false;
    sent = written - head_size;
  } else {
    if (!stream.write_all(wire)) return false;
    if (send_body(stream, out, sent)) return true;
  }
  const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  console::warning("answer to " + head.method + " " + std::string(path) + " cut off after " +
                   std::to_string(sent) + " of " + std::to_string(out.length) +
                   " bytes: " + why_cut(stream.failure()));
  return false;
}

}  // namespace

std::string whole_answer(const Response& answer, bool close, const AdapterOptions& options) {
  Outgoing out = outgoing(answer, Coding::Identity);
  connection_fields(out, close, options);
  out.set("Content-Length", std::to_string(out.length));
  return head_text(out) + out.body;
}

std::string refusal_answer(const HeadParser& parser, const AdapterOptions& options) {
  // A head refused for its body framing once whole is answered like any
  // other answer; one refused part-way, by the transport's own form.
  if (parser.whole()) return whole_answer(message_answer(parser.refusal()), true, options);
  return closing_answer(parser.refusal());
}

HttpAdapter::HttpAdapter(const AdapterOptions& options, const Router& router)
    : options_(options), router_(router) {
  options_.keep_alive_max_requests = std::max<std::size_t>(options_.keep_alive_max_requests, 1);
}

bool HttpAdapter::serve(ConnectionStream& stream, const RequestHead& head, bool last) const {
  const bool close = last || head.close;
  if (head.content_length > options_.payload_limit) {
    // Refused before any of the body is read: the connection cannot go on.
    stream.write_all(whole_answer(message_answer(413), true, options_));
    return false;
  }
  std::string body;
  if (head.content_length > 0) {
    if (!stream.read_body(body, static_cast<std::size_t>(head.content_length))) {
      // The rest of a paused body is never taken for a request.
      if (stream.failure() == ConnectionStream::Failure::TimedOut)
        stream.write_all(closing_answer(408));
      return false;
    }
  }
  const auto verb = verb_of(head.method);
  if (!verb) {
    Outgoing out = outgoing(message_answer(400), Coding::Identity);
    return write(stream, out, head, close, options_) && !close;
  }
  const Coding coding = choose_coding(head.joined("Accept-Encoding"));
  Response answer = router_.handle(to_request(head, *verb, std::move(body)), head.target);
  Outgoing out = outgoing(answer, coding);
  return write(stream, out, head, close, options_) && !close;
}

}  // namespace qvn::platform::rest
