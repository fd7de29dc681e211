// A vod's life after import: availability of a vod or its group, quarantine
// through a schedule type handed in by the caller, and removal of the rows,
// broker keys (a real redis-server) and media directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/node_settings.hpp"
#include "platform/redis.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/content_api/schema.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/functions.hpp"
#include "qvn/vod/vod_entities/vod.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/level9_broker.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/vod/media_db.hpp"

namespace qvn::vod::vod_entities {
namespace {

namespace fs = std::filesystem;
namespace node_settings = platform::node_settings;
using platform::db::Row;
using platform::db::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The broker password prefix (37 lowercase letters and digits); level 9's
// password is the prefix followed by "9".
const std::string kPrefix = "v0dl1fecyclesecretabcdefghijklmnop012";

// Builds a UTC time point from calendar fields through sys_days, so at(2024, 5, 6, 7, 8, 9,
// 123456) is 2024-05-06 07:08:09.123456; the microseconds default to 0 for whole-second times.
TimePoint at(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// Reads the row fresh through the current thread's session, so pending changes of that session are
// seen; a missing row throws instead of handing back an empty optional, so a test fails at the
// read.
Vod read_vod(long long id) {
  auto vod = store_link::DB.session().first_of<Vod>("SELECT * FROM vod WHERE id = ?", id);
  if (!vod) throw std::runtime_error("vod " + std::to_string(id) + " is not stored");
  return *vod;
}

// The content API's schedule as far as the vod entity uses it. setStatus
// does what matters here of the real one: a status other than COMPLETED
// makes the schedule's vod (or its group) unavailable, the status is
// stored, and the session is committed; or it answers a scripted error.
struct StandInScript {
  std::pair<bool, std::string> error{false, ""};  // answered as it is when the flag is set
  bool act = true;                                // false: only record the call and answer success
};

// Fields mirror the schedule columns the vod entity reads; script and calls are static, so they
// are shared by every instance and must be reset per test, which SetUp does.
struct StandInSchedule {
  std::optional<long long> id;
  std::string vod_id;
  std::string status;

  static const platform::db::Table& table() { return content_api::schema::schedules(); }
  // Expects vod_id and status to be present in the row; id stays optional.
  static StandInSchedule from_row(const Row& row) {
    return {row.get<long long>("id"), *row.get<std::string>("vod_id"),
            *row.get<std::string>("status")};
  }

  static inline StandInScript script;
  static inline std::vector<std::pair<std::string, std::string>> calls;  // (vod_id, status)

  // The call is recorded before the script is consulted, so calls lists scripted failures and
  // inactive calls too.
  std::pair<bool, std::string> setStatus(const std::string& next) {
    calls.emplace_back(vod_id, next);
    // A scripted error wins over act and leaves the store untouched.
    if (script.error.first) return script.error;
    if (!script.act) return {false, ""};
    auto& session = store_link::DB.session();
    if (next != "COMPLETED") {
      // The schedule's vod_id holds a vod name; the lowest-id vod of that name is taken, and
      // setAvailable then acts on it or its whole group.
      auto vod = session.first_of<Vod>("SELECT * FROM vod WHERE name = ? ORDER BY id", vod_id);
      if (vod) vod->setAvailable(false);
    }
    session.exec("UPDATE schedules SET status = ? WHERE id = ?", next, id);
    status = next;
    // This commit also carries whatever the caller left pending in the same session, such as a
    // quarantine time, which is what the quarantine tests rely on.
    session.commit();
    return {false, ""};
  }
};

// Every column is optional, so a null column maps to nullopt instead of failing.
struct StandInFileLocation {
  std::optional<long long> id;
  std::optional<long long> vod_id;
  std::optional<std::string> location;
  static const platform::db::Table& table() { return content_api::schema::file_location(); }
  static StandInFileLocation from_row(const Row& row) {
    return {row.get<long long>("id"), row.get<long long>("vod_id"),
            row.get<std::string>("location")};
  }
};

class VodLifecycle : public testing::MediaDbTest {
 protected:
  // The clock is fixed before any test step, so every time the vod code takes equals now_.
  void SetUp() override {
    MediaDbTest::SetUp();
    platform::console::setup_logger();  // as the host's loading of proxy_setup does
    // The broker points at this fixture's redis-server by port, with the same prefix the server's
    // password is built from.
    broker_.emplace(kPrefix, redis_.port());
    platform::clock::set_fixed(now_);
    StandInSchedule::script = StandInScript{};
    StandInSchedule::calls.clear();
    // Processes started by the vod code are recorded, not run, until runner_ is reset.
    runner_ = std::make_unique<testing::ScopedRecordingRunner>();
  }
  void TearDown() override {
    // Torn down in reverse order: the runner goes first, then the clock, then the broker before
    // the database.
    runner_.reset();
    platform::clock::set_fixed(std::nullopt);
    broker_.reset();
    MediaDbTest::TearDown();
  }

  // A committed vod with one subtitle, a metadata row, a file location and
  // its broker key; `group` names a multimedia row made on demand.
  void store(long long id, const std::string& name, std::optional<long long> group,
             bool available = true) {
    auto& s = session();
    if (group)
      s.exec("INSERT OR IGNORE INTO multimedia (id, original_title) VALUES (?, 'T')", *group);
    Vod vod;
    vod.id = id;
    vod.name = name;
    vod.id_multimedia = group;
    vod.available = available;
    s.merge(vod);
    // Dependent ids are derived from the vod id so they never collide across vods: vod 3 gets
    // subtitle 30, metadata 1003 and file location 3.
    s.exec("INSERT INTO subtitle (id, name, id_vod) VALUES (?, 'pt', ?)", id * 10, id);
    s.exec("INSERT INTO metadata (id, id_vod) VALUES (?, ?)", id + 1000, id);
    s.exec("INSERT INTO file_location (id, vod_id, location) VALUES (?, ?, 'local')", id, id);
    s.commit();
    // The key is vod:<name>, so rows sharing a name share one key.
    redis_.cli("SET vod:" + name + " {}");
  }
  void schedule(long long id, const std::string& vod_name, const std::string& status) {
    session().exec(
        "INSERT INTO schedules (id, vod_id, title_metadata, status) VALUES (?, ?, 't', ?)", id,
        vod_name, status);
    session().commit();
  }
  fs::path media_dir(const std::string& name) {
    // root_ maps the absolute path under the test's root, so nothing outside it is touched.
    fs::path dir = root_.at("/var/www/vod/" + name);
    fs::create_directories(dir);
    return dir;
  }
  bool has_key(const std::string& name) { return redis_.cli("EXISTS vod:" + name) == "1"; }
  bool has_row(const std::string& name) {
    // Counts every row of the name, so it is true while any one of them is left.
    return session().scalar("SELECT count(*) FROM vod WHERE name = ?", name) != Value(0);
  }
  std::optional<bool> available(long long id) { return read_vod(id).available; }
  std::vector<platform::process::Argv> started() { return (*runner_)->argvs(); }
  // The argv the vod code is expected to start for a vod's media directory.
  platform::process::Argv rm(const std::string& name) {
    return {"/bin/rm", "-rf", "--", root_.at("/var/www/vod/" + name).string()};
  }

  // Non-zero microseconds make any loss of the fractional second in storage show as a mismatch.
  const TimePoint now_ = at(2024, 5, 6, 7, 8, 9, 123456);
  // The server's password is the prefix plus "9", which is the level-9 password the broker is
  // expected to present.
  testing::RedisServer redis_{kPrefix + "9"};
  std::optional<testing::ScopedLevel9Broker> broker_;
  testing::CapturedConsole console_;
  std::unique_ptr<testing::ScopedRecordingRunner> runner_;
};

// ---- availability ----

TEST_F(VodLifecycle, SetAvailableActsOnTheVodOrItsWholeGroup) {
  struct Case {
    const char* what;
    std::optional<long long> group;  // of vods 1-3; vod 4 is in group 8, vod 5 in none
    std::vector<bool> expected;      // availability of vods 1-5 after setAvailable(false) on vod 1
  };
  // Group id 0 is expected to behave exactly like no group.
  const Case cases[] = {
      {"no group", std::nullopt, {false, true, true, true, true}},
      {"group of three", 7, {false, false, false, true, true}},
      {"group id 0 is no group", 0, {false, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only vod rows are cleared; multimedia rows stay and are reused through INSERT OR IGNORE.
    session().exec("DELETE FROM vod");
    session().commit();
    // Vods 4 and 5 sit outside any group of vods 1-3, so they must stay available in every case.
    for (long long id : {1, 2, 3}) store(id, "V" + std::to_string(id), c.group);
    store(4, "V4", 8);
    store(5, "V5", std::nullopt);

    Vod vod = read_vod(1);
    vod.setAvailable(false);
    EXPECT_EQ(vod.available, false);
    // Discarding pending work before reading proves setAvailable committed its changes itself.
    session().rollback();  // nothing may be left pending: every change is committed
    for (long long id = 1; id <= 5; ++id) EXPECT_EQ(available(id), c.expected[id - 1]) << id;
  }
  // No log record means no member update failed.
  EXPECT_THAT(console_.log_records(), IsEmpty());
}

// The stray vod is not stored and its group 99 has no stored member: nothing is inserted and vod 1
// keeps its value.
TEST_F(VodLifecycle, SetAvailableOnAGroupNoStoredVodCarriesChangesNothing) {
  store(1, "V1", std::nullopt, false);
  session().exec("INSERT INTO multimedia (id) VALUES (99)");
  session().commit();
  Vod stray;
  stray.id = 50;
  stray.name = "Stray";
  stray.id_multimedia = 99;
  stray.setAvailable(true);
  EXPECT_EQ(count("vod"), 1);
  EXPECT_EQ(available(1), false);
  EXPECT_THAT(console_.log_records(), IsEmpty());
}

// Without a group an unstored vod is inserted; the rollback before reading shows the insert was
// committed.
TEST_F(VodLifecycle, SetAvailableStoresAVodWithoutGroupThatIsNotStoredYet) {
  Vod fresh;
  fresh.id = 60;
  fresh.name = "Fresh";
  fresh.setAvailable(true);
  session().rollback();
  EXPECT_EQ(read_vod(60).name, "Fresh");
  EXPECT_EQ(available(60), true);
}

// The trigger aborts only the update of vod 2.
TEST_F(VodLifecycle, SetAvailableLogsAFailureAndKeepsWhatWasCommitted) {
  for (long long id : {1, 2, 3}) store(id, "V" + std::to_string(id), 7, true);
  session().exec(
      "CREATE TRIGGER refuse_second BEFORE UPDATE ON vod WHEN NEW.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  session().commit();

  Vod vod = read_vod(3);
  // The failure is logged, not thrown.
  EXPECT_NO_THROW(vod.setAvailable(false));
  session().rollback();
  // Vod 1 was updated and committed before vod 2 failed; vod 3, the one called on, is never
  // reached, so members go in id order and stop at the first failure.
  EXPECT_EQ(available(1), false);
  EXPECT_EQ(available(2), true);
  EXPECT_EQ(available(3), true);
  EXPECT_THAT(console_.log_records(), ElementsAre("ERROR:root:Error setting available: refused"));
}

// Only the column that changes is written: what another thread committed
// after the vod was read stays.
TEST_F(VodLifecycle, SetAvailableKeepsColumnsCommittedSinceTheVodWasRead) {
  // Each case stores a pair of vods, either ungrouped or in group 7, so both paths of setAvailable
  // are checked.
  struct Case {
    const char* what;
    std::optional<long long> group;
  };
  const Case cases[] = {{"no group", std::nullopt}, {"group", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM vod");
    session().commit();
    store(1, "V1", c.group);
    store(2, "V2", c.group);
    Vod stale = read_vod(1);
    // A separate thread gets its own session, so its commit lands after stale was read;
    // remove_sessions drops that thread's session before it ends.
    std::thread([] {
      auto& other = store_link::DB.session();
      other.exec("UPDATE vod SET quarantine = '2024-01-02 03:04:05.000000', size = 42");
      other.commit();
      store_link::DB.remove_sessions();
    }).join();

    // If setAvailable wrote the whole stale row back, quarantine and size would return to their
    // stored-before values.
    stale.setAvailable(false);
    for (long long id : {1, 2}) {
      Vod stored = read_vod(id);
      EXPECT_EQ(stored.quarantine, at(2024, 1, 2, 3, 4, 5)) << id;
      EXPECT_EQ(stored.size, 42) << id;
    }
    EXPECT_EQ(available(1), false);
    // Vod 2 follows vod 1 only when they share a group.
    EXPECT_EQ(available(2), !c.group.has_value());
  }
  EXPECT_THAT(console_.log_records(), IsEmpty());
}

// ---- quarantine ----

TEST_F(VodLifecycle, PutInQuarantineRefusesUnlessTheScheduleIsCompleted) {
  // Lower case and a trailing space show the status must match COMPLETED exactly.
  const char* statuses[] = {nullptr,      "WAITING",   "DOWNLOADING", "FAILED",
                            "QUARANTINE", "completed", "COMPLETED "};
  for (const char* status : statuses) {
    SCOPED_TRACE(status ? status : "no schedule");
    session().exec("DELETE FROM schedules");
    session().exec("DELETE FROM vod");
    session().commit();
    store(1, "A", std::nullopt);
    if (status) schedule(1, "A", status);
    // Clearing after setup leaves only calls made by putInQuarantine.
    StandInSchedule::calls.clear();

    Vod vod = read_vod(1);
    // An engaged false means refused; nullopt, in the next tests, means done.
    EXPECT_EQ(vod.putInQuarantine<StandInSchedule>(), std::optional<bool>(false));
    EXPECT_EQ(vod.quarantine, std::nullopt);
    // A refusal leaves no transaction open in the session.
    EXPECT_FALSE(session().in_transaction());
    EXPECT_EQ(read_vod(1).quarantine, std::nullopt);
    EXPECT_THAT(StandInSchedule::calls, IsEmpty());
  }
}

TEST_F(VodLifecycle, PutInQuarantineTimeIsWrittenByTheSchedulesCommit) {
  store(1, "A", std::nullopt);
  schedule(1, "A", "COMPLETED");

  Vod vod = read_vod(1);
  EXPECT_EQ(vod.putInQuarantine<StandInSchedule>(), std::nullopt);
  // The in-memory time is the fixed clock's, microseconds included.
  EXPECT_EQ(vod.quarantine, now_);
  session().rollback();  // whatever putInQuarantine left pending goes
  EXPECT_EQ(read_vod(1).quarantine, now_);
  EXPECT_EQ(available(1), false);
  EXPECT_EQ(session().scalar("SELECT status FROM schedules WHERE id = 1"), Value("QUARANTINE"));
  EXPECT_THAT(StandInSchedule::calls,
              ElementsAre(std::pair<std::string, std::string>{"A", "QUARANTINE"}));
}

TEST_F(VodLifecycle, PutInQuarantineDoesNotCommitByItself) {
  store(1, "A", std::nullopt);
  schedule(1, "A", "COMPLETED");
  StandInSchedule::script.act = false;

  Vod vod = read_vod(1);
  EXPECT_EQ(vod.putInQuarantine<StandInSchedule>(), std::nullopt);
  // The same session still sees its own uncommitted quarantine time.
  EXPECT_EQ(read_vod(1).quarantine, now_);  // pending in this thread's session
  session().rollback();
  EXPECT_EQ(read_vod(1).quarantine, std::nullopt);
}

// The schedule belongs to G2 but is reached from G3 through group 7.
TEST_F(VodLifecycle, PutInQuarantineFindsTheScheduleOfAnyGroupMember) {
  for (long long id : {1, 2, 3}) store(id, "G" + std::to_string(id), 7);
  schedule(1, "G2", "COMPLETED");

  Vod vod = read_vod(3);
  EXPECT_EQ(vod.putInQuarantine<StandInSchedule>(), std::nullopt);
  session().rollback();
  EXPECT_THAT(StandInSchedule::calls,
              ElementsAre(std::pair<std::string, std::string>{"G2", "QUARANTINE"}));
  // Only this vod enters quarantine; the whole group becomes unavailable.
  EXPECT_EQ(read_vod(3).quarantine, now_);
  EXPECT_EQ(read_vod(1).quarantine, std::nullopt);
  EXPECT_EQ(read_vod(2).quarantine, std::nullopt);
  for (long long id : {1, 2, 3}) EXPECT_EQ(available(id), false) << id;
}

// Group 0 exists as a row yet counts as no group: Z1 is looked up by its own name, has no
// schedule, and is refused without a call.
TEST_F(VodLifecycle, QuarantineLookupOfGroupZeroIsByName) {
  session().exec("INSERT INTO multimedia (id) VALUES (0)");
  session().commit();
  store(1, "Z1", 0);
  store(2, "Z2", 0);
  schedule(1, "Z2", "COMPLETED");

  Vod vod = read_vod(1);
  EXPECT_EQ(vod.putInQuarantine<StandInSchedule>(), std::optional<bool>(false));
  EXPECT_THAT(StandInSchedule::calls, IsEmpty());
}

TEST_F(VodLifecycle, QuarantineOperationsReportTheScheduleError) {
  struct Case {
    const char* what;
    // A pointer to member lets both quarantine operations run through one loop.
    std::optional<bool> (Vod::*operation)();
    const char* status;  // asked of setStatus
  };
  const Case cases[] = {
      {"putInQuarantine", &Vod::putInQuarantine<StandInSchedule>, "QUARANTINE"},
      {"removeFromQuarantine", &Vod::removeFromQuarantine<StandInSchedule>, "COMPLETED"},
  };
  const std::string message = "Error in schedule status change: connection refused";
  store(1, "A", std::nullopt);
  schedule(1, "A", "COMPLETED");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean session, log and call list.
    session().rollback();
    console_.clear();
    StandInSchedule::calls.clear();
    // The scripted error comes back from setStatus and is expected as a ScheduleStatusError
    // carrying the same message, plus one console line naming the vod.
    StandInSchedule::script.error = {true, message};

    Vod vod = read_vod(1);
    try {
      (vod.*c.operation)();
      ADD_FAILURE() << "no error";
    } catch (const ScheduleStatusError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_THAT(StandInSchedule::calls,
                ElementsAre(std::pair<std::string, std::string>{"A", c.status}));
    EXPECT_THAT(console_.lines(),
                ElementsAre("Verifying update_at of Vods - Vod: A -> Error: " + message));
  }
}

// The stored quarantine predates now_, so clearing it is visible.
TEST_F(VodLifecycle, RemoveFromQuarantineCompletesTheScheduleWhateverItsStatus) {
  store(1, "A", std::nullopt);
  session().exec("UPDATE vod SET quarantine = '2024-01-01 00:00:00.000000' WHERE id = 1");
  session().commit();
  schedule(1, "A", "FAILED");

  Vod vod = read_vod(1);
  // removeFromQuarantine asks for COMPLETED even from FAILED and clears the stored quarantine.
  EXPECT_EQ(vod.removeFromQuarantine<StandInSchedule>(), std::nullopt);
  session().rollback();
  EXPECT_EQ(read_vod(1).quarantine, std::nullopt);
  EXPECT_EQ(session().scalar("SELECT status FROM schedules WHERE id = 1"), Value("COMPLETED"));

  store(2, "B", std::nullopt);
  Vod unscheduled = read_vod(2);
  unscheduled.quarantine = now_;
  // Without a schedule it refuses and leaves the in-memory quarantine as it was.
  EXPECT_EQ(unscheduled.removeFromQuarantine<StandInSchedule>(), std::optional<bool>(false));
  EXPECT_EQ(unscheduled.quarantine, now_);
}

TEST_F(VodLifecycle, UpdateInfoCompletesTheScheduleAndReportsItsError) {
  store(1, "A", std::nullopt);
  schedule(1, "A", "COMPLETED");
  auto row = session().first("SELECT * FROM schedules WHERE id = 1");
  StandInSchedule s = StandInSchedule::from_row(*row);
  // updateInfo always asks for COMPLETED; the name given is used only in the error line.
  Vod::updateInfo(s, "A");
  EXPECT_THAT(StandInSchedule::calls,
              ElementsAre(std::pair<std::string, std::string>{"A", "COMPLETED"}));
  EXPECT_THAT(console_.lines(), IsEmpty());

  const std::string message = "Could not save the current VOD: upstream down";
  StandInSchedule::script.error = {true, message};
  EXPECT_THROW(
      {
        try {
          // The reported line uses the passed name, not the schedule's vod_id.
          Vod::updateInfo(s, "Shown Name");
        } catch (const ScheduleStatusError& e) {
          EXPECT_EQ(std::string(e.what()), message);
          throw;
        }
      },
      ScheduleStatusError);
  EXPECT_THAT(console_.lines(),
              ElementsAre("Verifying update_at of Vods - Vod: Shown Name -> Error: " + message));
}

// ---- removal ----

TEST_F(VodLifecycle, RemoveVodDataTable) {
  // Removed expects true, Refused expects false, NotFound expects VodNotFoundError.
  enum Outcome { Removed, Refused, NotFound };
  struct Case {
    const char* what;
    std::vector<std::tuple<long long, std::string, std::optional<long long>>> vods;
    std::vector<std::string> bought;
    std::vector<std::string> dirs;  // media directories that exist
    std::string remove;
    Outcome outcome;
    std::vector<std::string> gone;  // in the order they are reported
  };
  const std::optional<long long> none;
  // A purchase of any group member refuses the whole removal, and a purchased name is refused even
  // when no row has it, before any not-found check; a missing directory still removes rows and
  // key, with no rm started; group 0 removes only the named vod.
  const Case cases[] = {
      {"single vod", {{1, "A", none}, {2, "B", none}}, {}, {"A", "B"}, "A", Removed, {"A"}},
      // Every row of the name shares the directory and the key.
      {"two rows of one name",
       {{1, "A", none}, {2, "A", none}, {3, "B", none}},
       {},
       {"A", "B"},
       "A",
       Removed,
       {"A"}},
      {"group of three",
       {{1, "G1", 7}, {2, "G2", 7}, {3, "G3", 7}, {4, "Other", 8}},
       {},
       {"G1", "G2", "G3", "Other"},
       "G2",
       Removed,
       {"G1", "G2", "G3"}},
      {"bought named vod", {{1, "A", none}}, {"A"}, {"A"}, "A", Refused, {}},
      {"bought other member",
       {{1, "G1", 7}, {2, "G2", 7}, {3, "G3", 7}},
       {"G3"},
       {"G1", "G2", "G3"},
       "G1",
       Refused,
       {}},
      {"bought name not stored", {{1, "A", none}}, {"Ghost"}, {"A"}, "Ghost", Refused, {}},
      {"unknown name", {{1, "A", none}}, {}, {"A"}, "Nobody", NotFound, {}},
      {"missing directory", {{1, "A", none}}, {}, {}, "A", Removed, {"A"}},
      {"group 0 with another group-0 vod",
       {{1, "Z1", 0}, {2, "Z2", 0}},
       {},
       {"Z1", "Z2"},
       "Z1",
       Removed,
       {"Z1"}},
      {"name that is no path component", {{1, "..", none}}, {}, {}, "..", Removed, {".."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM vod");
    session().exec("DELETE FROM multimedia");
    // Group 0 is recreated after the delete so the group-0 case finds it.
    session().exec("INSERT INTO multimedia (id) VALUES (0)");
    session().commit();
    // FLUSHALL drops both the vod keys and the purchase set of the last case.
    redis_.cli("FLUSHALL");
    fs::remove_all(root_.at("/var/www/vod"));
    runner_.reset();  // before its successor: a dying one installs the real runner
    runner_ = std::make_unique<testing::ScopedRecordingRunner>();
    for (const auto& [id, name, group] : c.vods) store(id, name, group);
    for (const auto& name : c.bought) redis_.cli("SADD tvod:purchased " + name);
    for (const auto& name : c.dirs) media_dir(name);
    // Taken before the call so that removal can be shown to leave group rows alone.
    const long long groups = count("multimedia");
    console_.clear();

    // Stays false for NotFound, where no answer is returned.
    bool answer = false;
    if (c.outcome == NotFound) {
      EXPECT_THROW(Vod::removeVodData(c.remove), VodNotFoundError);
    } else {
      answer = Vod::removeVodData(c.remove);
      EXPECT_EQ(answer, c.outcome == Removed);
    }
    // Every outcome, the throwing one included, leaves no transaction open.
    EXPECT_FALSE(session().in_transaction());

    // Expected output is derived from gone: one line per name in order, and an rm only for names
    // whose directory exists.
    std::vector<std::string> lines;
    std::vector<platform::process::Argv> removals;
    for (const auto& name : c.gone) {
      lines.push_back("Vod-b9 Updating - delete vod:" + name);
      if (std::find(c.dirs.begin(), c.dirs.end(), name) != c.dirs.end())
        removals.push_back(rm(name));
    }
    EXPECT_EQ(console_.lines(), lines);
    EXPECT_EQ(started(), removals);
    for (const auto& [id, name, group] : c.vods) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(has_row(name), !gone) << name;
      EXPECT_EQ(has_key(name), !gone) << name;
      // What hangs off a vod row goes with it.
      for (const char* sql : {"SELECT count(*) FROM subtitle WHERE id_vod = ?",
                              "SELECT count(*) FROM metadata WHERE id_vod = ?",
                              "SELECT count(*) FROM file_location WHERE vod_id = ?"}) {
        // Each dependent table holds exactly one row per stored vod, so the count is 1 or 0.
        EXPECT_EQ(session().scalar(sql, id), Value(gone ? 0 : 1)) << name << ": " << sql;
      }
    }
    EXPECT_EQ(count("multimedia"), groups);  // a group row stays
  }
}

TEST_F(VodLifecycle, RemovalDeletesNothingWhenTheBrokerFails) {
  store(1, "A", std::nullopt);
  media_dir("A");
  // A secret other than the prefix gives a level-9 password the server rejects; resetting the
  // broker setup makes the next connection use it.
  node_settings::set_broker_secret("0000000000000000000000000000000000000");
  broker_setup::reset_for_tests();

  // The broker fails before anything else, so the row, the directory and the log stay untouched.
  EXPECT_THROW(Vod::removeVodData("A"), platform::redis::Error);
  session().rollback();
  EXPECT_TRUE(has_row("A"));
  EXPECT_THAT(started(), IsEmpty());
  EXPECT_THAT(console_.lines(), IsEmpty());
}

TEST_F(VodLifecycle, RemovalFailingBeforeItsCommitRemovesNothingIrreversible) {
  for (long long id : {1, 2, 3}) store(id, "G" + std::to_string(id), 7);
  for (const char* name : {"G1", "G2", "G3"}) media_dir(name);
  // Deleting vod 3 aborts, which fails the database stage after G1 and G2 were deleted in the same
  // transaction.
  session().exec(
      "CREATE TRIGGER keep_third BEFORE DELETE ON vod WHEN OLD.id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  session().commit();

  // That failure rolls back the whole group and is expected before any rm or key deletion, so
  // every row and key stays.
  EXPECT_THROW(Vod::removeVodData("G1"), platform::db::Error);
  session().rollback();
  for (const char* name : {"G1", "G2", "G3"}) {
    EXPECT_TRUE(has_row(name)) << name;
    EXPECT_TRUE(has_key(name)) << name;
  }
  EXPECT_THAT(started(), IsEmpty());
  EXPECT_THAT(console_.lines(), IsEmpty());
}

TEST_F(VodLifecycle, RemovalAfterItsCommitTriesEveryMember) {
  enum Fault { RmCannotStart, KeyDeletionRefused };
  struct Case {
    const char* what;
    Fault fault;  // met by G1, the first member
    std::vector<std::string> keys_left;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"rm of the first member cannot start",
       RmCannotStart,
       {},
       {"Vod-b9 Updating - delete vod:G1", "Vod-b9 Updating - delete vod:G2",
        "Vod-b9 Updating - delete vod:G3"}},
      {"broker refuses the first member's key deletion",
       KeyDeletionRefused,
       {"G1"},
       {"Vod-b9 Updating - delete vod:G2", "Vod-b9 Updating - delete vod:G3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session().exec("DELETE FROM vod");
    session().commit();
    redis_.cli("FLUSHALL");
    for (long long id : {1, 2, 3}) store(id, "G" + std::to_string(id), 7);
    for (const char* name : {"G1", "G2", "G3"}) media_dir(name);
    console_.clear();
    runner_.reset();
    runner_ = std::make_unique<testing::ScopedRecordingRunner>(
        [&](const platform::process::RecordingRunner::Call& call) {
          // The member's name is the last component of the rm target path.
          const std::string name = fs::path(call.argv.back()).filename().string();
          if (c.fault == RmCannotStart && name == "G1") {
            throw platform::process::SpawnError("cannot start /bin/rm");
          }
          // The first member's key deletion comes right after its rm starts.
          if (c.fault == KeyDeletionRefused && name == "G1") {
            // The default user loses DEL while G1 is processed and gets it back at G2's rm, so
            // only G1's key deletion fails.
            redis_.cli("ACL SETUSER default -del");
          }
          if (c.fault == KeyDeletionRefused && name == "G2") {
            redis_.cli("ACL SETUSER default +del");
          }
          return platform::process::Result{};
        });

    if (c.fault == RmCannotStart) {
      // The failure surfaces only after every member was tried, as the checks below require.
      EXPECT_THROW(Vod::removeVodData("G2"), platform::process::SpawnError);
    } else {
      EXPECT_THROW(Vod::removeVodData("G2"), platform::redis::Error);
    }
    // DEL is restored whatever happened, so later cases and checks can delete keys.
    redis_.cli("ACL SETUSER default +del");
    EXPECT_FALSE(session().in_transaction());
    // All three rms start in member order, even when G1's could not start.
    EXPECT_THAT(started(), ElementsAre(rm("G1"), rm("G2"), rm("G3")));
    for (const char* name : {"G1", "G2", "G3"}) {
      EXPECT_FALSE(has_row(name)) << name;
      bool left = std::find(c.keys_left.begin(), c.keys_left.end(), name) != c.keys_left.end();
      EXPECT_EQ(has_key(name), left) << name;
    }
    // A member's line appears only when its key deletion succeeded; G1's failed rm did not stop
    // its key deletion or line.
    EXPECT_EQ(console_.lines(), c.lines);
  }
}

TEST_F(VodLifecycle, FileLocationsAreReadAndGoWithTheVod) {
  store(1, "A", std::nullopt);
  session().exec("INSERT INTO file_location (id, vod_id, location) VALUES (9, 1, 'cloud')");
  session().commit();
  // Locations come in insertion order, id 1 ('local') before id 9 ('cloud').
  auto locations = read_vod(1).file_locations<StandInFileLocation>();
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0].location, "local");
  EXPECT_EQ(locations[1].location, "cloud");

  // Both locations go with the vod, the one added here included.
  ASSERT_TRUE(Vod::removeVodData("A"));
  EXPECT_EQ(count("file_location"), 0);
}

TEST_F(VodLifecycle, DeleteDiskFilesRefusesWhatIsNoMediaDirectory) {
  media_dir("a/b");
  media_dir("real");
  std::ofstream(root_.at("/var/www/vod/plainfile")) << "x";
  fs::create_directory_symlink(root_.at("/nowhere"), root_.at("/var/www/vod/dangling"));

  // Empty and dot names, names with a slash, one with an embedded NUL (a 3-byte string), a plain
  // file, a missing entry and a dangling link all start nothing.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("/a"),
        std::string("a/"), std::string("a\0b", 3), std::string("plainfile"), std::string("missing"),
        std::string("dangling")}) {
    Vod::delete_disk_files(name);
    EXPECT_THAT(started(), IsEmpty()) << name;
  }
  // Only an existing directory under the media root gets an rm.
  Vod::delete_disk_files("real");
  EXPECT_THAT(started(), ElementsAre(rm("real")));
  auto calls = (*runner_)->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The rm is started, not awaited, with output discarded and no working directory.
  EXPECT_EQ(calls[0].kind, platform::process::RecordingRunner::Call::Kind::Start);
  EXPECT_TRUE(calls[0].options.discard_output);
  EXPECT_FALSE(calls[0].options.capture_output);
  EXPECT_EQ(calls[0].options.cwd, std::nullopt);
}

using qvn::testing::eventually;

TEST_F(VodLifecycle, RealRemovalTakesTheDirectoryOrOnlyTheLinkToTheCloudTree) {
  // With the recording runner gone, rm really runs, in the background.
  runner_.reset();  // the real runner
  store(1, "Local", std::nullopt);
  store(2, "Cloud", std::nullopt);
  fs::path local = media_dir("Local");
  std::ofstream(local / "movie.mp4") << "data";
  fs::path cloud_target = root_.at("/home/quorvane/vod-cloud/Cloud");
  fs::create_directories(cloud_target);
  std::ofstream(cloud_target / "movie.mp4") << "data";
  fs::path link = root_.at("/var/www/vod/Cloud");
  fs::create_directory_symlink(cloud_target, link);

  ASSERT_TRUE(Vod::removeVodData("Local"));
  ASSERT_TRUE(Vod::removeVodData("Cloud"));
  // eventually polls, because removeVodData returns before the started rm finishes.
  EXPECT_TRUE(eventually([&] { return !fs::exists(local); }));
  EXPECT_TRUE(eventually([&] { return !fs::is_symlink(link); }));
  // Removing the link leaves the cloud tree's file in place.
  EXPECT_TRUE(fs::exists(cloud_target / "movie.mp4"));
}

// ---- purchases ----

TEST_F(VodLifecycle, PurchasesAreMembersOfTheBrokerSet) {
  redis_.cli("SADD tvod:purchased Bought");
  EXPECT_TRUE(is_tvod_purchased("Bought"));
  EXPECT_FALSE(is_tvod_purchased("Other"));
  // Membership is exact, so case differs counts as not purchased.
  EXPECT_FALSE(is_tvod_purchased("bought"));
}

}  // namespace
}  // namespace qvn::vod::vod_entities
