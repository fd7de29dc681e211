// Artwork gap detection over a scratch images directory, with a fake HTTP
// server as the upstream catalogue.
#include "qvn/vod/artwork_gaps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::artwork_gaps {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// The images directory as the code under test names it; root_.at maps it into the scratch root, so
// every file and link the tests make lands under that root.
constexpr const char* kImages = "/var/www/images";

class ArtworkGaps : public testing::ContentTest {
 protected:
  // The base SetUp runs first, then the module is reset and loaded afresh, so no state from an
  // earlier test survives; the images directory is created last, so each test starts from an
  // existing, empty listing.
  void SetUp() override {
    ContentTest::SetUp();
    reset_for_tests();
    load();
    fs::create_directories(root_.at(kImages));
  }
  // The module is reset before the base teardown, so nothing loaded here carries into the next
  // test.
  void TearDown() override {
    reset_for_tests();
    ContentTest::TearDown();
  }
  // Registers the fake answer for GET /info/minimal: the list, dumped, is the body, and the status
  // is the given one, 200 by default.
  void catalogue(const Json& list, int status = 200) {
    fake_.on("GET", "/info/minimal", FakeAnswer{status, list.dump()});
  }
  // Writes `size` copies of 'x', so a size of 0 leaves an empty file, which the gap finder does
  // not count as artwork.
  void file(const std::string& name, std::size_t size) {
    std::ofstream(root_.at(std::string(kImages) + "/" + name)) << std::string(size, 'x');
  }
  // The have_* values are any JSON, not only booleans, so tests can feed false, 0, null, "", an
  // empty array or 1 and check which of them count as announcing a kind.
  static Json entry(const std::string& name, Json banner, Json poster, Json thumbnail) {
    return {{"name", name},
            {"have_banner", banner},
            {"have_poster", poster},
            {"have_thumbnail", thumbnail}};
  }
  // The answer must be an object with exactly one key; at() throws if "missing" is absent, which
  // fails the test at that call.
  std::vector<std::string> missing(const std::vector<std::string>& schedules) {
    const Json answer = VodsArtworkGaps().get_missing(kImages, schedules);
    EXPECT_EQ(answer.size(), 1u);
    return answer.at("missing").get<std::vector<std::string>>();
  }
};

// Traced by entry: a is reported for its empty thumbnail; b announces nothing and has a file, so
// it is not; c announces nothing and has no file, so it is; my_show_2 lacks its announced banner;
// d's dangling link counts as a poster; e's only file is hidden; f, listed twice, has its banner
// but f_poster.JPG is no image; g and not_listed are never reported.
TEST_F(ArtworkGaps, ReportsMissingAndEmptyArtwork) {
  catalogue(Json::array({
      entry("a", false, true, true),       // poster ok, thumbnail empty
      entry("b", false, 0, nullptr),       // no flag, empty file only
      entry("c", "", Json::array(), 0),    // no flag, no file
      entry("my_show_2", 1, true, false),  // banner missing
      entry("d", false, true, false),      // poster through a dangling link
      entry("e", false, true, false),      // only a hidden poster
      entry("f", true, false, false),      // twice: banner here...
      entry("f", false, true, false),      // ...and poster here
      entry("g", false, true, false),      // not asked about
  }));
  file("a_poster.jpg", 10);
  file("a_thumbnail.png", 0);
  file("b_poster.jpg", 0);
  file("my_show_2_poster.jpg", 5);
  fs::create_symlink("/nowhere/at/all", root_.at(std::string(kImages) + "/d_poster.jpg"));
  file(".e_poster.jpg", 5);
  file("f_banner.jpg", 5);
  file("f_poster.JPG", 5);
  file("notes.txt", 5);

  // In catalogue order, whatever the order asked.
  EXPECT_THAT(missing({"not_listed", "f", "e", "d", "my_show_2", "c", "b", "a"}),
              ElementsAre("a", "c", "my_show_2", "e", "f"));
  // The printed mapping keys each name by the text before the last '_' of its files, so
  // my_show_2_poster.jpg counts for my_show_2. Empty files create the key with no kinds, as for b.
  // Hidden files, non-images and upper-case extensions add nothing.
  EXPECT_THAT(console_.lines(), ElementsAre("{'a': ['poster.jpg'], 'b': [], 'd': ['poster.jpg'], "
                                            "'f': ['banner.jpg'], 'my_show_2': ['poster.jpg']}"));
  // Exactly one catalogue request is made, with offset=0 and this node's name in the Hostname
  // header.
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "offset=0");
  EXPECT_EQ(requests[0].header("Hostname"), engine_settings::node_name());
}

// The listing is sorted by name, and '_' sorts before 'a', so x_b_poster.jpg comes before
// x_banner.jpg. Files of x, x_b and x_p therefore interleave, and grouping must not rely on a
// vod's files being adjacent.
TEST_F(ArtworkGaps, FilesOfOneVodNeedNotFollowEachOther) {
  catalogue(Json::array({entry("x", true, false, true), entry("x_p", true, true, false),
                         entry("x_b", false, true, false)}));
  // Listed by name: x_b_poster, x_banner, x_p_banner, x_poster, x_thumbnail, x_zoo.
  file("x_banner.jpg", 5);
  file("x_b_poster.jpg", 5);
  file("x_poster.jpg", 0);
  file("x_zoo.png", 5);
  file("x_p_banner.jpg", 5);
  file("x_thumbnail.png", 5);
  // x announces banner and thumbnail, and has both, so its empty poster does not matter; x_b has
  // its poster; x_p has its banner but not its announced poster, so only x_p is reported.
  EXPECT_THAT(missing({"x", "x_p", "x_b"}), ElementsAre("x_p"));
  EXPECT_THAT(console_.lines(),
              ElementsAre("{'x_b': ['poster.jpg'], 'x': ['banner.jpg', 'thumbnail.png', "
                          "'zoo.png'], 'x_p': ['banner.jpg']}"));
}

// logo.png has no '_' to split at, so it is left out of the mapping and logged once as a warning,
// without stopping the run.
TEST_F(ArtworkGaps, ANameWithoutUnderscoreIsSkippedWithAWarning) {
  catalogue(Json::array({entry("a", false, true, false)}));
  file("logo.png", 3);
  file("a_poster.jpg", 3);
  EXPECT_THAT(missing({"a"}), IsEmpty());
  EXPECT_THAT(console_.lines(), ElementsAre("{'a': ['poster.jpg']}"));
  EXPECT_THAT(console_.log_records(),
              ElementsAre("WARNING:root:Skipping artwork file without '_' in its name: logo.png"));
}

// Status and body decide together: an empty list, object or text is read as an empty catalogue; a
// 500 whose body is a list is still used; every other form throws.
TEST_F(ArtworkGaps, CatalogueForms) {
  struct Case {
    std::string body;
    int status;
    bool fails;
    std::vector<std::string> missing;
  } cases[] = {
      {"[]", 200, false, {}},
      {"{}", 200, false, {}},
      {R"("")", 200, false, {}},
      {R"([{"name": "z", "have_banner": 0, "have_poster": 0, "have_thumbnail": 0}])",
       500,
       false,
       {"z"}},
      {R"({"error": "down"})", 500, true, {}},
      {R"("text")", 200, true, {}},
      {"3", 200, true, {}},
      {"null", 200, true, {}},
      {R"([1])", 200, true, {}},
      {R"([{"name": "z", "have_banner": 0, "have_poster": 0}])", 200, true, {}},
      {"not json", 200, true, {}},
  };
  for (const auto& c : cases) {
    // The console is cleared for each case, so the empty-output check sees only this case. The
    // fake route is replaced by the next fake_.on.
    console_.clear();
    fake_.on("GET", "/info/minimal", FakeAnswer{c.status, c.body});
    if (c.fails) {
      // A failing catalogue must throw before the local mapping is printed.
      EXPECT_ANY_THROW(VodsArtworkGaps().get_missing(kImages, {"z"})) << c.body;
      EXPECT_THAT(console_.lines(), IsEmpty()) << c.body;
    } else {
      // With an empty catalogue, z is not listed and so is not reported.
      EXPECT_EQ(missing({"z"}), c.missing) << c.body;
    }
  }
}

// With the directory gone, every asked name is reported once, even b whose flags are all set.
// Duplicates in the request collapse, and the mapping prints as an empty dict.
TEST_F(ArtworkGaps, MissingDirectoryReportsEveryAskedName) {
  catalogue(Json::array({entry("a", false, false, false), entry("b", 1, 1, 1)}));
  fs::remove_all(root_.at(kImages));
  EXPECT_THAT(missing({"a", "b", "a"}), UnorderedElementsAreArray({"a", "b"}));
  EXPECT_THAT(console_.lines(), ElementsAre("{}"));
}

TEST_F(ArtworkGaps, UpstreamDownLogsOnceAndPrintsNothing) {
  fake_.on("GET", "/info/minimal", FakeAnswer{200, "[]"});
  // The upstream address is moved to a port where nothing listens, and the module is reloaded so
  // it reads the new address; the fake answer set just before is never reached.
  point_upstream_at(testing::free_port());
  reset_for_tests();
  load();
  // A connection failure throws http::Error, logs exactly one ERROR record naming
  // VodClientAPI.minimal and prints no mapping.
  EXPECT_THROW(VodsArtworkGaps().get_missing(kImages, {"a"}), platform::http::Error);
  const auto log = console_.log_records();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("ERROR:root:Error on scheduling vods in VodClientAPI.minimal: "));
  EXPECT_THAT(console_.lines(), IsEmpty());
}

TEST_F(ArtworkGaps, OutboundTimeOutIsLoggedAsSuch) {
  auto addresses = platform::node_settings::addresses();
  // The outbound time-out is set to 0.2, well below kPatience, so the client gives up while the
  // handler is still blocked.
  addresses.outbound_timeout = 0.2;
  platform::node_settings::set_addresses(addresses);
  // The answer comes only once the caller has given up on it.
  std::promise<void> gave_up;
  std::shared_future<void> given_up = gave_up.get_future().share();
  // The shared_future is copied into the handler, which blocks until the test signals or kPatience
  // ends, so the answer always arrives after the client has timed out.
  fake_.on("GET", "/info/minimal", [given_up](const testing::RecordedRequest&) {
    given_up.wait_for(testing::kPatience);
    return FakeAnswer{200, "[]"};
  });
  try {
    VodsArtworkGaps().get_missing(kImages, {"a"});
    ADD_FAILURE() << "no time-out";
  } catch (const platform::http::Error& e) {
    EXPECT_EQ(e.kind(), platform::http::ErrorKind::Timeout);
  }
  // Releasing the handler after the check lets the fake server's thread finish before teardown.
  gave_up.set_value();
  EXPECT_THAT(console_.log_records(),
              ElementsAre("ERROR:root:Timeout error in VodClientAPI.minimal"));
  EXPECT_THAT(console_.lines(), IsEmpty());
}

// Entries are listed in name order with lstat-style sizes: a symlink counts its target text (11
// bytes for "target-path"), not the missing target; a directory named like an image is listed too,
// and the hidden file is not.
TEST_F(ArtworkGaps, ListingCountsEntriesByTheirOwnSize) {
  file("b_poster.jpg", 7);
  fs::create_symlink("target-path", root_.at(std::string(kImages) + "/a_poster.jpg"));
  fs::create_directory(root_.at(std::string(kImages) + "/c_dir.png"));
  file(".hidden", 1);
  const auto records = VodsArtworkGaps().process_ls_output(kImages);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "a_poster.jpg");
  EXPECT_EQ(records[0].size, std::string("target-path").size());
  EXPECT_EQ(records[1].name, "b_poster.jpg");
  EXPECT_EQ(records[1].size, 7u);
  EXPECT_EQ(records[2].name, "c_dir.png");
  // _is_image matches the extension case-sensitively: lower-case .png passes, .JPG does not.
  EXPECT_FALSE(VodsArtworkGaps::_is_image({"x_poster.JPG", 1}));
  EXPECT_TRUE(VodsArtworkGaps::_is_image({"x_poster.png", 1}));
}

// Keys holding a single quote are written in double quotes, backslashes are doubled, and a dict
// with no entries prints as {}.
TEST(ArtworkDictText, QuotesLikeTheDynamicLanguage) {
  EXPECT_EQ(dict_text({}), "{}");
  EXPECT_EQ(dict_text({{"it's", {"poster.jpg"}}, {"a\\b", {}}}),
            R"({"it's": ['poster.jpg'], 'a\\b': []})");
  // Printable non-ASCII stays; a non-printable code point is escaped.
  EXPECT_EQ(dict_text({{"caf\xc3\xa9\xc2\xa0", {"\x7f"}}}), "{'caf\xc3\xa9\\xa0': ['\\x7f']}");
}

}  // namespace
}  // namespace qvn::vod::artwork_gaps
