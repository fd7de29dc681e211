// Which texts may stand as an address or host name in a configuration line.
#include "platform/net_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::platform::net_names {
namespace {

// Each case pairs a text with whether is_address_or_host_name accepts it. A label of 63 characters
// passes and one of 64 fails, so 63 is the label limit. A trailing dot, an empty label ("a..b"), a
// hyphen at either end of a label and an underscore are all refused. Texts with an embedded NUL
// are built with an explicit length, because a plain literal would end at the NUL and the case
// would test a different text.
TEST(AddressCheck, AcceptsAddressesAndHostNamesOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", true},
      {"::1", true},
      {"2001:db8::7", true},
      {"::ffff:192.0.2.1", true},
      {"node1", true},
      {"vod-7.cdn.example", true},
      {"1.2.3.example", true},
      {"123abc", true},
      {"a.b.c.", false},
      {"", false},
      {"a b", false},
      {"a\nb", false},
      {"-edge", false},
      {"edge-", false},
      {"a..b", false},
      {"x_y", false},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {std::string("10.1.2.3\0", 9), false},
      // All-digit last label: meant as an address, and not a valid one.
      {"999.999.999.999", false},
      {"1.2.3", false},
      {"10.1.2.3.4", false},
      {"123", false},
      {"example.42", false},
      {"10.1.2.03", false},
      {"fe80::1%eth0", false},
  };
  // Streaming the text after the check names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(is_address_or_host_name(c.text), c.ok) << c.text;
}

// is_wildcard_address accepts the all-zero IPv4 and IPv6 addresses in every spelling listed,
// including zero written in hex or with fewer parts. It refuses any nonzero value, any trailing
// text and an embedded NUL.
TEST(AddressCheck, WildcardAddresses) {
  struct Case {
    std::string text;
    bool wildcard;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true},
      {"::", true},
      {"::0", true},
      {"0:0:0:0:0:0:0:0", true},
      {"0.0.0.1", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"node", false},
      {"", false},
      {"0.0.0.0 x", false},
      {std::string("0.0.0.0\0", 8), false},
      // The resolver reads every spelling inet_aton takes, and an IPv4-mapped
      // address binds the IPv4 wildcard.
      {"0", true},
      {"0x0", true},
      {"00", true},
      {"0.0", true},
      {"0.0.0", true},
      {"0x0.0.00.0", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:0:0", true},
      {"::0.0.0.0", true},
      {"0x7f.1", false},
      {"::ffff:0.0.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"0x", false},
      {"0x0 ", false},
      {"08", false},
  };
  // A mismatch in either direction is reported with the text that caused it.
  for (const auto& c : cases) EXPECT_EQ(is_wildcard_address(c.text), c.wildcard) << c.text;
}

// The second argument of is_interface_name changes the verdict. "123" passes with the flag true
// and fails with it false. The empty text passes.
TEST(AddressCheck, InterfaceNames) {
  struct Case {
    std::string text;
    bool is_number;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false, true},     {"10.1.2.3", false, true}, {"node-1", false, true},
      {"123", true, true},   {"1.5", true, true},       {"123", false, false},
      {"a b", false, false}, {"a\nb", false, false},    {"10.1.2.3 x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_interface_name(c.text, c.is_number), c.ok) << c.text << " " << c.is_number;
  }
}

// Only the total length can fail this check, because every label stays within the 63-character
// limit.
TEST(AddressCheck, HostNameLengthLimit) {
  std::string label(63, 'a');
  // Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253 characters.
  std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(is_host_name(name));
  // One more character makes 254, which must be refused.
  EXPECT_FALSE(is_host_name(name + "b"));
}

}  // namespace
}  // namespace qvn::platform::net_names
