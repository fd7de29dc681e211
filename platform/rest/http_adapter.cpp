#include "platform/rest/http_adapter.hpp"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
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

// The request being served on this thread.
struct Current {
  Coding coding = Coding::Identity;  // the client's, for text answers
  // Bodies built here, held until the answer is written.
  std::vector<BudgetClaim> claims;
  // Set when an error answer was written here already, so the library's
  // error handler (which also sees those answers) leaves it alone.
  bool answered = false;
};
thread_local Current* t_current = nullptr;

std::string numeric_host(const sockaddr_storage& address, socklen_t length, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  port = std::atoi(service);
  return host;
}

// The library's view of a connection.
class StreamView : public httplib::Stream {
 public:
  explicit StreamView(ConnectionStream& stream) : stream_(stream) {}
  bool is_readable() const override { return stream_.is_readable(); }
  bool is_writable() const override { return stream_.is_writable(); }
  ssize_t read(char* out, size_t size) override { return stream_.read(out, size); }
  ssize_t write(const char* data, size_t size) override { return stream_.write(data, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(stream_.socket(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ip = numeric_host(address, length, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(stream_.socket(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ip = numeric_host(address, length, port);
  }
  socket_t socket() const override { return stream_.socket(); }

 private:
  ConnectionStream& stream_;
};

void set_type(httplib::Response& res, const std::string& content_type) {
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", content_type);
}

// The coding of an answer of `content_type` to the request on this thread.
Coding coding_for(const std::string& content_type) {
  return t_current != nullptr && compressible_type(content_type) ? t_current->coding
                                                                 : Coding::Identity;
}

// `text` as the answer's body, compressed when the client takes that type
// compressed; charged to the budget until the answer is written.
void set_body(httplib::Response& res, std::string text, const std::string& content_type) {
  BudgetClaim claim = answer_budget().charge(text.capacity());
  const Coding coding = text.empty() ? Coding::Identity : coding_for(content_type);
  if (coding != Coding::Identity) {
    std::string packed = compress(text, coding);
    claim.resize(text.capacity() + packed.capacity());
    text = std::move(packed);
    res.set_header("Content-Encoding", coding_name(coding));
  }
  claim.resize(text.capacity());
  if (t_current != nullptr) t_current->claims.push_back(std::move(claim));
  res.body = std::move(text);
  set_type(res, content_type);
}

// Streams a file body in chunks as the connection takes them. A file that
// came out shorter than its size when opened ends the answer early and
// closes the connection (the provider fails).
void send_file(std::shared_ptr<const FileBody> file, const std::string& content_type,
               httplib::Response& res) {
  const auto size = static_cast<std::size_t>(file->size());
  res.set_content_provider(
      size, content_type,
      [file = std::move(file)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string chunk(std::min(length, kChunk), '\0');
        const std::size_t n = file->read(offset, chunk.data(), chunk.size());
        return n > 0 && sink.write(chunk.data(), n);
      });
}

// Sends `bytes` from the shared copy, in pieces as the connection takes
// them; the copy (and what it holds of the budget) is kept until sent.
void send_shared(std::shared_ptr<const std::string> bytes, const std::string& content_type,
                 httplib::Response& res) {
  const std::size_t size = bytes->size();
  res.set_content_provider(
      size, content_type,
      [bytes = std::move(bytes)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes->data() + offset, std::min(length, kChunk));
      });
}

// A large text is sent from the answer's own copy, which may be shared with
// other requests, rather than copied into each connection's answer; its
// compressed form is made once and shared the same way. With no room in
// the budget for that form, the text goes out as it is.
void send_text(std::shared_ptr<const std::string> text, const std::string& content_type,
               httplib::Response& res) {
  if (text->size() <= kChunk) {
    set_body(res, *text, content_type);
    return;
  }
  const Coding coding = coding_for(content_type);
  if (coding != Coding::Identity) {
    if (auto packed = shared_compressed(text, coding)) {
      res.set_header("Content-Encoding", coding_name(coding));
      send_shared(std::move(packed), content_type, res);
      return;
    }
  }
  send_shared(std::move(text), content_type, res);
}

void write_answer(const Response& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.file && answer.file->size() > 0) {
    send_file(answer.file, answer.content_type, res);
  } else if (answer.is_raw) {
    send_text(answer.raw, answer.content_type, res);
  } else if (answer.body) {
    set_body(res, json_text(*answer.body), "application/json");
  }
  if (t_current != nullptr) t_current->answered = answer.status >= 400;
}

void write_message(httplib::Response& res, int status) {
  res.status = status;
  set_body(res, json_text(status_message_body(status)), "application/json");
}

// The library reads a body only for POST, PUT, PATCH and DELETE.
bool library_reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The library reads a junk Content-Length as 0 (no body): only digits are
// a length, and copies of the header must agree.
bool valid_content_length(const httplib::Request& req) {
  const auto [first, last] = req.headers.equal_range("Content-Length");
  for (auto it = first; it != last; ++it) {
    const std::string& value = it->second;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
    if (value != first->second) return false;
  }
  return true;
}

// Content-Length as the library reads it (strtoull: junk reads as 0).
unsigned long long content_length(const httplib::Request& req) {
  const std::string value = req.get_header_value("Content-Length");
  return std::strtoull(value.c_str(), nullptr, 10);
}

// The library hands requests on as const, but each is its own non-const
// local, mended here before it reads the body.
httplib::Request& mutable_request(const httplib::Request& req) {
  return const_cast<httplib::Request&>(req);
}

// A GET, HEAD or OPTIONS request carrying a body travels as POST through
// the library (which then reads the body under the payload limit); its own
// method comes back before routing and before the answer is written (a
// HEAD answer has no body).
void restore_method(const httplib::Request& req) {
  std::string original = req.get_header_value(kOriginalMethodHeader);
  if (!original.empty()) mutable_request(req).method = std::move(original);
}

// An answer after which the connection is dropped (the rest of the request
// is never read). The library keeps a connection only while its answers
// write successfully, so the body goes out through a provider that reports
// failure once the last byte is written.
void write_closing_message(const httplib::Request& req, httplib::Response& res, int status) {
  httplib::Request& request = mutable_request(req);
  request.headers.erase("Connection");
  request.set_header("Connection", "close");  // announced in the answer's headers
  res.status = status;
  auto body = std::make_shared<const std::string>(json_text(status_message_body(status)));
  res.set_content_provider(body->size(), "application/json",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
  if (t_current != nullptr) t_current->answered = true;
}

// Runs before the library reads a body. A chunked body would be read past
// the payload limit, so a request with Transfer-Encoding is refused (411)
// and its connection closed; so is a malformed Content-Length (400), whose
// body the library would take for none. A POST, PUT, PATCH or DELETE without
// Content-Length has no body (instead of one read until the peer closes).
// A GET, HEAD or OPTIONS body is read as a POST body (see restore_method).
httplib::Server::HandlerResponse prepare(const httplib::Request& req, httplib::Response& res) {
  if (t_current != nullptr) t_current->answered = false;
  httplib::Request& request = mutable_request(req);
  request.headers.erase(kOriginalMethodHeader);  // never taken from a client
  if (request.has_header("Transfer-Encoding")) {
    write_closing_message(request, res, 411);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!valid_content_length(request)) {
    write_closing_message(request, res, 400);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (library_reads_body(request.method)) {
    if (!request.has_header("Content-Length")) request.set_header("Content-Length", "0");
  } else if ((request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") &&
             content_length(request) > 0) {
    request.set_header(kOriginalMethodHeader, request.method);
    request.method = "POST";
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

Request to_request(const httplib::Request& req, Verb verb) {
  Request request;
  request.verb = verb;
  std::size_t q = req.target.find('?');
  if (q != std::string::npos)
    request.query = url::parse_fields(std::string_view(req.target).substr(q + 1));
  request.headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    if (!text::iequals(name, kOriginalMethodHeader)) request.headers.emplace_back(name, value);
  }
  for (const auto& [name, part] : req.files) {
    if (part.filename.empty()) request.form.emplace_back(name, text::sanitize_utf8(part.content));
  }
  request.body = req.body;
  request.parse_body();
  return request;
}

// The library, serving one request at a time over a connection it is given.
class Library : public httplib::Server {
  static constexpr socket_t kNoListener = 0;

 public:
  Library(const ServerOptions& options, const Router& router) : router_(router) {
    // The library stops writing a streamed body once it believes its own
    // listening socket closed; it has none here (never listen()ed, never
    // stop()ped), so it is told of one that stays open.
    svr_sock_ = kNoListener;
    set_tcp_nodelay(true);
    set_payload_max_length(options.payload_limit);
    // Only announced in answers: the waits themselves are the server's.
    set_keep_alive_timeout(options.keep_alive_seconds);
    set_keep_alive_max_count(std::max<std::size_t>(options.keep_alive_max_requests, 1));

    auto handler = [this](Verb verb) -> httplib::Server::Handler {
      return [this, verb](const httplib::Request& req, httplib::Response& res) {
        restore_method(req);
        Request request = to_request(req, verb_of(req.method).value_or(verb));
        write_answer(router_.handle(std::move(request), req.target), res);
      };
    };
    // One catch-all per verb: routing is ours (HEAD reaches the GET handler).
    const std::string all = ".*";
    Get(all, handler(Verb::Get));
    Post(all, handler(Verb::Post));
    Put(all, handler(Verb::Put));
    Patch(all, handler(Verb::Patch));
    Delete(all, handler(Verb::Delete));
    Options(all, handler(Verb::Options));

    set_pre_routing_handler(httplib::Server::HandlerWithResponse(prepare));
    // Answers the library gives itself (413, a malformed request...) get a
    // JSON body too.
    set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
          restore_method(req);
          if (t_current != nullptr && t_current->answered) {
            t_current->answered = false;
            return httplib::Server::HandlerResponse::Unhandled;
          }
          write_message(res, res.status);
          return httplib::Server::HandlerResponse::Handled;
        }));
    // Without this the library copies what() into a response header.
    set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            console::error("Exception on " + req.path + " [" + req.method + "]: " + e.what());
          } catch (...) {
            console::error("Exception on " + req.path + " [" + req.method + "]");
          }
          res.headers.clear();
          write_message(res, 500);
          if (t_current != nullptr) t_current->answered = true;
        });
  }

  bool serve(ConnectionStream& stream, bool last) {
    Current current;
    t_current = &current;
    StreamView view(stream);
    bool closed = false;
    bool ok = false;
    try {
      ok = process_request(view, last, closed, [&stream, &current](httplib::Request& req) {
        req.ranges.clear();
        // Put back as the empty value it was, which prepare() refuses.
        if (stream.blank_content_length()) req.headers.emplace("Content-Length", "");
        current.coding = choose_coding(stream.accept_encoding());
      });
    } catch (const std::exception& e) {
      // Handler failures are answered inside; this is the connection itself.
      console::error(std::string("connection failed: ") + e.what());
      ok = false;
    }
    t_current = nullptr;
    return ok && !closed && !last && !stream.refused();
  }

 private:
  const Router& router_;
};

}  // namespace

struct HttpAdapter::Impl {
  Impl(const ServerOptions& options, const Router& router) : library(options, router) {}
  Library library;
};

HttpAdapter::HttpAdapter(const ServerOptions& options, const Router& router)
    : impl_(std::make_unique<Impl>(options, router)) {}

HttpAdapter::~HttpAdapter() = default;

bool HttpAdapter::serve(ConnectionStream& stream, bool last) {
  return impl_->library.serve(stream, last);
}

}  // namespace qvn::platform::rest
