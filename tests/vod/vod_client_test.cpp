// The upstream catalogue client: URLs from vod.json and the request headers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/temp_root.hpp"

namespace qvn::vod::engine_settings {
namespace {

using testing::CapturedConsole;
using testing::TempRoot;

// Path of the address file inside the fixture's temporary root; every VOD constructed below reads
// host and port from it.
constexpr const char* kVodJson = "/usr/local/etc/vod/vod.json";

class UpstreamClient : public ::testing::Test {
 protected:
  void SetUp() override { root.write(kVodJson, R"({"host": "192.0.2.10", "port": 8080})"); }
  TempRoot root;
};

// The port may be a JSON number or a numeric string, and unknown keys such as "other" are ignored;
// each document must give identical URLs. The VOD is built after each write so that it reads that
// document.
TEST_F(UpstreamClient, PortAsNumberOrTextGivesTheSameUrls) {
  for (const char* doc : {R"({"host": "192.0.2.10", "port": 8080})",
                          R"({"host": "192.0.2.10", "port": "8080", "other": [1]})"}) {
    root.write(kVodJson, doc);
    VOD vod;
    EXPECT_EQ(vod.getUrlAvailablesUcat(), "http://192.0.2.10:8080/availables") << doc;
    EXPECT_EQ(vod.getUrlQuarantineUcat(), "http://192.0.2.10:8080/quarantine") << doc;
    EXPECT_EQ(vod.getUrlCount(), "http://192.0.2.10:8080/info/count") << doc;
    EXPECT_EQ(vod.getUrlCategoriesUcat(), "http://192.0.2.10:8080/categories") << doc;
  }
}

TEST_F(UpstreamClient, MinimalListQuery) {
  struct Case {
    std::optional<std::string> offset, limit;
    std::string url;
  };
  // Offset always precedes limit. A nullopt parameter is left out, but an empty string still
  // writes the key with no value. For example, {"", ""} gives "?offset=&limit=". The first
  // parameter present takes "?" and the second takes "&".
  const std::string base = "http://192.0.2.10:8080/info/minimal";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, base},       {"0", std::nullopt, base + "?offset=0"},
      {"0", "50", base + "?offset=0&limit=50"}, {std::nullopt, "50", base + "?limit=50"},
      {"", std::nullopt, base + "?offset="},    {"", "", base + "?offset=&limit="},
  };
  // One object serves every case because the query is built on each call from its arguments.
  VOD vod;
  for (const auto& c : cases) {
    EXPECT_EQ(vod.getUrlMinimalUcat(c.offset, c.limit), c.url)
        << c.offset.value_or("null") << "/" << c.limit.value_or("null");
  }
}

TEST_F(UpstreamClient, VodNameIsOnePercentEncodedSegment) {
  struct Case {
    std::string name;
    std::string tail;
  };
  // Letters, digits and "_-.~" pass through. Every other byte, including "/", "%", space and each
  // byte of a multi-byte sequence, becomes %XX with uppercase hex. The name therefore stays one
  // path segment, and ".." is passed on unchanged.
  const std::vector<Case> cases = {
      {"Title_01-x.y~z", "Title_01-x.y~z"},     {"The Movie", "The%20Movie"}, {"a/b", "a%2Fb"},
      {"A\xc3\xa7\xc3\xa3o", "A%C3%A7%C3%A3o"}, {"50%?#&", "50%25%3F%23%26"}, {"..", ".."},
  };
  VOD vod;
  for (const auto& c : cases) {
    EXPECT_EQ(vod.getUrlVodUcat(c.name), "http://192.0.2.10:8080/info/full/" + c.tail) << c.name;
  }
}

// The group id may be a plain integer, a JSON number or a JSON string; all three render as the
// bare digits.
TEST_F(UpstreamClient, MultimediaGroupId) {
  VOD vod;
  EXPECT_EQ(vod.getUrlMultimediaUcat(17), "http://192.0.2.10:8080/multimedia/17");
  EXPECT_EQ(vod.getUrlMultimediaUcat(Json(17)), "http://192.0.2.10:8080/multimedia/17");
  EXPECT_EQ(vod.getUrlMultimediaUcat(Json("17")), "http://192.0.2.10:8080/multimedia/17");
}

TEST_F(UpstreamClient, BadAddressFileFailsConstruction) {
  struct Case {
    const char* what;
    std::optional<std::string> content;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"not JSON", "{host: x}"},
      {"not an object", R"(["192.0.2.10", 8080])"},
      {"no port", R"({"host": "192.0.2.10"})"},
      {"no host", R"({"port": 8080})"},
  };
  // The file is removed first so that a file left by the previous case cannot be read. Missing,
  // unparseable, non-object and key-lacking documents must each make construction throw.
  for (const auto& c : cases) {
    std::filesystem::remove(root.at(kVodJson));
    if (c.content) root.write(kVodJson, *c.content);
    EXPECT_ANY_THROW(VOD()) << c.what;
  }
  // The exception types are pinned here: a missing file raises std::system_error, and a missing
  // key raises std::out_of_range.
  std::filesystem::remove(root.at(kVodJson));
  EXPECT_THROW(VOD(), std::system_error);
  root.write(kVodJson, R"({"host": "192.0.2.10"})");
  EXPECT_THROW(VOD(), std::out_of_range);
}

// The address is read once at construction, so an object made earlier keeps its old URLs after the
// file changes.
TEST_F(UpstreamClient, EachObjectReadsTheFileWhenMade) {
  VOD before;
  root.write(kVodJson, R"({"host": "upstream.example", "port": 9000})");
  VOD after;
  EXPECT_EQ(before.getUrlAvailablesUcat(), "http://192.0.2.10:8080/availables");
  EXPECT_EQ(after.getUrlAvailablesUcat(), "http://upstream.example:9000/availables");
}

// A file last written over a second ago is not read again while it stays
// as it was; each case changes it so that only some of its identity, size
// and times tell, and the next object must see the change.
TEST_F(UpstreamClient, AFileReadBeforeIsReadAgainWhenAnythingAboutItChanged) {
  // "Now" a minute on, so that every file written here counts as settled.
  platform::clock::set_fixed(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::minutes(1)));
  // Puts the real clock back when the test ends, including when an ASSERT returns early, so later
  // tests do not run at the fixed time.
  struct Unfix {
    ~Unfix() { platform::clock::set_fixed(std::nullopt); }
  } unfix;
  const auto file = root.at(kVodJson);
  // Holds the stat taken right after each fresh write. times_back copies its access and
  // modification times back onto the file. utimensat cannot set ctime, so ctime still moves.
  struct stat first {};
  const auto times_back = [&] {
    const struct timespec times[2] = {first.st_atim, first.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // Opening with in|out does not truncate. Text of the same length therefore overwrites the bytes
  // while the inode and size stay the same.
  const auto rewrite_in_place = [&](const std::string& text) {
    std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << text;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string host;
  };
  // The first three replacement texts match the base document's length, so size cannot reveal the
  // change. Only "grown" is longer.
  const std::vector<Case> cases = {
      {"rewritten in place, same size, its times put back: only ctime moves",
       [&] {
         rewrite_in_place(R"({"host": "192.0.2.77", "port": 8080})");
         times_back();
       },
       "192.0.2.77"},
      {"rewritten in place, same size",
       [&] { rewrite_in_place(R"({"host": "192.0.2.88", "port": 8080})"); }, "192.0.2.88"},
      {"replaced by another file of the same size and times",
       [&] {
         const std::string other = kVodJson + std::string(".new");
         root.write(other, R"({"host": "192.0.2.99", "port": 8080})");
         // The rename gives the path a new inode. Putting the times back leaves the inode as the
         // only difference.
         std::filesystem::rename(root.at(other), file);
         times_back();
       },
       "192.0.2.99"},
      {"grown", [&] { root.write(kVodJson, R"({"host": "upstream.example", "port": 8080})"); },
       "upstream.example"},
  };
  for (const auto& c : cases) {
    // Each case restores the base document and records its stat. It then builds two objects before
    // the change, the second of which may be answered without reading. After the change, a third
    // object must see the new host.
    root.write(kVodJson, R"({"host": "192.0.2.10", "port": 8080})");
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    EXPECT_EQ(VOD().getUrlCount(), "http://192.0.2.10:8080/info/count") << c.what;
    EXPECT_EQ(VOD().getUrlCount(), "http://192.0.2.10:8080/info/count") << c.what;
    c.change();
    EXPECT_EQ(VOD().getUrlCount(), "http://" + c.host + ":8080/info/count") << c.what;
  }
  // Failures are not remembered as results: a second construction throws the same parse_error, and
  // once the file is gone the error is system_error rather than an earlier answer.
  root.write(kVodJson, "{host: x}");
  EXPECT_THROW(VOD(), nlohmann::json::parse_error);
  EXPECT_THROW(VOD(), nlohmann::json::parse_error);
  std::filesystem::remove(file);
  EXPECT_THROW(VOD(), std::system_error);
}

TEST_F(UpstreamClient, HeadersAreTheSettingsHeaders) {
  CapturedConsole console;
  root.write("/etc/qvn/node.uuid", "node-77\n");
  // Called after writing the uuid file so that the headers reflect it. The trailing newline is
  // dropped, so "node-77\n" becomes "node-77".
  reset_for_tests();
  Headers headers = VOD::getHeadersUcat();
  // Exactly two headers in a fixed order: uuid first, then Hostname with node_name(). The result
  // equals HEADERS().
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"uuid", "node-77"}));
  EXPECT_EQ(headers[1].first, "Hostname");
  EXPECT_EQ(headers[1].second, node_name());
  EXPECT_EQ(VOD::getHeadersUcat(), HEADERS());
}

}  // namespace
}  // namespace qvn::vod::engine_settings
