// The request-head parser on its own: what it takes as a head, what it
// refuses with which status, and that the pieces a head arrives in change
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rest/http_head.hpp"

namespace qvn::platform::rest {
namespace {

// One parse outcome: the parser's final state, the status it refused with, the head it built, and
// `used`, the bytes it accepted before it stopped.
struct Parsed {
  HeadParser::State state;
  int refusal;
  RequestHead head;
  std::size_t used;
};

// Feeds `bytes` in pieces of `step` (0: whole).
Parsed parse(const std::string& bytes, std::size_t step = 0, HeadLimits limits = {}) {
  HeadParser parser(limits);
  std::size_t used = 0;
  // A step of 0 offers the whole input as one piece; for example, step 3 over 10 bytes offers
  // pieces of 3, 3, 3 and 1.
  const std::size_t piece = step == 0 ? bytes.size() : step;
  // Feeding stops as soon as the parser leaves More, whether it is Done or Refused.
  while (used < bytes.size() && parser.state() == HeadParser::State::More) {
    const std::size_t n = std::min(piece, bytes.size() - used);
    const std::size_t took = parser.feed(std::string_view(bytes).substr(used, n));
    used += took;
    // Taking fewer bytes than offered means the head ended inside this piece, so whatever follows
    // is body and must not be offered again.
    if (took < n) break;
  }
  return {parser.state(), parser.refusal(), parser.head(), used};
}

TEST(HttpHead, ParsesRequestLineFieldsAndFramingInAnyPieces) {
  // The two leading empty lines are skipped before the request line, and the Content-Length value
  // keeps its surrounding blanks so that trimming is exercised.
  const std::string head =
      "\r\n\r\nPOST /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length:  12 \r\n"
      "Accept-Encoding: gzip\r\naccept-encoding: br;q=0\r\nExpect: 100-Continue\r\n"
      "Connection: keep-alive, Close\r\nX-Empty:\r\n\r\n";
  // Steps 1, 2, 3 and 7 split the CRLF pairs and field names at different points; 64 delivers
  // several lines in each piece.
  for (std::size_t step : {0, 1, 2, 3, 7, 64}) {
    const Parsed got = parse(head + "body-follows", step);
    ASSERT_EQ(got.state, HeadParser::State::Done) << step;
    // `used` stops exactly at the blank line, so none of the trailing "body-follows" bytes is
    // taken, whatever the piece size.
    EXPECT_EQ(got.used, head.size()) << step;
    EXPECT_EQ(got.head.method, "POST");
    EXPECT_EQ(got.head.target, "/a%20b?x=1");
    EXPECT_EQ(got.head.version, "HTTP/1.1");
    EXPECT_EQ(got.head.content_length, 12u);
    EXPECT_TRUE(got.head.expect_continue);
    // A Close token anywhere in the comma list closes the connection, even after keep-alive and in
    // any case.
    EXPECT_TRUE(got.head.close);
    // Field names are matched without regard to case, and repeated fields are joined in arrival
    // order with a bare comma.
    EXPECT_EQ(got.head.joined("ACCEPT-ENCODING"), "gzip,br;q=0");
    ASSERT_EQ(got.head.fields.size(), 7u);
    EXPECT_EQ(got.head.fields[0], (std::pair<std::string, std::string>{"Host", "x"}));
    EXPECT_EQ(got.head.fields[6], (std::pair<std::string, std::string>{"X-Empty", ""}));
  }
}

TEST(HttpHead, KeepsOrClosesByVersionAndConnection) {
  struct Case {
    const char* head;
    bool close;
  };
  // HTTP/1.1 stays open unless it is told to close; HTTP/1.0 closes unless keep-alive is named, in
  // either case.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    const Parsed got = parse(c.head);
    ASSERT_EQ(got.state, HeadParser::State::Done) << c.head;
    EXPECT_EQ(got.head.close, c.close) << c.head;
  }
}

TEST(HttpHead, RefusesWhatIsNotAPlainHead) {
  // 9000 bytes are past the default per-line bound, which gives 431 for a field line and 414 for
  // the request line.
  const std::string big_line = "X-Big: " + std::string(9000, 'v');
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: x\r\n\nAccept-Encoding: gzip\r\n\r\n",
       400},
      {"bare LF ending a line", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nX-A: a\r\n  folded\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nX-A a\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nX-A : a\r\n\r\n", 400},
      {"control in a value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", 400},
      {"junk", "GARBAGE\r\n\r\n", 400},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"percent length", "POST / HTTP/1.1\r\nContent-Length: %32\r\n\r\n", 400},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n", 400},
      {"blank length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"list length", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\n", 400},
      {"lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       400},
      {"lengths spelled apart",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\n", 400},
      {"a header line over 8 KiB", "GET / HTTP/1.1\r\n" + big_line + "\r\n\r\n", 431},
      {"a request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"too many lines", "GET / HTTP/1.1\r\n" + many + "\r\n", 431},
  };
  for (const Case& c : cases) {
    // Each refusal is checked whole and in pieces of 1 and 5, so the status cannot depend on where
    // a piece boundary falls.
    for (std::size_t step : {0, 1, 5}) {
      const Parsed got = parse(c.head, step);
      EXPECT_EQ(got.state, HeadParser::State::Refused) << c.what << " " << step;
      EXPECT_EQ(got.refusal, c.status) << c.what << " " << step;
    }
  }
}

TEST(HttpHead, HeadBoundCountsEveryByte) {
  HeadLimits limits;
  limits.head_bytes = 64;
  // "GET / HTTP/1.1\r\n" is 16 bytes, "X-A: " plus "\r\n\r\n" is 9, and 39 'a' bytes make exactly
  // 64, the bound.
  const std::string fits = "GET / HTTP/1.1\r\nX-A: " + std::string(64 - 16 - 9, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 64u);
  EXPECT_EQ(parse(fits, 0, limits).state, HeadParser::State::Done);
  EXPECT_EQ(parse(fits, 1, limits).state, HeadParser::State::Done);
  // One more 'a' makes 65 bytes, one past the bound, and the whole head is refused with 431.
  const std::string over = "GET / HTTP/1.1\r\nX-A: " + std::string(64 - 16 - 8, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse(over, 0, limits).refusal, 431);
  // A request line alone past the head bound is refused with 414 rather than 431, even when it
  // arrives three bytes at a time.
  EXPECT_EQ(parse("GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", 3, limits).refusal, 414);
}

TEST(HttpHead, HugeLengthIsPastAnyLimit) {
  // The number overflows 64 bits; the head is still Done, with the length saturated to the largest
  // uint64, so it compares above any finite body limit.
  const Parsed got = parse("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n");
  ASSERT_EQ(got.state, HeadParser::State::Done);
  EXPECT_EQ(got.head.content_length, ~std::uint64_t{0});
}

}  // namespace
}  // namespace qvn::platform::rest
