#include "platform/rest/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/console.hpp"
#include "platform/rest/answer_budget.hpp"
#include "platform/rest/url.hpp"
#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

const char* kBadRequest =
    "The browser (or proxy) sent a request that this server could not understand.";
const char* kNotFound =
    "The requested URL was not found on the server. If you entered the URL manually please check "
    "your spelling and try again.";
const char* kInternalError = "Internal Server Error";

// The message of an answer the REST layer gives on its own behalf.
const char* default_message(int status) {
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

Response message_answer(int status) {
  return Response::json(Json{{"message", default_message(status)}}, status);
}

std::string_view path_part(std::string_view target) { return target.substr(0, target.find('?')); }

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. Segments stay percent-encoded.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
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

std::string dump(const Json& body) {
  // Invalid UTF-8 that slipped into a body must not turn an answer into a 500.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Set when the router wrote an error answer itself, so the server's error
// handler (which also sees those answers) leaves the body alone. Reset by
// the error handler and before every routing, on the same pool thread.
thread_local bool t_answered = false;

constexpr std::size_t kFileChunk = 64 * 1024;

// Streams a file body in chunks as the connection takes them. A file that
// came out shorter than its size when opened ends the answer early and
// closes the connection (the provider fails).
void send_file(std::shared_ptr<const FileBody> file, const std::string& content_type,
               httplib::Response& res) {
  const auto size = static_cast<std::size_t>(file->size());
  res.set_content_provider(
      size, content_type,
      [file = std::move(file)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string chunk(std::min(length, kFileChunk), '\0');
        const std::size_t n = file->read(offset, chunk.data(), chunk.size());
        return n > 0 && sink.write(chunk.data(), n);
      });
}

// Sends `bytes` from the shared copy, in pieces as the connection takes them.
void send_shared(std::shared_ptr<const std::string> bytes, const std::string& content_type,
                 httplib::Response& res) {
  const std::size_t size = bytes->size();
  res.set_content_provider(
      size, content_type,
      [bytes = std::move(bytes)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes->data() + offset, std::min(length, kFileChunk));
      });
}

// The compressed forms of shared answer texts: each text is compressed
// once, however many requests that share it ask for it compressed at once,
// and the form is let go with the text. The bytes and headers are those the
// library gives a body it compresses itself.
class CompressedTexts {
 public:
  using Type = httplib::detail::EncodingType;

  std::shared_ptr<const std::string> of(const std::shared_ptr<const std::string>& text, Type type) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](const auto& kept) { return kept.second->text.expired(); });
      auto& slot = entries_[{text.get(), type}];
      if (!slot) slot = std::make_shared<Entry>(text);
      entry = slot;
    }
    std::call_once(entry->once, [&] { entry->compressed = compress(*text, type); });
    return entry->compressed;
  }

 private:
  struct Entry {
    explicit Entry(const std::shared_ptr<const std::string>& from) : text(from) {}
    std::weak_ptr<const std::string> text;
    std::once_flag once;
    std::shared_ptr<const std::string> compressed;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<const std::string*, Type>& key) const {
      return std::hash<const std::string*>()(key.first) ^ static_cast<std::size_t>(key.second);
    }
  };

  static std::shared_ptr<const std::string> compress(const std::string& text, Type type) {
    std::unique_ptr<httplib::detail::compressor> compressor;
    if (type == Type::Gzip) {
      compressor = std::make_unique<httplib::detail::gzip_compressor>();
    } else {
      compressor = std::make_unique<httplib::detail::brotli_compressor>();
    }
    std::string out;
    const bool done = compressor->compress(text.data(), text.size(), true,
                                           [&out](const char* data, std::size_t size) {
                                             out.append(data, size);
                                             return true;
                                           });
    if (!done) throw std::runtime_error("the answer could not be compressed");
    return std::make_shared<const std::string>(std::move(out));
  }

  std::mutex mu_;
  // Keyed by the text's address, which the entry's weak reference keeps
  // from being reused; entries whose text is gone are dropped at the next
  // call.
  std::unordered_map<std::pair<const std::string*, Type>, std::shared_ptr<Entry>, KeyHash> entries_;
};

CompressedTexts& compressed_texts() {
  static CompressedTexts texts;
  return texts;
}

// A large text is sent from the answer's own copy, which may be shared with
// other requests, rather than copied into each connection's answer. The
// library compresses only a body it holds: a client that takes a compressed
// answer gets the text's compressed form, made once and shared the same
// way, with the bytes and headers the library would give it.
void send_text(std::shared_ptr<const std::string> text, const std::string& content_type,
               const httplib::Request& req, httplib::Response& res) {
  if (text->size() <= kFileChunk) {
    res.set_content(*text, content_type);
    return;
  }
  httplib::Response probe;
  probe.set_header("Content-Type", content_type);
  const auto type = httplib::detail::encoding_type(req, probe);
  if (type == CompressedTexts::Type::Gzip || type == CompressedTexts::Type::Brotli) {
    res.set_header("Content-Encoding", type == CompressedTexts::Type::Gzip ? "gzip" : "br");
    send_shared(compressed_texts().of(text, type), content_type, res);
    return;
  }
  send_shared(std::move(text), content_type, res);
}

void write_answer(const Response& answer, const httplib::Request& req, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.file && answer.file->size() > 0) {
    send_file(answer.file, answer.content_type, res);
  } else if (answer.is_raw) {
    send_text(answer.raw, answer.content_type, req, res);
  } else if (answer.body) {
    res.set_content(dump(*answer.body), "application/json");
  }
  t_answered = answer.status >= 400;
}

void write_message(httplib::Response& res, int status) {
  res.status = status;
  res.set_content(dump(Json{{"message", default_message(status)}}), "application/json");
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
  auto body = std::make_shared<const std::string>(dump(Json{{"message", default_message(status)}}));
  res.set_content_provider(body->size(), "application/json",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
  t_answered = true;
}

// Runs before the library reads a body. A chunked body would be read past
// the payload limit, so a request with Transfer-Encoding is refused (411)
// and its connection closed; so is a malformed Content-Length (400), whose
// body the library would take for none. A POST, PUT, PATCH or DELETE without
// Content-Length has no body (instead of one read until the peer closes).
// A GET, HEAD or OPTIONS body is read as a POST body (see restore_method).
httplib::Server::HandlerResponse prepare(const httplib::Request& req, httplib::Response& res) {
  t_answered = false;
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

Verb verb_of(const std::string& method, Verb fallback) {
  if (method == "GET" || method == "HEAD") return Verb::Get;
  if (method == "OPTIONS") return Verb::Options;
  return fallback;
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set while a thread runs a connection that no request thread took in
// time: the connection is refused (503) instead of served.
thread_local bool t_refusing = false;

void refuse(const std::function<void()>& job) {
  t_refusing = true;
  job();
  t_refusing = false;
}

// Request threads: one per connection being served, started on demand up to
// `threads` and ended after `idle_thread_timeout` without work, so idle,
// slow or keep-alive clients hold back no new connection until the cap is
// reached. Above it a connection waits at most `thread_wait`, with at most
// `max_waiting_connections` waiting; a warden thread refuses the ones that
// waited too long and the accepting thread those beyond the bound.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(const ServerOptions& options, std::atomic<std::size_t>& running)
      : cap_(std::max<std::size_t>(options.threads, 1)),
        idle_(options.idle_thread_timeout),
        wait_(options.thread_wait),
        max_waiting_(std::max<std::size_t>(options.max_waiting_connections, 1)),
        running_(running) {
    try {
      warden_ = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
      console::error(std::string("cannot start the connection warden: ") + e.what());
    }
  }
  ~GrowingPool() override { shutdown(); }
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  void enqueue(std::function<void()> job) override {
    std::vector<std::thread> finished;
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      if (threads_.size() >= cap_ && jobs_.size() >= waiting_ + max_waiting_) {
        refused = true;
      } else {
        jobs_.push_back({std::move(job), Clock::now() + wait_});
        if (waiting_ < jobs_.size() && threads_.size() < cap_) {
          start_thread();
        } else {
          work_.notify_one();
        }
        watch_.notify_one();
      }
      finished.swap(finished_);
    }
    for (auto& thread : finished) thread.join();
    if (refused) refuse(job);
  }

  // Runs the jobs still queued, then joins every thread.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    watch_.notify_all();
    ended_.wait(lock, [this] { return threads_.empty(); });
    std::vector<std::thread> finished;
    finished.swap(finished_);
    std::deque<Job> left;
    left.swap(jobs_);  // only when no thread could be started
    lock.unlock();
    for (auto& thread : finished) thread.join();
    if (warden_.joinable()) warden_.join();
    for (auto& job : left) refuse(job.run);
  }

 private:
  struct Job {
    std::function<void()> run;
    Clock::time_point due;  // refused when no thread took it by then
  };

  // With mutex_ held. Without a new thread the job waits for a running one.
  void start_thread() {
    try {
      std::thread thread([this] { work(); });
      const std::thread::id id = thread.get_id();
      threads_.emplace(id, std::move(thread));
      running_ = threads_.size();
    } catch (const std::system_error& e) {
      console::error(std::string("cannot start a request thread: ") + e.what());
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++waiting_;
        const bool woken =
            work_.wait_for(lock, idle_, [this] { return !jobs_.empty() || stopping_; });
        --waiting_;
        if (!woken) break;  // idle too long: the pool shrinks
        continue;
      }
      std::function<void()> job = std::move(jobs_.front().run);
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    // Joined by the next enqueue or by shutdown.
    auto self = threads_.find(std::this_thread::get_id());
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
    running_ = threads_.size();
    ended_.notify_all();
  }

  // The warden: refuses, oldest first, each connection still waiting when
  // its time is up. Jobs queue in order of arrival, so the front is due
  // first.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (jobs_.empty()) {
        watch_.wait(lock);
        continue;
      }
      if (const auto due = jobs_.front().due; Clock::now() < due) {
        watch_.wait_until(lock, due);
        continue;
      }
      std::function<void()> job = std::move(jobs_.front().run);
      jobs_.pop_front();
      lock.unlock();
      refuse(job);
      lock.lock();
    }
  }

  const std::size_t cap_;
  const milliseconds idle_;
  const milliseconds wait_;
  const std::size_t max_waiting_;
  std::atomic<std::size_t>& running_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable watch_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::thread warden_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

struct Timeouts {
  milliseconds read;     // each wait for the peer's bytes
  milliseconds write;    // each wait for room to send
  milliseconds request;  // a whole request, head and body
};

struct HeadLimits {
  std::size_t bytes;    // request line and headers, line ends included
  std::size_t headers;  // header lines
};

// A whole answer the server writes itself, ahead of the HTTP library, on a
// connection it closes next.
std::string closing_answer(int status) {
  const char* reason = status == 503   ? "Service Unavailable"
                       : status == 414 ? "URI Too Long"
                                       : "Request Header Fields Too Large";
  const std::string body = dump(Json{{"message", default_message(status)}});
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 503) answer += "Retry-After: 1\r\n";
  answer += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
  return answer + body;
}

// Drops what the peer has sent so far, without waiting: closing a socket
// with unread bytes resets the connection, and the peer could lose the
// answer still on its way.
void discard_input(int sock) {
  char chunk[16 * 1024];
  for (std::size_t total = 0; total < 1024 * 1024;) {
    const ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

void close_connection(int sock) {
  ::shutdown(sock, SHUT_WR);
  discard_input(sock);
  ::close(sock);
}

// A connection no request thread could take: answered 503 at once. The
// answer is small enough for the socket's buffer, so nothing waits.
void refuse_connection(int sock) {
  static const std::string answer = closing_answer(503);
  discard_input(sock);
  while (::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
         errno == EINTR) {
  }
  close_connection(sock);
}

milliseconds seconds_ms(int seconds) { return milliseconds(std::max(seconds, 0) * 1000LL); }

std::string numeric_host(const sockaddr_storage& address, socklen_t length, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  port = std::atoi(service);
  return host;
}

// One accepted connection as the HTTP library reads and writes it. Each
// read waits for the peer at most `read`, a whole request at most
// `request`, and no read waits once the server stops (a running request
// still writes its answer). The head of each request reaches the library
// without its Range lines, so that no answer is ever cut into ranges, and
// only within its limits: a larger head is answered here (431, or 414 for
// a request line alone) and the stream fails from then on, so the library
// neither keeps the headers nor answers again. The library drops a header
// line with an empty value, which would make a blank Content-Length an
// absent body: the stream notes it (blank_content_length()).
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, int stop_fd, const Timeouts& timeouts, const HeadLimits& limits)
      : sock_(sock), stop_fd_(stop_fd), timeouts_(timeouts), limits_(limits) {}

  // Waits up to `wait` for the first byte of the next request; false when
  // none came or the server stops.
  bool wait_request(milliseconds wait) {
    return available() > 0 || this->wait(POLLIN, wait) == Ready::Yes;
  }

  // Starts a request: its head is filtered and its deadline set.
  void begin_request() {
    head_bytes_ = 0;
    header_lines_ = 0;
    request_line_ = true;
    in_head_ = true;
    line_start_ = true;
    first_line_ = true;
    dropping_ = false;
    last_head_line_ = false;
    length_line_ = false;
    blank_length_ = false;
    deadline_ = Clock::now() + timeouts_.request;
  }

  // True when the head read so far holds a Content-Length line whose value
  // is empty or blanks only.
  bool blank_content_length() const { return blank_length_; }

  bool is_readable() const override {
    return !refused_ && (available() > 0 || wait(POLLIN, timeouts_.read) == Ready::Yes);
  }
  bool is_writable() const override { return wait(POLLOUT, timeouts_.write) == Ready::Yes; }

  ssize_t read(char* out, size_t size) override {
    if (refused_) return -1;
    if (size == 0) return 0;
    while (true) {
      if (available() == 0) {
        if (ssize_t n = fill(); n <= 0) return n;
      }
      if (!in_head_) return take(out, std::min(size, available()));
      if (line_start_) {
        // Enough of the line to tell a Range or Content-Length line or the
        // head's end.
        while (available() < kLengthName.size() &&
               buffer_.find('\n', start_) == std::string::npos) {
          ssize_t n = fill();
          if (n < 0) return n;
          if (n == 0) break;
        }
        std::string_view line(buffer_.data() + start_, available());
        last_head_line_ = line.front() == '\n' || line.substr(0, 2) == "\r\n";
        dropping_ = !first_line_ && text::iequals(line.substr(0, 6), "range:");
        length_line_ =
            !first_line_ && text::iequals(line.substr(0, kLengthName.size()), kLengthName);
        line_pos_ = 0;
        value_seen_ = false;
        if (!first_line_ && !last_head_line_ && ++header_lines_ > limits_.headers)
          return refuse_head(431);
        first_line_ = false;
        line_start_ = false;
      }
      const std::size_t newline = buffer_.find('\n', start_);
      const std::size_t line_left =
          (newline == std::string::npos ? buffer_.size() : newline + 1) - start_;
      const std::size_t consumed = dropping_ ? line_left : std::min(size, line_left);
      if (head_bytes_ + consumed > limits_.bytes) return refuse_head(request_line_ ? 414 : 431);
      head_bytes_ += consumed;
      if (dropping_) {
        start_ += line_left;
        if (newline != std::string::npos) line_start_ = true;
        continue;
      }
      const ssize_t n = take(out, std::min(size, line_left));
      if (length_line_) note_length_value(out, static_cast<std::size_t>(n));
      if (newline != std::string::npos && start_ == newline + 1) {
        if (length_line_ && !value_seen_) blank_length_ = true;
        line_start_ = true;
        request_line_ = false;
        if (last_head_line_) in_head_ = false;
      }
      return n;
    }
  }

  ssize_t write(const char* data, size_t size) override {
    if (refused_) return -1;
    if (wait(POLLOUT, timeouts_.write) != Ready::Yes) return -1;
    while (true) {
      ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ip = numeric_host(address, length, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ip = numeric_host(address, length, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  enum class Ready { Yes, No };

  // Waits until the socket is ready for `events`. A read wait also ends
  // when the server stops; a write wait only on its time-out.
  Ready wait(short events, milliseconds timeout) const {
    pollfd fds[2] = {{sock_, events, 0}, {stop_fd_, POLLIN, 0}};
    const nfds_t count = events == POLLIN ? 2 : 1;
    const auto until = Clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      const int n = ::poll(fds, count, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Ready::No;
      if (count == 2 && fds[1].revents != 0) return Ready::No;
      return fds[0].revents != 0 ? Ready::Yes : Ready::No;
    }
  }

  std::size_t available() const { return buffer_.size() - start_; }

  // Answers a head past its limits and fails the stream.
  ssize_t refuse_head(int status) {
    const std::string answer = closing_answer(status);
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t n = write(answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    refused_ = true;
    return -1;
  }

  // Looks at the bytes of a Content-Length line after its name.
  void note_length_value(const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++line_pos_) {
      const char c = bytes[i];
      if (line_pos_ >= kLengthName.size() && c != ' ' && c != '\t' && c != '\r' && c != '\n')
        value_seen_ = true;
    }
  }

  ssize_t take(char* out, std::size_t n) {
    std::memcpy(out, buffer_.data() + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  // Appends what the peer sent: the count, 0 when it closed, -1 on a
  // failure, a time-out or a stop.
  ssize_t fill() {
    const auto now = Clock::now();
    if (now >= deadline_) return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - now);
    if (wait(POLLIN, std::min(timeouts_.read, left)) != Ready::Yes) return -1;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ >= 64 * 1024) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[16 * 1024];
    while (true) {
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
      return n;
    }
  }

  const int sock_;
  const int stop_fd_;
  const Timeouts timeouts_;
  const HeadLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, size)
  Clock::time_point deadline_ = Clock::time_point::max();
  bool in_head_ = true;
  bool line_start_ = true;
  bool first_line_ = true;
  bool dropping_ = false;
  bool last_head_line_ = false;
  bool request_line_ = true;
  std::size_t head_bytes_ = 0;
  std::size_t header_lines_ = 0;
  bool refused_ = false;
  static constexpr std::string_view kLengthName = "content-length:";
  bool length_line_ = false;  // the current head line is a Content-Length line
  std::size_t line_pos_ = 0;  // bytes of the current line passed on
  bool value_seen_ = false;   // the Content-Length line has a value
  bool blank_length_ = false;
};

// The HTTP library with connections served by ConnectionStream: waits for
// the peer end when the server stops, and a Range header never reaches the
// library.
class HttpServer : public httplib::Server {
 public:
  HttpServer(const ServerOptions& options, int stop_fd, const std::atomic<bool>& stopping)
      : options_(options), stop_fd_(stop_fd), stopping_(stopping) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_refusing) {
      refuse_connection(sock);
      return false;
    }
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const Timeouts timeouts{seconds_ms(options_.read_timeout_seconds),
                            seconds_ms(options_.write_timeout_seconds),
                            seconds_ms(options_.request_seconds)};
    ConnectionStream stream(sock, stop_fd_, timeouts,
                            HeadLimits{options_.max_head_bytes, options_.max_header_count});
    bool ok = false;
    std::size_t left = std::max<std::size_t>(options_.keep_alive_max_requests, 1);
    try {
      for (bool first = true; left > 0 && !stopping_; --left, first = false) {
        // The first request has until the request deadline, counted from
        // the connect, to arrive; each later one the keep-alive wait.
        if (first) {
          stream.begin_request();
          if (!stream.wait_request(seconds_ms(options_.request_seconds))) break;
        } else {
          if (!stream.wait_request(seconds_ms(options_.keep_alive_seconds))) break;
          stream.begin_request();
        }
        bool closed = false;
        ok = process_request(stream, left == 1, closed, [&stream](httplib::Request& req) {
          req.ranges.clear();
          // Put back as the empty value it was, which prepare() refuses.
          if (stream.blank_content_length()) req.headers.emplace("Content-Length", "");
        });
        if (!ok || closed) break;
      }
    } catch (const std::exception& e) {
      // Handler failures are answered inside; this is the connection itself.
      console::error(std::string("connection failed: ") + e.what());
      ok = false;
    }
    close_connection(sock);
    return ok;
  }

  const ServerOptions& options_;
  const int stop_fd_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (text::iequals(host, "localhost")) return true;
  const std::string address(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- Router ----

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
  request.path = url::decode_segment(path).value_or(std::string(path));
  std::vector<std::string_view> segments = split_path(path);

  const Compiled* matched = nullptr;
  bool bad_escape = false;
  std::map<std::string, std::string> params;
  for (const Compiled& candidate : routes_) {
    if (candidate.segments.size() != segments.size()) continue;
    params.clear();
    bad_escape = false;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      const std::string& want = candidate.segments[i];
      std::optional<std::string> got = url::decode_segment(segments[i]);
      if (is_parameter(want)) {
        if (segments[i].empty()) {
          ok = false;
        } else if (!got) {
          bad_escape = true;
        } else {
          params.emplace(want.substr(1, want.size() - 2), std::move(*got));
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
  if (!request.json && !request.body.empty()) request.parse_body();

  try {
    std::unique_ptr<Resource> resource = matched->route.make();
    Response answer = resource->dispatch(request);
    auto shaped = matched->route.shaped.find(request.verb);
    if (shaped != matched->route.shaped.end()) answer = shape(std::move(answer), shaped->second);
    return answer;
  } catch (const HttpError& e) {
    return Response::json(e.body(), e.status());
  } catch (const Overloaded&) {
    Response shed = message_answer(503);
    shed.headers.emplace_back("Retry-After", "1");
    return shed;
  } catch (const std::exception& e) {
    console::error("Exception on " + request.path + " [" + verb_name(request.verb) +
                   "]: " + e.what());
  } catch (...) {
    console::error("Exception on " + request.path + " [" + verb_name(request.verb) + "]");
  }
  return message_answer(500);
}

// ---- Server ----

struct Server::Impl {
  Impl() : stop_fd(::eventfd(0, EFD_CLOEXEC)), http(options, stop_fd, stopping) {
    if (stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Impl() { ::close(stop_fd); }

  ServerOptions options;
  Router router;
  // Readable once the server stops: ends every connection's wait for its
  // peer.
  const int stop_fd;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> running_threads{0};
  HttpServer http;
  std::thread thread;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> listen_returned{false};
  std::atomic<int> port{0};

  std::mutex mutex;  // start/stop
  std::condition_variable stopped_cv;
  bool started = false;
  bool stopped = false;

  void serve(const httplib::Request& req, httplib::Response& res, Verb verb) {
    restore_method(req);
    Request request = to_request(req, verb_of(req.method, verb));
    write_answer(router.handle(std::move(request), req.target), req, res);
  }

  void configure() {
    http.new_task_queue = [this] { return new GrowingPool(options, running_threads); };
    http.set_tcp_nodelay(true);
    http.set_payload_max_length(options.payload_limit);
    // Keeps the library's address reuse and remembers the listening socket,
    // whose backlog the library fixes at 5 and we raise after binding.
    http.set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listen_fd = sock;
    });

    auto handler = [this](Verb verb) -> httplib::Server::Handler {
      return [this, verb](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, verb);
      };
    };
    // One catch-all per verb: routing is ours (HEAD reaches the GET handler).
    const std::string all = ".*";
    http.Get(all, handler(Verb::Get));
    http.Post(all, handler(Verb::Post));
    http.Put(all, handler(Verb::Put));
    http.Patch(all, handler(Verb::Patch));
    http.Delete(all, handler(Verb::Delete));
    http.Options(all, handler(Verb::Options));

    http.set_pre_routing_handler(httplib::Server::HandlerWithResponse(prepare));
    // Answers the library gives itself (413, a malformed request...) get a
    // JSON body too.
    http.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
          restore_method(req);
          if (t_answered) {
            t_answered = false;
            return httplib::Server::HandlerResponse::Unhandled;
          }
          write_message(res, res.status);
          return httplib::Server::HandlerResponse::Handled;
        }));
    // Without this the library copies what() into a response header.
    http.set_exception_handler(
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
          t_answered = true;
        });
  }

  void bind() {
    const std::string where = options.host + ":" + std::to_string(options.port);
    if (!is_loopback_host(options.host))
      throw std::invalid_argument("the server binds loopback addresses only, not " + options.host);
    if (options.port == 0) {
      port = http.bind_to_any_port(options.host);
      if (port <= 0) throw std::runtime_error("cannot bind " + where);
    } else {
      if (!http.bind_to_port(options.host, options.port))
        throw std::runtime_error("cannot bind " + where);
      port = options.port;
    }
    if (listen_fd >= 0 && ::listen(listen_fd, options.backlog) != 0) {
      throw std::runtime_error("cannot listen on " + where);
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->configure();
}

Server::~Server() { stop(); }

Router& Server::router() { return impl_->router; }

const Router& Server::router() const { return impl_->router; }

const std::string& Server::host() const { return impl_->options.host; }

bool Server::serving() const { return impl_->http.is_running() && !impl_->stopping; }

int Server::port() const { return impl_->port; }

std::size_t Server::threads() const { return impl_->running_threads; }

void Server::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  if (impl_->started) throw std::logic_error("server already started");
  impl_->bind();
  impl_->started = true;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->http.listen_after_bind();
    impl->listen_returned = true;
  });
  // stop() before the listen loop runs would be lost: wait until it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!impl_->http.is_running()) {
    if (impl_->listen_returned || std::chrono::steady_clock::now() > deadline) {
      impl_->http.stop();
      impl_->thread.join();
      impl_->stopped = true;
      throw std::runtime_error("server on " + impl_->options.host + " did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Server::listen() {
  start();
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_cv.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->started) {
    impl_->stopping = true;
    const std::uint64_t one = 1;
    if (::write(impl_->stop_fd, &one, sizeof one) < 0) console::error("cannot wake connections");
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  }
  impl_->stopped_cv.notify_all();
}

}  // namespace qvn::platform::rest
