// The vod cloud import: the list it reads, the schedule, vod rows and
// "cloud" locations it stores (real SQLite), the links it makes under a
// scratch root with a web root, an image directory and a cloud tree, and
// what a failing title leaves (nothing). The upstream catalogue is a fake
// HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "host/commands.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/server.hpp"
#include "qvn/vod/content_api/cloud_settings.hpp"
#include "tests/vod/content_fixture.hpp"

namespace qvn::vod::content_api {
namespace {

namespace fs = std::filesystem;
using platform::rest::Verb;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using ::testing::HasSubstr;

// The order here fixes the order of the artwork links in links_of and of the checks in
// expect_linked.
const char* const kArtwork[] = {"poster.jpg", "thumbnail.png", "banner.jpg"};

// One upstream record; `group` 0 means no multimedia group.
Json record(long long id, const std::string& name, long long group = 0) {
  // The metadata id is the record id plus 1000, so record 11 carries metadata 1011. With group 0
  // both id_multimedia and multimedia are null.
  return {{"id", id},
          {"name", name},
          {"path", "/vod/" + name},
          {"created_at_vod", "2024-01-02T03:04:05.000006"},
          {"updated_at_vod", "2024-02-03T04:05:06.5"},
          {"size", 1000},
          {"available", true},
          {"video_duration", "01:00:00"},
          {"id_multimedia", group == 0 ? Json(nullptr) : Json(group)},
          {"multimedia", group == 0 ? Json(nullptr) : Json{{"id", group}, {"originalTitle", "G"}}},
          {"subtitles", Json::array()},
          {"metadata", {{"id", id + 1000}, {"portugueseTitle", "Título " + name}}}};
}

// One schedule item as the import reads it: title first, then vod name.
Json element(const std::string& title, const std::string& name) {
  return {{"title_metadata", title}, {"vod_id", name}};
}

class CloudImport : public testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    host::register_routes(router_);
    fs::create_directories(root_.at("/var/www/vod"));
    fs::create_directories(root_.at("/var/www/images"));
    // The cloud link points at the mounted share, as the NFS module leaves it.
    fs::create_directories(root_.at("/home/quorvane/vod-cloud-3"));
    // vod-cloud is a directory link to vod-cloud-3. Links the import makes must name the vod-cloud
    // path itself; expect_linked compares the stored target text, not the resolved path.
    fs::create_directory_symlink(root_.at("/home/quorvane/vod-cloud-3"),
                                 root_.at("/home/quorvane/vod-cloud"));
  }

  // A title in the cloud tree with its media and artwork files.
  void put_in_cloud(const std::string& name) {
    // Writes movie.mp4 and the three artwork files under the title's directory in the cloud tree.
    root_.write("/home/quorvane/vod-cloud/" + name + "/movie.mp4", "media");
    for (const char* kind : kArtwork)
      root_.write("/home/quorvane/vod-cloud/" + name + "/" + kind, "art");
  }
  void serve(const Json& r) {
    // Each title has its own upstream route, /info/full/<name>, answering its record.
    fake_.on("GET", "/info/full/" + r.at("name").get<std::string>(), FakeAnswer{200, r.dump()});
  }

  platform::rest::Response post(const Json& body) {
    return platform::rest::call(router_, Verb::Post, "/vods/cloud", body.dump(),
                                {{"Content-Type", "application/json"}});
  }
  // The schedules value may be a JSON array or a text; the import parses the text itself.
  static Json post_body(const Json& elements) { return Json{{"schedules", elements}}; }

  long long schedules_of(const std::string& name) {
    // count(*) always yields one row, so dereferencing the scalar is always valid.
    return *session()
                .scalar("SELECT count(*) FROM schedules WHERE vod_id = ?", name)
                .as<long long>();
  }
  std::optional<std::string> location_of(const std::string& name) {
    // nullopt when no vod of that name has a file_location row.
    return session()
        .scalar(
            "SELECT location FROM file_location JOIN vod ON vod.id = file_location.vod_id "
            "WHERE vod.name = ?",
            name)
        .as<std::string>();
  }
  // The four link paths of a name, in creation order.
  std::vector<fs::path> links_of(const std::string& name) const {
    std::vector<fs::path> out = {root_.at("/var/www/vod/" + name)};
    for (const char* kind : kArtwork)
      out.push_back(root_.at("/var/www/images/" + name + "_" + kind));
    return out;
  }
  void expect_linked(const std::string& name) const {
    const auto links = links_of(name);
    ASSERT_TRUE(fs::is_symlink(links[0])) << name;
    EXPECT_EQ(fs::read_symlink(links[0]), root_.at("/home/quorvane/vod-cloud/" + name));
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(fs::is_symlink(links[i + 1])) << links[i + 1];
      EXPECT_EQ(fs::read_symlink(links[i + 1]),
                root_.at("/home/quorvane/vod-cloud/" + name + "/" + kArtwork[i]));
    }
  }
  // symlink_status does not follow links, so this is true only when neither a file nor a link,
  // dangling ones included, is at the path.
  bool nothing_at(const fs::path& p) const {
    return !fs::exists(fs::symlink_status(p)) && !fs::is_symlink(fs::symlink_status(p));
  }

  platform::rest::Router router_;
};

TEST_F(CloudImport, ListParsingTable) {
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string answer;                // the body as dumped
    std::string stored;                // a name that must end up imported, or ""
    std::vector<std::string> printed;  // lines printed, when checked
  } cases[] = {
      {"a JSON array member", post_body(Json::array({element("T1", "a1")})), 200, "null", "a1", {}},
      {"single-quoted text",
       post_body("[{'title_metadata': 'T2', 'vod_id': 'a2'}]"),
       200,
       "null",
       "a2",
       {}},
      {"double-quoted text",
       post_body(R"([{"title_metadata": "T3", "vod_id": "a3"}])"),
       200,
       "null",
       "a3",
       {}},
      {"a text holding true",
       post_body("[{'title_metadata': true, 'vod_id': 'a4'}]"),
       400,
       "",
       "",
       {"Error on APIVodClouds"}},
      {"absent",
       Json::object(),
       400,
       R"({"status":"400","message":"malformed node or string: None"})",
       "",
       {"Error on APIVodClouds", "malformed node or string: None"}},
      {"a number",
       post_body(5),
       400,
       R"({"status":"400","message":"'int' object is not iterable"})",
       "",
       {"Error on APIVodClouds", "'int' object is not iterable"}},
      {"an empty list", post_body("[]"), 200, "null", "", {}},
  };
  for (const auto& c : cases) {
    console_.clear();
    // Every case re-creates a1 to a4 in the cloud and re-serves them, so any case can import its
    // name.
    for (const char* name : {"a1", "a2", "a3", "a4"}) {
      put_in_cloud(name);
      // The digit after 'a' becomes the record id: "a3" is imported as vod 3.
      serve(record(name[1] - '0', name));
    }
    const auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    ASSERT_TRUE(answer.body) << c.name;
    // An empty expected answer means the body is not compared, only the status.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body->dump(), c.answer) << c.name;
    }
    if (c.status == 400) {
      EXPECT_EQ(answer.body->value("status", ""), "400") << c.name;
    }
    if (!c.stored.empty()) {
      EXPECT_EQ(schedules_of(c.stored), 1) << c.name;
      EXPECT_EQ(location_of(c.stored), "cloud") << c.name;
      expect_linked(c.stored);
    }
    const auto lines = console_.lines();
    // A 200 that imported nothing must print nothing.
    if (c.status == 200 && c.stored.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    // Only the first lines are compared, and only as many as listed.
    for (std::size_t i = 0; i < c.printed.size(); ++i) {
      ASSERT_LT(i, lines.size()) << c.name;
      EXPECT_EQ(lines[i], c.printed[i]) << c.name;
    }
  }
  // The title holding true is never imported, and each of a1 to a3 is stored once, three schedules
  // in all.
  EXPECT_EQ(schedules_of("a4"), 0);
  EXPECT_EQ(count("schedules"), 3);
}

TEST_F(CloudImport, ImportedTitleIsACompletedCloudSchedule) {
  put_in_cloud("film");
  serve(record(11, "film"));
  const auto answer = post(post_body(Json::array({element("Film", "film")})));
  EXPECT_EQ(answer.status, 200);
  // The imported row is COMPLETED, downloaded from the cloud and ended at the fixture's now_, with
  // no start time and no alert. The vod row takes its id, 11, from the upstream record.
  auto rows = session().all_of<Schedule>("SELECT * FROM schedules");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].vod_id, "film");
  EXPECT_EQ(rows[0].title_metadata, "Film");
  EXPECT_EQ(rows[0].status, "COMPLETED");
  EXPECT_EQ(rows[0].download_type, "cloud");
  EXPECT_EQ(rows[0].end_datetime, now_);
  EXPECT_EQ(rows[0].start_datetime, std::nullopt);
  EXPECT_EQ(rows[0].alert_message, std::nullopt);
  EXPECT_EQ(*session().scalar("SELECT id FROM vod WHERE name = 'film'").as<long long>(), 11);
  EXPECT_EQ(location_of("film"), "cloud");
  // Through the links, the web roots reach the cloud tree.
  EXPECT_EQ(root_.read("/var/www/vod/film/movie.mp4"), "media");
  EXPECT_EQ(root_.read("/var/www/images/film_poster.jpg"), "art");
  // An import that changes no state sends no notice, and leaves no transaction open.
  EXPECT_EQ(notices(), 0u);  // no state change, no notice
  EXPECT_FALSE(session().in_transaction());
}

TEST_F(CloudImport, LinkTable) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;
    bool imported;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"new links", [&](const std::string& n) { put_in_cloud(n); }, true,
       [&](const std::string& n) { expect_linked(n); }},
      {"an existing media directory is kept",
       [&](const std::string& n) {
         put_in_cloud(n);
         root_.write("/var/www/vod/" + n + "/local.mp4", "downloaded");
       },
       true,
       [&](const std::string& n) {
         EXPECT_FALSE(fs::is_symlink(root_.at("/var/www/vod/" + n)));
         EXPECT_EQ(root_.read("/var/www/vod/" + n + "/local.mp4"), "downloaded");
         EXPECT_TRUE(fs::is_symlink(root_.at("/var/www/images/" + n + "_banner.jpg")));
       }},
      {"an existing link is kept",
       [&](const std::string& n) {
         put_in_cloud(n);
         fs::create_symlink("/elsewhere", root_.at("/var/www/images/" + n + "_poster.jpg"));
       },
       true,
       [&](const std::string& n) {
         EXPECT_EQ(fs::read_symlink(root_.at("/var/www/images/" + n + "_poster.jpg")),
                   "/elsewhere");
         EXPECT_TRUE(fs::is_symlink(root_.at("/var/www/images/" + n + "_thumbnail.png")));
       }},
      {"a missing cloud directory gives dangling links", [](const std::string&) {}, true,
       [&](const std::string& n) {
         expect_linked(n);
         // fs::exists follows the link, so a dangling media link reads as absent here while
         // expect_linked has already seen the link itself.
         EXPECT_FALSE(fs::exists(root_.at("/var/www/vod/" + n)));
       }},
  };
  // Incremented before use, so the first title is v21 with id 21, and every case gets a fresh
  // name.
  long long id = 20;
  for (const auto& c : cases) {
    const std::string name = "v" + std::to_string(++id);
    c.arrange(name);
    serve(record(id, name));
    EXPECT_EQ(post(post_body(Json::array({element("T", name)}))).status, 200) << c.name;
    EXPECT_EQ(schedules_of(name), c.imported ? 1 : 0) << c.name;
    EXPECT_EQ(location_of(name), "cloud") << c.name;
    c.check(name);
  }
}

TEST_F(CloudImport, NamesThatAreNoPlainComponentAreRefusedAndOthersGoOn) {
  put_in_cloud("good");
  serve(record(31, "good"));
  const Json list =
      Json::array({element("T", ".."), element("T", "a/b"), element("T", ""),
                   Json{{"title_metadata", "T"}, {"vod_id", 7}}, element("T", "good")});
  EXPECT_EQ(post(post_body(list)).status, 200);
  EXPECT_EQ(count("schedules"), 1);
  EXPECT_EQ(schedules_of("good"), 1);
  expect_linked("good");
  // Only the good title reached upstream.
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.path, "/info/full/good");
  EXPECT_TRUE(nothing_at(root_.at("/var/www/a")));
  const auto lines = console_.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Error on APIVodClouds for {'title_metadata': 'T', 'vod_id': '..'}");
  EXPECT_EQ(lines[1],
            "Error creating symbolic link: the vod name '..' is not a single path component");
  EXPECT_EQ(lines[2], "Error on APIVodClouds for {'title_metadata': 'T', 'vod_id': 'a/b'}");
  EXPECT_EQ(lines[3],
            "Error creating symbolic link: the vod name 'a/b' is not a single path component");
  EXPECT_EQ(lines[6], "Error on APIVodClouds for {'title_metadata': 'T', 'vod_id': 7}");
  // The number case names the JSON type it got.
  EXPECT_EQ(lines[7], "'vod_id' must be a text, not int");
}

// What a process killed between its first link and its commit leaves: the
// links of titles without vod rows and the record of the names it was
// linking. The next import removes those links, and only those.
TEST_F(CloudImport, NextImportRemovesTheLinksOfAKilledImport) {
  put_in_cloud("kept");
  serve(record(51, "kept"));
  ASSERT_EQ(post(post_body(Json::array({element("T", "kept")}))).status, 200);
  // create_symbolic_link is called directly, making a title's links without a vod row and without
  // recording the name.
  const auto made_by_hand = [&](const std::string& name) {
    std::vector<std::filesystem::path> made;
    vod_clouds::create_symbolic_link(name, made);
  };
  for (const char* lost : {"lost1", "lost2", "cut"}) made_by_hand(lost);
  // A link that the import did not make (another target) stays.
  fs::create_symlink("/elsewhere", root_.at("/var/www/vod/other"));
  made_by_hand("unrecorded");
  // Each name ends in a NUL; the last one was cut short by the kill.
  root_.write(std::string(vod_clouds::kPendingLinksDir) + "/4242-1",
              std::string("kept\0lost1\0other\0lost2\0cu", 26));
  // An empty record file; it too must be gone once the next import has cleaned up.
  root_.write(std::string(vod_clouds::kPendingLinksDir) + "/4242-2", std::string("", 0));
  console_.clear();

  put_in_cloud("next");
  serve(record(52, "next"));
  // The cleanup runs as part of a normal import, and that import's own title is still linked.
  EXPECT_EQ(post(post_body(Json::array({element("T", "next")}))).status, 200);
  for (const char* lost : {"lost1", "lost2"})
    for (const auto& link : links_of(lost)) EXPECT_TRUE(nothing_at(link)) << link;
  expect_linked("kept");
  expect_linked("next");
  // Unrecorded names and links elsewhere are no business of the next import.
  expect_linked("cut");
  expect_linked("unrecorded");
  EXPECT_TRUE(fs::is_symlink(root_.at("/var/www/vod/other")));
  EXPECT_TRUE(fs::is_empty(root_.at(vod_clouds::kPendingLinksDir)));
  EXPECT_TRUE(console_.lines().empty());
  EXPECT_EQ(count("vod"), 2);
}

// Imports that clean up after killed ones while others run: a live import's
// links are never taken for a dead one's.
TEST_F(CloudImport, CleaningUpNeverTakesTheLinksOfAnImportUnderWay) {
  // Live titles are served but never put in the cloud, so their links dangle; expect_linked checks
  // only the link targets.
  constexpr int kTitles = 20;
  for (int i = 0; i < kTitles; ++i) serve(record(70 + i, "live" + std::to_string(i)));
  // One import per live title runs on another thread while the main thread makes dead titles'
  // links. Each has a record of its own, and an empty import follows each to clean them up.
  auto importing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kTitles; ++i)
      post(post_body(Json::array({element("T", "live" + std::to_string(i))})));
  });
  for (int i = 0; i < kTitles; ++i) {
    const std::string dead = "dead" + std::to_string(i);
    std::vector<std::filesystem::path> made;
    vod_clouds::create_symbolic_link(dead, made);
    // The record holds one name and its closing NUL.
    root_.write(std::string(vod_clouds::kPendingLinksDir) + "/1-" + std::to_string(i), dead + '\0');
    EXPECT_EQ(post(post_body(Json::array())).status, 200);
    // Each dead title's links are gone as soon as the cleaning import returns.
    for (const auto& link : links_of(dead)) EXPECT_TRUE(nothing_at(link)) << link;
  }
  importing.get();
  for (int i = 0; i < kTitles; ++i) expect_linked("live" + std::to_string(i));
  EXPECT_EQ(count("vod"), kTitles);
}

// A title that fails after its first link was made leaves neither links nor
// a record; one that is imported leaves its links and no record.
TEST_F(CloudImport, ImportsLeaveNoRecordBehind) {
  put_in_cloud("fine");
  serve(record(61, "fine"));
  // Its media link can be made, its artwork links' names are too long.
  const std::string bad(245, 'b');
  serve(record(62, bad));
  // A failing title does not fail the request: the answer is still 200 and fine is imported.
  EXPECT_EQ(post(post_body(Json::array({element("T", "fine"), element("T", bad)}))).status, 200);
  expect_linked("fine");
  EXPECT_TRUE(nothing_at(root_.at("/var/www/vod/" + bad)));
  EXPECT_EQ(schedules_of(bad), 0);
  EXPECT_THAT(console_.lines(), ::testing::Contains(HasSubstr("Error creating symbolic link for "
                                                              "poster.jpg: ")));
  const auto records = root_.at(vod_clouds::kPendingLinksDir);
  // The record directory may be absent or empty; either way no record is left.
  EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
}

TEST_F(CloudImport, GroupImportStoresAndLinksEveryMember) {
  for (const char* n : {"ep1", "ep2", "ep3"}) put_in_cloud(n);
  // ep1's record names group 9, whose upstream members are ep1 and ep2; ep3 is already stored
  // locally in group 9.
  const Json members = Json::array({record(41, "ep1", 9), record(42, "ep2", 9)});
  serve(record(41, "ep1", 9));
  fake_.on("GET", "/multimedia/9", FakeAnswer{200, members.dump()});
  // A member stored by an earlier import is linked too.
  session().exec("INSERT INTO multimedia (id) VALUES (9)");
  session().exec("INSERT INTO vod (id, name, id_multimedia) VALUES (43, 'ep3', 9)");
  session().commit();

  EXPECT_EQ(post(post_body(Json::array({element("Series", "ep1")}))).status, 200);
  EXPECT_EQ(location_of("ep1"), "cloud");
  EXPECT_EQ(location_of("ep2"), "cloud");
  // Only members from upstream get a cloud location; the stored member ep3 keeps none but is
  // linked as well.
  EXPECT_EQ(location_of("ep3"), std::nullopt);
  for (const char* n : {"ep1", "ep2", "ep3"}) expect_linked(n);
  // Only the asked title gets a schedule; the other members are stored and linked without one.
  EXPECT_EQ(schedules_of("ep1"), 1);
  EXPECT_EQ(count("schedules"), 1);
}

TEST_F(CloudImport, UngroupedVodsAreNotLinkedByGroupIdZero) {
  put_in_cloud("z1");
  Json r = record(51, "z1");
  // Group 0 is given as a number while multimedia stays null, and a local vod sits in group 0;
  // that vod must not be linked through it.
  r["id_multimedia"] = 0;
  serve(r);
  session().exec("INSERT INTO multimedia (id) VALUES (0)");
  session().exec("INSERT INTO vod (id, name, id_multimedia) VALUES (52, 'local', 0)");
  session().commit();
  EXPECT_EQ(post(post_body(Json::array({element("T", "z1")}))).status, 200);
  expect_linked("z1");
  for (const auto& link : links_of("local")) EXPECT_TRUE(nothing_at(link)) << link;
}

TEST_F(CloudImport, ExistingScheduleIsKeptAndTheVodStoredAgain) {
  put_in_cloud("e1");
  serve(record(61, "e1"));
  // The same vod and title are already scheduled locally.
  session().exec(
      "INSERT INTO schedules (vod_id, title_metadata, status, download_type) "
      "VALUES ('e1', 'Same', 'WAITING', 'local')");
  session().exec("INSERT INTO vod (id, name) VALUES (61, 'e1')");
  session().exec("INSERT INTO file_location (vod_id, location) VALUES (61, 'local')");
  session().commit();

  EXPECT_EQ(post(post_body(Json::array({element("Same", "e1")}))).status, 200);
  // The existing schedule is announced and kept with its WAITING status and local type. The vod's
  // one file_location row is changed to cloud, not doubled, and its links are made.
  EXPECT_THAT(console_.lines(), ElementsAre("- Schedule 'e1' já existe."));
  auto rows = session().all_of<Schedule>("SELECT * FROM schedules");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "WAITING");
  EXPECT_EQ(rows[0].download_type, "local");
  EXPECT_EQ(location_of("e1"), "cloud");
  EXPECT_EQ(count("file_location"), 1);
  expect_linked("e1");

  // Another title for the same vod adds a second schedule.
  console_.clear();
  // The same vod under another title is a new schedule, stored without a message.
  EXPECT_EQ(post(post_body(Json::array({element("Other", "e1")}))).status, 200);
  EXPECT_EQ(schedules_of("e1"), 2);
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(CloudImport, FailingTitleLeavesNothingForTheNextTitlesCommit) {
  put_in_cloud("good");
  serve(record(71, "good"));
  // A 502 with a plain-text body makes the title fail.
  fake_.on("GET", "/info/full/broken", FakeAnswer{502, "gateway down", "text/plain"});
  // Upstream answers a record of another name: nothing is stored under it.
  fake_.on("GET", "/info/full/renamed", FakeAnswer{200, record(72, "other-name").dump()});

  const Json list = Json::array(
      {element("Broken", "broken"), element("Renamed", "renamed"), element("Good", "good")});
  EXPECT_EQ(post(post_body(list)).status, 200);

  EXPECT_EQ(schedules_of("broken"), 0);
  EXPECT_EQ(schedules_of("renamed"), 0);
  EXPECT_EQ(*session().scalar("SELECT count(*) FROM vod WHERE name = 'other-name'").as<long long>(),
            0);
  EXPECT_EQ(schedules_of("good"), 1);
  EXPECT_EQ(count("schedules"), 1);
  EXPECT_EQ(count("vod"), 1);
  EXPECT_EQ(count("file_location"), 1);
  expect_linked("good");

  const auto lines = console_.lines();
  // lines[1] is the error text from the failing fetch, repeated after the prefix in lines[3]; the
  // renamed title's reason prints as an empty line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Error on APIVodClouds get_data_from_cloud");
  EXPECT_EQ(lines[2], "Error on APIVodClouds for {'title_metadata': 'Broken', 'vod_id': 'broken'}");
  EXPECT_EQ(lines[3], "Error on APIVodClouds get_data_from_cloud. " + lines[1]);
  EXPECT_EQ(lines[4],
            "Error on APIVodClouds for {'title_metadata': 'Renamed', 'vod_id': 'renamed'}");
  EXPECT_EQ(lines[5], "");
}

TEST_F(CloudImport, FailedLinkRollsTheTitleBackAndRemovesItsLinks) {
  // A group whose second member's name cannot become a path.
  put_in_cloud("m1");
  serve(record(81, "m1", 4));
  // The second member's name ".." cannot become a path, so the whole title is rolled back: no
  // schedule, vod or location rows, and m1's links removed.
  fake_.on("GET", "/multimedia/4",
           FakeAnswer{200, Json::array({record(81, "m1", 4), record(82, "..", 4)}).dump()});
  EXPECT_EQ(post(post_body(Json::array({element("T", "m1")}))).status, 200);
  EXPECT_EQ(count("schedules"), 0);
  EXPECT_EQ(count("vod"), 0);
  EXPECT_EQ(count("file_location"), 0);
  for (const auto& link : links_of("m1")) EXPECT_TRUE(nothing_at(link)) << link;

  // An artwork link that cannot be made: the media link made before it goes.
  console_.clear();
  // Without the images directory the poster link fails after the media link was made; the media
  // link is removed, and the second of the two printed lines names the poster path.
  fs::remove_all(root_.at("/var/www/images"));
  put_in_cloud("m2");
  serve(record(83, "m2"));
  EXPECT_EQ(post(post_body(Json::array({element("T", "m2")}))).status, 200);
  EXPECT_EQ(count("schedules"), 0);
  EXPECT_TRUE(nothing_at(root_.at("/var/www/vod/m2")));
  const auto lines = console_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("Error creating symbolic link for poster.jpg: "));
  EXPECT_THAT(lines[1], HasSubstr("'/var/www/images/m2_poster.jpg'"));
}

TEST_F(CloudImport, ElementsThatAreNoMappingFailAlone) {
  put_in_cloud("ok");
  serve(record(91, "ok"));
  // A text is walked character by character; a mapping by its keys.
  EXPECT_EQ(post(post_body("'ab'")).status, 200);
  EXPECT_EQ(post(post_body("{'k': 1}")).status, 200);
  // The first element lacks title_metadata and fails on its own with that key as the reason; the
  // second is imported, the one schedule counted below.
  EXPECT_EQ(post(post_body("[{'vod_id': 'ok'}, {'title_metadata': 'T', 'vod_id': 'ok'}]")).status,
            200);
  EXPECT_EQ(count("schedules"), 1);
  const auto lines = console_.lines();
  // Two lines per failing element: the element, then the reason.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Error on APIVodClouds for a");
  EXPECT_EQ(lines[2], "Error on APIVodClouds for b");
  EXPECT_EQ(lines[4], "Error on APIVodClouds for k");
  EXPECT_EQ(lines[6], "Error on APIVodClouds for {'vod_id': 'ok'}");
  EXPECT_EQ(lines[7], "'title_metadata'");
}

}  // namespace
}  // namespace qvn::vod::content_api
