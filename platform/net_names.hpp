// Checks of network names that are written into configuration lines
// (broker bind addresses, gateway server names, settings values).
//
// A text that passes is one IP address or one host name: it holds no
// blank, line break or other character that could end a directive or add
// one. Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace qvn::platform::net_names {

// True for an IPv4 address in dotted-quad form or an IPv6 address, as
// inet_pton reads them.
bool is_ip_address(std::string_view text);

// True for an address that stands for every interface at once, as the
// system's resolver reads it: 0.0.0.0 in every form inet_aton takes ("0",
// "0x0", "0.0"), :: in any of its written forms ("::0", "0:0::0") and the
// IPv4-mapped ::ffff:0.0.0.0. A text holding a blank is not one address.
bool is_wildcard_address(std::string_view text);

// True for a host name: dot-separated labels of 1 to 63 letters, digits and
// inner hyphens, at most 253 characters, no final dot. A name whose last
// label is all digits ("1.2.3", "999.999.999.999") is refused: it can only
// be meant as an address, and it is not a valid one.
bool is_host_name(std::string_view text);

// True for an IP address or a host name.
bool is_address_or_host_name(std::string_view text);

// The check of every value written where one interface name goes in a
// configuration line: true for no name (the empty text), for the decimal
// text of a number when `is_number` (it cannot end a directive), and for
// an IP address or host name.
bool is_interface_name(std::string_view text, bool is_number);

}  // namespace qvn::platform::net_names
