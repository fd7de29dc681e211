#include "platform/rest/answer_writer.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/compression.hpp"
#include "platform/rest/messages.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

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

// The body goes out in `coding`, chosen by the request's Accept-Encoding: a
// cache in front must not give it to a client that did not ask for it.
void encoded(Outgoing& out, Coding coding) {
  out.set("Content-Encoding", coding_name(coding));
  out.set("Vary", "Accept-Encoding");
}

// `text` as the answer's body, compressed in `coding`; charged to the
// budget until the answer is written.
void set_body(Outgoing& out, std::string text, const std::string& content_type, Coding coding) {
  BudgetClaim claim = answer_budget().charge(text.capacity());
  if (text.empty() || !compressible_type(content_type)) coding = Coding::Identity;
  if (coding != Coding::Identity) {
    std::string packed = compress(text, coding);
    claim.resize(text.capacity() + packed.capacity());
    text = std::move(packed);
    encoded(out, coding);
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
      encoded(out, coding);
      text = std::move(packed);
    }
  }
  out.length = text->size();
  out.shared = std::move(text);
  out.set("Content-Type", content_type);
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

// The fields that say whether the connection goes on after this answer: an
// HTTP/1.0 client assumes it ends unless told otherwise.
void connection_fields(Outgoing& out, bool close, const KeepAlive& keep_alive,
                       std::string_view version) {
  if (close) {
    out.fields.emplace_back("Connection", "close");
    return;
  }
  if (version == "HTTP/1.0") out.fields.emplace_back("Connection", "keep-alive");
  out.fields.emplace_back("Keep-Alive", "timeout=" + std::to_string(keep_alive.seconds) +
                                            ", max=" + std::to_string(keep_alive.max_requests));
}

}  // namespace

void Outgoing::set(std::string name, std::string value) {
  std::erase_if(fields, [&](const Field& f) { return text::iequals(f.first, name); });
  fields.emplace_back(std::move(name), std::move(value));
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

std::string body_bytes(const Outgoing& out) {
  if (out.file) {
    std::string body(static_cast<std::size_t>(out.length), '\0');
    body.resize(out.file->read(0, body.data(), body.size()));
    return body;
  }
  return out.shared ? *out.shared : out.body;
}

void order_fields(std::vector<Field>& fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return ci_less(a.first, b.first); });
}

std::string head_bytes(int status, const std::vector<Field>& fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + wire_reason(status) + "\r\n";
  for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

std::string_view continue_answer() {
  static const std::string text = head_bytes(100, {});
  return text;
}

bool write_answer(ConnectionStream& stream, Outgoing& out, const RequestHead& head, bool close,
                  const KeepAlive& keep_alive) {
  connection_fields(out, close, keep_alive, head.version);
  out.set("Content-Length", std::to_string(out.length));
  order_fields(out.fields);
  std::string wire = head_bytes(out.status, out.fields);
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

}  // namespace qvn::platform::rest
