#include "platform/net_names.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace qvn::platform::net_names {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-';
  });
}

}  // namespace

bool is_ip_address(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_wildcard_address(std::string_view text) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(struct in6_addr)] = {};
  std::size_t size = 0;
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    size = sizeof(struct in_addr);
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    size = sizeof(struct in6_addr);
  } else {
    return false;
  }
  for (std::size_t i = 0; i < size; ++i)
    if (buf[i] != 0) return false;
  return true;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    last = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_host_label(last)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), is_digit);
}

bool is_address_or_host_name(std::string_view text) {
  return is_ip_address(text) || is_host_name(text);
}

bool is_interface_name(std::string_view text, bool is_number) {
  return text.empty() || is_number || is_address_or_host_name(text);
}

}  // namespace qvn::platform::net_names
