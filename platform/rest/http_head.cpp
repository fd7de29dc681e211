#include "platform/rest/http_head.hpp"

#include <algorithm>
#include <limits>

#include "platform/text.hpp"

namespace qvn::platform::rest {
namespace {

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Control characters other than HT have no place in a field value.
bool clean_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view trim_blanks(std::string_view s) { return text::trim(s, " \t"); }

// True when one of the comma-separated tokens of `value` is `token`.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (text::iequals(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The methods a request line may carry; any other is refused 400.
bool known_method(std::string_view method) {
  for (std::string_view known :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
    if (method == known) return true;
  return false;
}

}  // namespace

const std::string* RequestHead::field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (text::iequals(key, name)) return &value;
  return nullptr;
}

std::string RequestHead::joined(std::string_view name) const {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!text::iequals(key, name) || value.empty()) continue;
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

bool continue_owed(const RequestHead& head) {
  return head.expect_continue && head.content_length > 0 && head.version == "HTTP/1.1";
}

HeadParser::HeadParser(const HeadLimits& limits) : limits_(limits) {}

void HeadParser::reset() {
  state_ = State::More;
  refusal_ = 0;
  started_ = false;
  whole_ = false;
  cr_ = false;
  line_.clear();
  head_size_ = 0;
  header_lines_ = 0;
  head_ = RequestHead{};
}

std::size_t HeadParser::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (state_ == State::More && used < bytes.size()) {
    if (cr_) {
      if (bytes[used] != '\n') {
        refuse(400);  // a CR alone
        break;
      }
      ++used;
      ++head_size_;
      cr_ = false;
      end_line();
      continue;
    }
    const std::size_t end = std::min(bytes.find_first_of("\r\n", used), bytes.size());
    const std::size_t run = end - used;
    if (run > 0) started_ = true;
    // The CR and LF that end the line count too.
    if (line_.size() + run > limits_.line_bytes || head_size_ + run + 2 > limits_.head_bytes) {
      refuse(too_long());
      break;
    }
    line_.append(bytes.data() + used, run);
    used += run;
    head_size_ += run;
    if (used == bytes.size()) break;
    if (bytes[used] == '\n') {
      refuse(400);  // a line ended by LF alone
      break;
    }
    ++used;  // the CR
    ++head_size_;
    cr_ = true;
  }
  return used;
}

// A request line too long is 414; a head too long 431; empty lines alone
// past the bound are no request at all.
int HeadParser::too_long() const {
  if (!started_) return 400;
  return head_.method.empty() ? 414 : 431;
}

void HeadParser::refuse(int status) {
  state_ = State::Refused;
  refusal_ = status;
}

void HeadParser::end_line() {
  if (head_.method.empty()) {
    // Empty lines before a request line are skipped.
    if (!line_.empty()) request_line(line_);
  } else if (line_.empty()) {
    finish();
  } else if (++header_lines_ > limits_.header_lines) {
    refuse(431);
  } else {
    header_line(line_);
  }
  line_.clear();
}

void HeadParser::request_line(std::string_view line) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return refuse(400);
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  const bool target_ok = !target.empty() && std::none_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
  if (!is_token(method) || !known_method(method) || !target_ok ||
      (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return refuse(400);
  head_.method = method;
  head_.target = target;
  head_.version = version;
}

void HeadParser::header_line(std::string_view line) {
  // A line starting with a blank continues the last one (obs-fold): refused.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return refuse(400);
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!is_token(name) || !clean_value(value)) return refuse(400);
  head_.fields.emplace_back(name, value);
}

void HeadParser::finish() {
  whole_ = true;
  const std::string* first_length = nullptr;
  for (const auto& [name, value] : head_.fields) {
    if (text::iequals(name, "Transfer-Encoding")) return refuse(411);
    if (!text::iequals(name, "Content-Length")) continue;
    // Plain digits as sent, and every copy the same.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
        (first_length != nullptr && value != *first_length))
      return refuse(400);
    first_length = &value;
  }
  if (first_length != nullptr) {
    // More digits than fit are a length past any limit.
    const std::string_view digits = *first_length;
    std::uint64_t length = 0;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        length = std::numeric_limits<std::uint64_t>::max();
        break;
      }
      length = length * 10 + digit;
    }
    head_.content_length = length;
  }
  if (const std::string* expect = head_.field("Expect"))
    head_.expect_continue = text::iequals(*expect, "100-continue");
  const std::string connection = head_.joined("Connection");
  head_.close = has_token(connection, "close") ||
                (head_.version == "HTTP/1.0" && !has_token(connection, "keep-alive"));
  state_ = State::Done;
}

}  // namespace qvn::platform::rest
