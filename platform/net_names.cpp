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
  // One address only: inet_aton stops at a blank and ignores what follows,
  // where a configuration line would read a second address.
  if (text.empty() ||
      text.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string_view::npos)
    return false;
  const std::string s(text);
  // The resolver reads IPv4 the way inet_aton does: "0", "0x0", "0.0" and
  // every other spelling of 0.0.0.0.
  in_addr v4{};
  if (inet_aton(s.c_str(), &v4) != 0) return v4.s_addr == 0;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  // ::ffff:0.0.0.0 binds the IPv4 wildcard through a dual-stack socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
         v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0;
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
