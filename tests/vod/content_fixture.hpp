// A media database under a scratch root plus a fake HTTP server that plays
// the upstream catalogue (vod.json points at it) and the message service
// (the notice URL points at it); "now" is fixed. Restores the addresses
// and the clock afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/rest/resource.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/fake_http.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::testing {

inline constexpr const char* kNoticePath = "/message/update_info_vods";

inline platform::clock::TimePoint utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The body bytes a client receives for an answer: a JSON body as the server
// encodes it, a raw body as it is.
inline std::string wire(const platform::rest::Response& answer) {
  if (answer.is_raw) return *answer.raw;
  if (!answer.body) return {};
  using Json = platform::rest::Json;
  return answer.body->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

class ContentTest : public MediaDbTest {
 protected:
  void SetUp() override {
    MediaDbTest::SetUp();
    vod::engine_settings::load();
    platform::console::setup_logger();
    saved_ = platform::node_settings::addresses();
    auto addresses = saved_;
    addresses.message_url = fake_.url() + kNoticePath;
    platform::node_settings::set_addresses(addresses);
    point_upstream_at(fake_.port());
    fake_.on("POST", kNoticePath, FakeAnswer{200, "{}"});
    platform::clock::set_fixed(now_);
    console_.clear();  // what the first load of the settings printed
  }
  void TearDown() override {
    platform::clock::set_fixed(std::nullopt);
    platform::node_settings::set_addresses(saved_);
    MediaDbTest::TearDown();
  }

  void point_upstream_at(int port) {
    root_.write("/usr/local/etc/vod/vod.json",
                R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + "}");
  }
  void point_notice_at(const std::string& url) {
    auto addresses = platform::node_settings::addresses();
    addresses.message_url = url;
    platform::node_settings::set_addresses(addresses);
  }
  // Notices the message service received so far.
  std::size_t notices() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == "POST" && r.path == kNoticePath;
    return n;
  }
  std::size_t upstream_calls() const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == "GET";
    return n;
  }

  const platform::clock::TimePoint now_ = utc(2024, 6, 3, 10, 0, 0, 250000);
  FakeHttpServer fake_;
  CapturedConsole console_;
  platform::node_settings::Addresses saved_;
};

}  // namespace qvn::testing
