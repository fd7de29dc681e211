// The storage switch-over program over a scratch root: a media database made
// by `vodnode migrate`, a real redis-server as the level-9 broker and the
// recording runner playing the machine (mount table, mount points).
#include "tools/storage_switch/storage_switch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/session.hpp"
#include "platform/node_settings.hpp"
#include "platform/process.hpp"
#include "tests/fixtures/captured_console.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/ports.hpp"
#include "tests/fixtures/recording_runner.hpp"
#include "tests/fixtures/redis_server.hpp"
#include "tests/fixtures/temp_root.hpp"
#include "tests/fixtures/thread_state.hpp"

namespace qvn::storage_switch {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace process = platform::process;
using Argv = process::Argv;
using Lines = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The node's broker secret, set by every SwitchWorld. The redis server's password is this value
// with "9" appended (see the redis member). Tests also check that it never reaches stdout.
const std::string kSecret = "s3cr3tbrokerpasswordprefix0123456789a";  // 37 characters
// The fake `mount` prints this text. Its nfs4 line makes vod-cloud-3 the mounted share, so a full
// run unmounts it with `umount -l`. NoMountPointSkipsOnlyTheUnmount drops that line to skip the
// unmount.
const std::string kMountTable =
    "/dev/sda1 on / type ext4 (rw,relatime)\n"
    "10.0.0.3:/home/quorvane/vod on /home/quorvane/vod-cloud-3 type nfs4 (ro,relatime)\n";
// The fstab each world starts with. The run writes it back through `sudo tee` without the nfs line
// for the share and with the comment line kept, as checked on calls[10] of the full run.
const std::string kFstab =
    "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
    "10.0.0.3:/home/quorvane/vod /home/quorvane/vod-cloud-3 nfs nfsvers=4,defaults 0 0\n"
    "# cloud backups\n";

// Printed with its trailing space as the first stdout line; in stdout it is followed by a blank
// line.
const std::string kStart = "[Vod Cloud v2.0] - Iniciando migração para Versao 2.0. ";
const std::string kDone = "[Vod Cloud v2.0] - Processamento concluído!";
// The line is completed with the count of cloud vods still left and a period, e.g. kLeft + "1.".
const std::string kLeft =
    "[Vod Cloud v2.0] - A montagem NFS foi mantida: VODs do tipo cloud restantes: ";
// Printed once for each listed cloud entry. A vod with two schedules prints it twice, and a vod
// with no schedule prints it once.
std::string vod_line(const std::string& name) {
  return "-- Vod: " + name + " - Aguardando download dos dados da storage.";
}

// Creates the media database with the engine's migrate command.
void migrate(const fs::path& root) {
  // Runs the engine binary for real, with output discarded. An ASSERT in a void helper only
  // returns from the helper, so a failed migrate does not stop the calling test by itself.
  process::RealRunner real;
  process::Options quiet;
  quiet.discard_output = true;
  ASSERT_EQ(real.run({VODNODE_BINARY, "--root", root.string(), "migrate"}, quiet).exit_status, 0);
}

// The schema (tables and indexes) of the media tables this program maps, as
// SQLite stores it in the file at `path`.
std::set<std::string> schema_of(const fs::path& path) {
  db::Session s("media", std::make_unique<db::Connection>(path));
  std::set<std::string> schema;
  // Rows with NULL sql are SQLite's automatic indexes, so only declared tables and indexes are
  // compared.
  for (const auto& row :
       s.query("SELECT type, name, sql FROM sqlite_master WHERE tbl_name IN ('vod', 'subtitle', "
               "'multimedia', 'metadata', 'file_location', 'settings', 'schedules') AND sql IS NOT "
               "NULL")) {
    // Each entry reads "type name: sql", e.g. "index ix_vod_name: CREATE INDEX ...". Putting the
    // entries in a set makes the comparison ignore row order.
    schema.insert(row.get<std::string>(0).value_or("") + " " +
                  row.get<std::string>(1).value_or("") + ": " +
                  row.get<std::string>(2).value_or(""));
  }
  return schema;
}

// The tables this program declares are the engine's: a database made from
// them alone has the engine's tables and indexes, as `vodnode migrate`
// makes them.
TEST(StorageSwitchTables, AreTheEnginesWithItsIndexes) {
  // The reference database, made by the engine into its own root.
  testing::TempRoot engine;
  migrate(engine.dir());
  testing::TempRoot own;  // the path root from here on
  db::Database database;
  // Declares only the seven mappings this program uses, then builds a database from them alone.
  for (const db::Table* table :
       {&Subtitle::mapping().table(), &Multimedia::mapping().table(),
        &MetadataVod::mapping().table(), &Setting::mapping().table(),
        &FileLocation::mapping().table(), &Schedule::mapping().table(), &Vod::mapping().table()}) {
    database.declare(*table);
  }
  db::App app;
  app.config.track_modifications = false;
  app.config.database_uri = DATABASE_URL;
  // The media bind uses the same URL as the default. The comparison below reads the result from
  // own's media.db path.
  app.config.binds = {{db::kMediaBind, DATABASE_URL}};
  database.init_app(app);
  database.create_all();

  const auto engines = schema_of(engine.at("/var/db/vod/media.db"));
  // The named indexes are checked first, so the equality below cannot pass on two schemas that
  // both lack them. The stream names any index that is missing.
  for (const char* index :
       {"ix_vod_name", "ix_vod_id_multimedia", "ix_subtitle_id_vod", "ix_metadata_id_vod",
        "ix_file_location_vod_id", "ix_schedules_vod_id"}) {
    EXPECT_TRUE(std::any_of(engines.begin(), engines.end(), [&](const std::string& entry) {
      return entry.starts_with(std::string("index ") + index + ":");
    })) << index;
  }
  // Equal sets mean the same tables and indexes with the same SQL text.
  EXPECT_EQ(schema_of(own.at("/var/db/vod/media.db")), engines);
}

// A node in vod cloud mode, its database, broker, files and machine.
class SwitchWorld {
 public:
  using Call = process::RecordingRunner::Call;

  // Members are built in declaration order: mount_table, still_mounted, fails, root, redis and
  // console come before runner_, saved_ and fill_. So play's state, the root and the broker exist
  // before the runner and the constructor body use them. While this world lives, every command the
  // program runs is answered by play and recorded.
  SwitchWorld()
      : runner_([this](const Call& call) { return play(call); }),
        saved_(platform::node_settings::addresses()) {
    // The schema comes from the real engine. fill_ is a separate session used to seed rows and
    // read them back.
    migrate(root.dir());
    fill_ = std::make_unique<db::Session>(
        "media", std::make_unique<db::Connection>(root.at("/var/db/vod/media.db")));
    // Only the node secret is set here, while the server was started with kSecret + "9". Tests
    // that reach the broker depend on this pairing.
    platform::node_settings::set_broker_secret(kSecret);
    point_broker_at(redis.port());
    // The full run backs up, rewrites and replaces this file through the recorded `sudo` commands.
    root.write("/etc/fstab", kFstab);
    fs::create_directories(root.at("/home/quorvane/vod-cloud-3"));
    // vod-cloud is a link to the mounted vod-cloud-3. The retirement removes it with a plain `rm`
    // of the link.
    fs::create_directory_symlink(root.at("/home/quorvane/vod-cloud-3"),
                                 root.at("/home/quorvane/vod-cloud"));
    // The media root. delete_disk_files only acts on entries inside it.
    fs::create_directories(root.at("/var/www/vod"));
  }
  // Node settings outlive the world. The saved addresses go back and the secret is reset so the
  // next world starts from the same state.
  ~SwitchWorld() {
    platform::node_settings::set_addresses(saved_);
    platform::node_settings::set_broker_secret("");
  }

  // Starts from saved_, not from the current addresses, so only the broker host and port change.
  // Repeated calls therefore do not build on each other.
  void point_broker_at(int port) {
    auto addresses = saved_;
    addresses.broker_host = "127.0.0.1";
    addresses.broker_port = port;
    platform::node_settings::set_addresses(addresses);
  }

  // ---- database ----
  db::Session& sql() { return *fill_; }
  // INSERT OR REPLACE lets a test set the same key twice. The commit makes the value visible to
  // the program's own connection.
  void setting(const std::string& key, const std::string& value) {
    sql().exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
    sql().commit();
  }
  // nullopt when there is no row or when the value column is NULL.
  std::optional<std::string> setting(const std::string& key) {
    auto row = sql().first("SELECT value FROM settings WHERE key = ?", key);
    return row ? row->get<std::string>(0) : std::nullopt;
  }
  // Seeds a vod with its multimedia group, file_location, metadata and subtitle rows, plus the
  // broker key vod:<name>. A nullopt group binds NULL as id_multimedia.
  void vod(long long id, const std::string& name, std::optional<long long> group,
           const std::string& location) {
    // INSERT OR IGNORE lets two vods share a group, such as grp-a and grp-b with group 7, without
    // a duplicate-key error.
    if (group) sql().exec("INSERT OR IGNORE INTO multimedia (id) VALUES (?)", *group);
    sql().exec("INSERT INTO vod (id, name, id_multimedia, available) VALUES (?, ?, ?, 1)", id, name,
               group);
    sql().exec("INSERT INTO file_location (vod_id, location) VALUES (?, ?)", id, location);
    sql().exec("INSERT INTO metadata (id_vod, portuguese_title) VALUES (?, ?)", id, name);
    sql().exec("INSERT INTO subtitle (id_vod, name) VALUES (?, ?)", id, name + ".srt");
    sql().commit();
    redis.cli("SET vod:" + name + " {}");
  }
  void schedule(const std::string& name, const std::string& title, const std::string& status,
                const std::string& type) {
    // A seeded schedule always has this fixed end time. A rescheduled title instead reads back as
    // WAITING with a NULL end.
    sql().exec(
        "INSERT INTO schedules (vod_id, title_metadata, status, download_type, end_datetime) "
        "VALUES (?, ?, ?, ?, '2026-01-02 03:04:05.000000')",
        name, title, status, type);
    sql().commit();
  }
  // Every schedule as "vod_id|title|status|type|end".
  std::multiset<std::string> schedules() {
    std::multiset<std::string> out;
    for (const auto& r : sql().query(
             "SELECT vod_id, title_metadata, status, download_type, end_datetime FROM schedules")) {
      // vod_id, title and status are dereferenced and must be set. Type and end print "NULL" when
      // unset.
      out.insert(*r.get<std::string>(0) + "|" + *r.get<std::string>(1) + "|" +
                 *r.get<std::string>(2) + "|" + r.get<std::string>(3).value_or("NULL") + "|" +
                 r.get<std::string>(4).value_or("NULL"));
    }
    return out;
  }
  // Only the first column is kept, in a set, so duplicates collapse. That is why six metadata rows
  // count as six distinct ids.
  std::set<std::string> names(const std::string& sql_text) {
    std::set<std::string> out;
    for (const auto& r : sql().query(sql_text)) out.insert(db::to_string(r[0]));
    return out;
  }
  // redis-cli prints "1" for EXISTS when the key is there.
  bool has_key(const std::string& name) { return redis.cli("EXISTS vod:" + name) == "1"; }

  // ---- files ----
  std::string at(const std::string& canonical) const { return root.at(canonical).string(); }
  // /var/www/vod/<name> as the cloud import leaves it: a link into the cloud tree.
  void cloud_link(const std::string& name) {
    // The target is made inside the mount point itself, while the link goes through the vod-cloud
    // link. The media entry therefore resolves across two links.
    fs::create_directories(root.at("/home/quorvane/vod-cloud-3/" + name));
    fs::create_directory_symlink(root.at("/home/quorvane/vod-cloud/" + name),
                                 root.at("/var/www/vod/" + name));
  }

  // ---- machine ----
  std::vector<Argv> argvs() { return runner_->argvs(); }
  std::vector<Call> calls() { return runner_->calls(); }
  // What the fake `mount` prints. Tests may replace it before calling run().
  std::string mount_table = kMountTable;
  std::set<std::string> still_mounted;  // canonical paths `mountpoint -q` reports mounted
  // E.g. {"umount -l", 1}. Only argv[1] distinguishes commands, so "rm -rf" does not match
  // "/bin/rm" or the plain "rm <link>".
  std::map<std::string, int> fails;     // argv[0] + " " + argv[1] -> exit status

  std::vector<std::string> lines() const { return console.lines(); }

  testing::TempRoot root;
  // The password is kSecret + "9", matching the pairing described in the constructor.
  testing::RedisServer redis{kSecret + "9"};
  testing::CapturedConsole console;

 private:
  // The fake machine. Failures are checked first, so a listed failure wins even for `mount` or
  // `mountpoint`. Every command not handled below succeeds with no output.
  process::Result play(const Call& call) {
    const Argv& a = call.argv;
    if (a.size() >= 2) {
      if (auto it = fails.find(a[0] + " " + a[1]); it != fails.end()) return {it->second, ""};
    }
    if (a == Argv{"mount"}) return {0, mount_table};
    // `mountpoint -q <path>` answers 0 (mounted) only for a path in still_mounted, compared after
    // resolving it under the root. Any other path answers 1, which the retirement treats as
    // unmounted and removes.
    if (a.size() == 3 && a[0] == "mountpoint") {
      for (const auto& p : still_mounted)
        if (a[2] == at(p)) return {0, ""};
      return {1, ""};
    }
    return {0, ""};
  }

  // Declared after the state play reads. Members are destroyed in reverse order, so fill_ closes
  // first and the runner goes before root and redis.
  testing::ScopedRecordingRunner runner_;
  platform::node_settings::Addresses saved_;
  std::unique_ptr<db::Session> fill_;
};

// Five cloud entries and one local vod, with one pass of run() covering rows, keys, schedules,
// media and the mount.
TEST(StorageSwitch, FullRunTurnsCloudVodsIntoWaitingDownloadsAndRetiresTheMount) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");
  w.schedule("solo", "Solo Title", "COMPLETED", "cloud");
  w.cloud_link("solo");
  // A group with one cloud member and one local member: both go, only the
  // listed one gets a new schedule.
  w.vod(2, "grp-a", 7, "cloud");
  // grp-b is local but shares group 7 with grp-a. It is removed with the group, but as an unlisted
  // vod it prints no line and gets no new schedule.
  w.vod(3, "grp-b", 7, "local");
  w.schedule("grp-a", "Group Title", "COMPLETED", "cloud");
  w.schedule("grp-b", "Group Title B", "COMPLETED", "local");
  w.cloud_link("grp-a");
  // grp-b's media is a plain directory, not a cloud link, and is still removed.
  fs::create_directories(w.root.at("/var/www/vod/grp-b"));
  // No schedule; its link dangles (the share is gone) and still goes.
  w.vod(4, "nosched", std::nullopt, "cloud");
  fs::create_directory_symlink(w.root.at("/home/quorvane/vod-cloud/missing"),
                               w.root.at("/var/www/vod/nosched"));
  // Two titles: listed twice.
  w.vod(5, "twin", std::nullopt, "cloud");
  w.schedule("twin", "Twin One", "COMPLETED", "cloud");
  w.schedule("twin", "Twin Two", "COMPLETED", "cloud");
  w.cloud_link("twin");
  // Untouched local vod.
  w.vod(6, "keeper", std::nullopt, "local");
  w.schedule("keeper", "Keeper", "COMPLETED", "local");

  EXPECT_EQ(run(), 0);

  // Exact stdout: the start line and a blank, one vod line per listed entry in id order (twin
  // twice, grp-b never), then a blank and the done line.
  EXPECT_EQ(w.console.stdout_text(), kStart + "\n\n" + vod_line("solo") + "\n" + vod_line("grp-a") +
                                         "\n" + vod_line("nosched") + "\n" + vod_line("twin") +
                                         "\n" + vod_line("twin") + "\n\n" + kDone + "\n");

  // Only keeper is left in vod and file_location.
  EXPECT_EQ(w.names("SELECT name FROM vod"), (std::set<std::string>{"keeper"}));
  EXPECT_EQ(w.names("SELECT vod_id FROM file_location"), (std::set<std::string>{"6"}));
  // Rows that only foreign keys would have taken stay.
  EXPECT_EQ(w.names("SELECT id_vod FROM metadata").size(), 6u);
  EXPECT_EQ(w.names("SELECT id_vod FROM subtitle").size(), 6u);
  // Group 7's multimedia row outlives both of its vods.
  EXPECT_EQ(w.names("SELECT id FROM multimedia"), (std::set<std::string>{"7"}));
  // Each listed title now has one WAITING schedule with its title and type kept and no end time.
  // nosched gets none, and grp-b's and keeper's schedules are untouched.
  EXPECT_EQ(w.schedules(), (std::multiset<std::string>{
                               "solo|Solo Title|WAITING|cloud|NULL",
                               "grp-a|Group Title|WAITING|cloud|NULL",
                               "grp-b|Group Title B|COMPLETED|local|2026-01-02 03:04:05.000000",
                               "twin|Twin One|WAITING|cloud|NULL",
                               "twin|Twin Two|WAITING|cloud|NULL",
                               "keeper|Keeper|COMPLETED|local|2026-01-02 03:04:05.000000",
                           }));
  // grp-b's key goes with its group even though it is local.
  for (const char* gone : {"solo", "grp-a", "grp-b", "nosched", "twin"})
    EXPECT_FALSE(w.has_key(gone)) << gone;
  EXPECT_TRUE(w.has_key("keeper"));
  // The guard is set. The cloud mode setting itself is left as it was.
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
  EXPECT_EQ(w.setting("isVodCloudActive"), "1");

  // The media removals come first, one per removed vod in id order. Then the retirement runs: read
  // the mount table, unmount the share, drop the vod-cloud link, back up fstab, write a copy, sync
  // and move it in place, and finally remove the share directory once `mountpoint` reports it
  // unmounted.
  const std::string mp = w.at("/home/quorvane/vod-cloud-3");
  EXPECT_EQ(w.argvs(), (std::vector<Argv>{
                           {"/bin/rm", "-rf", w.at("/var/www/vod/solo")},
                           {"/bin/rm", "-rf", w.at("/var/www/vod/grp-a")},
                           {"/bin/rm", "-rf", w.at("/var/www/vod/grp-b")},
                           {"/bin/rm", "-rf", w.at("/var/www/vod/nosched")},
                           {"/bin/rm", "-rf", w.at("/var/www/vod/twin")},
                           {"mount"},
                           {"umount", "-l", mp},
                           {"rm", w.at("/home/quorvane/vod-cloud")},
                           {"sudo", "cp", w.at("/etc/fstab"), w.at("/etc/fstab.bkp")},
                           {"sudo", "cp", "-p", w.at("/etc/fstab"), w.at("/etc/fstab.new")},
                           {"sudo", "tee", w.at("/etc/fstab.new")},
                           {"sudo", "sync", w.at("/etc/fstab.new")},
                           {"sudo", "mv", "-T", w.at("/etc/fstab.new"), w.at("/etc/fstab")},
                           {"mountpoint", "-q", mp},
                           {"rm", "-rf", mp},
                       }));
  const auto calls = w.calls();
  // Media removals run alongside; the machine changes are awaited.
  EXPECT_EQ(calls[0].kind, process::RecordingRunner::Call::Kind::Start);
  // Index 6 is `umount -l`: indexes 0 to 4 are the five media removals and 5 is `mount`.
  EXPECT_EQ(calls[6].kind, process::RecordingRunner::Call::Kind::Run);
  // Index 10 is `sudo tee`. Its input is the fstab with the nfs line for the share dropped.
  EXPECT_EQ(calls[10].options.input, "UUID=0a1b / ext4 errors=remount-ro 0 1\n# cloud backups\n");
}

// Runs that stop before changing anything.
TEST(StorageSwitch, EarlyEndsPrintTheirTwoLinesAndChangeNothing) {
  // The second line for the guard and cloud-mode cases. The no-cloud-vod case expects its own
  // wording, ending in a period; each is matched exactly.
  const std::string nothing = "[Vod Cloud v2.0] - Nenhuma aleração será realizada";
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string location;  // of the one vod
    std::string error;     // prefix of a line before the two, "" for none
    Lines two;
  };
  // " +2 " counts as migrated, so the guard is read as a number that allows blanks and a sign. A
  // missing or non-numeric cloud mode prints an "Error on settings: " line and then reports the
  // mode off, while "0" reports it off with no error.
  const std::vector<Case> cases = {
      {"already migrated",
       {{"isVodCloudActive", "1"}, {"isVodCloudV2Migrated", "1"}},
       "cloud",
       "",
       {"[Vod Cloud v2.0] - Migração do VOD cloud já foi realizada.", nothing}},
      {"guard with blanks and sign",
       {{"isVodCloudActive", "1"}, {"isVodCloudV2Migrated", " +2 "}},
       "cloud",
       "",
       {"[Vod Cloud v2.0] - Migração do VOD cloud já foi realizada.", nothing}},
      {"cloud mode off",
       {{"isVodCloudActive", "0"}},
       "cloud",
       "",
       {"[Vod Cloud v2.0] - Vod Cloud v1 não está habilitado.", nothing}},
      {"no cloud mode row",
       {},
       "cloud",
       "Error on settings: ",
       {"[Vod Cloud v2.0] - Vod Cloud v1 não está habilitado.", nothing}},
      {"cloud mode not a number",
       {{"isVodCloudActive", "yes"}},
       "cloud",
       "Error on settings: ",
       {"[Vod Cloud v2.0] - Vod Cloud v1 não está habilitado.", nothing}},
      {"no cloud vod",
       {{"isVodCloudActive", "1"}},
       "local",
       "",
       {"[Vod Cloud v2.0] - Nenhum VOD do tipo cloud encontrado para migrar.",
        "[Vod Cloud v2.0] - Nenhuma alteração será realizada."}},
  };
  // Each case gets a fresh world, so nothing carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchWorld w;
    for (const auto& [k, v] : c.settings) w.setting(k, v);
    w.vod(1, "solo", std::nullopt, c.location);
    w.schedule("solo", "Solo Title", "COMPLETED", c.location);

    EXPECT_EQ(run(), 0);

    Lines lines = w.lines();
    // Drops the error line, whose tail is not fixed, before comparing the two fixed lines.
    if (!c.error.empty()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines.front(), StartsWith(c.error));
      lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, c.two);
    // No command of any kind ran: no media removal and no mount change.
    EXPECT_TRUE(w.argvs().empty());
    EXPECT_EQ(w.names("SELECT name FROM vod"), (std::set<std::string>{"solo"}));
    EXPECT_EQ(w.schedules().size(), 1u);
    EXPECT_TRUE(w.has_key("solo"));
    // The guard keeps exactly its seeded text, or stays absent.
    EXPECT_EQ(w.setting("isVodCloudV2Migrated"),
              c.settings.count("isVodCloudV2Migrated")
                  ? std::optional<std::string>(c.settings.at("isVodCloudV2Migrated"))
                  : std::nullopt);
  }
}

TEST(StorageSwitch, BrokerDownKeepsRowsScheduleMountAndGuard) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");
  w.schedule("solo", "Solo Title", "COMPLETED", "cloud");
  w.cloud_link("solo");
  // The broker becomes unreachable, while the database is still fine.
  w.point_broker_at(testing::free_port());  // nothing listens there

  EXPECT_EQ(run(), 0);

  const Lines lines = w.lines();
  // The seven lines are: start, blank, error, vod line, kLeft with count 1, blank, done. The error
  // comes before the vod's own line.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], kStart);
  EXPECT_THAT(lines[2], StartsWith("Error deleting VOD solo: "));
  EXPECT_EQ(lines[3], vod_line("solo"));
  EXPECT_EQ(lines[4], kLeft + "1.");
  EXPECT_EQ(lines[6], kDone);
  // The connection error must not echo the secret.
  EXPECT_THAT(w.console.stdout_text(), ::testing::Not(HasSubstr(kSecret)));
  EXPECT_EQ(w.names("SELECT name FROM vod"), (std::set<std::string>{"solo"}));
  EXPECT_EQ(w.names("SELECT vod_id FROM file_location"), (std::set<std::string>{"1"}));
  // The failure stops the vod before its rows are committed. Rows, file location and schedule all
  // stay as seeded.
  EXPECT_EQ(
      w.schedules(),
      (std::multiset<std::string>{"solo|Solo Title|COMPLETED|cloud|2026-01-02 03:04:05.000000"}));
  // The vod is still served from the share: no file goes, nothing unmounted.
  EXPECT_TRUE(w.argvs().empty());
  // The guard stays unset because a cloud vod is left.
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), std::nullopt);
}

// Once the rows are committed the vod is gone for good: a key that cannot
// be deleted is reported, and the title is still rescheduled.
TEST(StorageSwitch, KeyDeletionFailingAfterTheCommitStillReschedules) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");
  w.schedule("solo", "Solo Title", "COMPLETED", "cloud");
  w.cloud_link("solo");
  // Revokes the DEL command for the default user, which a password-only login uses. Connecting and
  // logging in still work, so unlike the broker-down case the rows are committed and only the key
  // removal fails.
  w.redis.cli("ACL SETUSER default -del");

  EXPECT_EQ(run(), 0);

  const Lines lines = w.lines();
  // Six lines with no kLeft line, because no cloud vod row is left.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[2], StartsWith("Error deleting VOD solo: "));
  EXPECT_EQ(lines[3], vod_line("solo"));
  EXPECT_TRUE(w.names("SELECT name FROM vod").empty());
  EXPECT_EQ(w.schedules(), (std::multiset<std::string>{"solo|Solo Title|WAITING|cloud|NULL"}));
  // The key survives the failed DEL.
  EXPECT_TRUE(w.has_key("solo"));
  // The media removal still runs for the committed vod.
  ASSERT_FALSE(w.argvs().empty());
  EXPECT_EQ(w.argvs().front(), (Argv{"/bin/rm", "-rf", w.at("/var/www/vod/solo")}));
}

// Group id 0 is no group: a vod stored with it goes alone, and every other
// vod stored with 0 keeps its row, media and key.
TEST(StorageSwitch, GroupIdZeroRemovesOnlyTheListedVod) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  // Group 0 is stored in both multimedia and vod, so the removal cannot tell it apart from a real
  // group by the row alone.
  w.vod(1, "zero-a", 0, "cloud");
  w.schedule("zero-a", "Zero A", "COMPLETED", "cloud");
  w.cloud_link("zero-a");
  w.vod(2, "zero-local", 0, "local");
  w.schedule("zero-local", "Zero Local", "COMPLETED", "local");
  fs::create_directories(w.root.at("/var/www/vod/zero-local"));

  EXPECT_EQ(run(), 0);

  // Only zero-a is listed. zero-local prints no line despite sharing group 0.
  EXPECT_EQ(w.lines(), (Lines{kStart, "", vod_line("zero-a"), "", kDone}));
  EXPECT_EQ(w.names("SELECT name FROM vod"), (std::set<std::string>{"zero-local"}));
  EXPECT_EQ(w.names("SELECT vod_id FROM file_location"), (std::set<std::string>{"2"}));
  EXPECT_FALSE(w.has_key("zero-a"));
  EXPECT_TRUE(w.has_key("zero-local"));
  EXPECT_EQ(w.schedules(),
            (std::multiset<std::string>{
                "zero-a|Zero A|WAITING|cloud|NULL",
                "zero-local|Zero Local|COMPLETED|local|2026-01-02 03:04:05.000000"}));
  // zero-local's directory exists but is never removed.
  for (const auto& argv : w.argvs())
    EXPECT_NE(argv, (Argv{"/bin/rm", "-rf", w.at("/var/www/vod/zero-local")}));
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
}

// A cloud vod the run could not take away (here one stored without a name)
// is still served from the share: the mount stays and the guard unset.
TEST(StorageSwitch, CloudVodLeftBehindKeepsTheMountAndTheGuardUnset) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");
  w.schedule("solo", "Solo Title", "COMPLETED", "cloud");
  // A cloud vod row with NULL name and no metadata, subtitle or key. The run cannot remove it.
  w.sql().exec("INSERT INTO vod (id, name, available) VALUES (9, NULL, 1)");
  w.sql().exec("INSERT INTO file_location (vod_id, location) VALUES (9, 'cloud')");
  w.sql().commit();

  EXPECT_EQ(run(), 0);

  // Its vod line prints with an empty name, and kLeft counts it as the 1 left.
  EXPECT_EQ(w.lines(),
            (Lines{kStart, "", vod_line("solo"), vod_line(""), kLeft + "1.", "", kDone}));
  EXPECT_EQ(w.names("SELECT id FROM vod"), (std::set<std::string>{"9"}));
  EXPECT_EQ(w.names("SELECT vod_id FROM file_location"), (std::set<std::string>{"9"}));
  EXPECT_EQ(w.schedules(), (std::multiset<std::string>{"solo|Solo Title|WAITING|cloud|NULL"}));
  // Nothing of the mount was touched.
  for (const auto& argv : w.argvs()) EXPECT_EQ(argv.at(0), "/bin/rm");
  EXPECT_TRUE(fs::is_symlink(w.root.at("/home/quorvane/vod-cloud")));
  EXPECT_NE(w.setting("isVodCloudV2Migrated"), "1");
}

// A title is never left removed without its new schedule: when the new
// schedule cannot be written the vod stays as it was, the mount stays, and
// the next run switches it over.
TEST(StorageSwitch, FailedRescheduleKeepsTheVodAndTheMountUntilARerun) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");
  w.schedule("solo", "Solo Title", "COMPLETED", "cloud");
  w.cloud_link("solo");
  // Makes every schedule insert fail with this message, which the run prints.
  w.sql().exec(
      "CREATE TRIGGER no_room BEFORE INSERT ON schedules "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  w.sql().commit();

  EXPECT_EQ(run(), 0);

  Lines lines = w.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "Error while processing schedule for solo: database or disk is full");
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end()),
            (Lines{vod_line("solo"), kLeft + "1.", "", kDone}));
  // With no new schedule, the vod's rows, location, key and old schedule all stay.
  EXPECT_EQ(w.names("SELECT name FROM vod"), (std::set<std::string>{"solo"}));
  EXPECT_EQ(w.names("SELECT vod_id FROM file_location"), (std::set<std::string>{"1"}));
  EXPECT_TRUE(w.has_key("solo"));
  EXPECT_EQ(
      w.schedules(),
      (std::multiset<std::string>{"solo|Solo Title|COMPLETED|cloud|2026-01-02 03:04:05.000000"}));
  EXPECT_TRUE(w.argvs().empty());
  EXPECT_NE(w.setting("isVodCloudV2Migrated"), "1");

  // With the trigger gone, a second run switches the same vod over completely, since the guard was
  // never set.
  w.sql().exec("DROP TRIGGER no_room");
  w.sql().commit();
  EXPECT_EQ(run(), 0);

  EXPECT_TRUE(w.names("SELECT name FROM vod").empty());
  EXPECT_EQ(w.schedules(), (std::multiset<std::string>{"solo|Solo Title|WAITING|cloud|NULL"}));
  EXPECT_FALSE(w.has_key("solo"));
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
}

TEST(StorageSwitch, WrongBrokerPasswordFailsWithoutShowingIt) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");
  // Same length as kSecret, so only the content differs. The broker refuses the login.
  platform::node_settings::set_broker_secret("otherbrokerpasswordprefix0123456789ab");

  EXPECT_EQ(run(), 0);

  EXPECT_THAT(w.console.stdout_text(), HasSubstr("Error deleting VOD solo: "));
  // Checks the distinctive part of the wrong secret, which must not appear in the error text.
  EXPECT_THAT(w.console.stdout_text(), ::testing::Not(HasSubstr("otherbrokerpassword")));
  EXPECT_EQ(w.names("SELECT name FROM vod"), (std::set<std::string>{"solo"}));
}

TEST(StorageSwitch, GuardLeftAtZeroIsSetByTheRun) {
  SwitchWorld w;
  w.setting("isVodCloudActive", "1");
  // A guard stored as "0" does not count as migrated; the run overwrites it with "1".
  w.setting("isVodCloudV2Migrated", "0");
  w.vod(1, "solo", std::nullopt, "cloud");

  EXPECT_EQ(run(), 0);

  EXPECT_EQ(w.lines().back(), kDone);
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
}

TEST(StorageSwitch, NoMountPointSkipsOnlyTheUnmount) {
  SwitchWorld w;
  // Without the nfs line no share is known, so there is no `umount`. solo has no media directory,
  // so no `/bin/rm` appears either.
  w.mount_table = "/dev/sda1 on / type ext4 (rw,relatime)\n";
  w.setting("isVodCloudActive", "1");
  w.vod(1, "solo", std::nullopt, "cloud");

  EXPECT_EQ(run(), 0);

  EXPECT_EQ(w.lines(), (Lines{kStart, "", vod_line("solo"), "", kDone}));
  const std::string mp = w.at("/home/quorvane/vod-cloud-3");
  EXPECT_EQ(w.argvs(), (std::vector<Argv>{
                           {"mount"},
                           {"rm", w.at("/home/quorvane/vod-cloud")},
                           {"sudo", "cp", w.at("/etc/fstab"), w.at("/etc/fstab.bkp")},
                           {"sudo", "cp", "-p", w.at("/etc/fstab"), w.at("/etc/fstab.new")},
                           {"sudo", "tee", w.at("/etc/fstab.new")},
                           {"sudo", "sync", w.at("/etc/fstab.new")},
                           {"sudo", "mv", "-T", w.at("/etc/fstab.new"), w.at("/etc/fstab")},
                           {"mountpoint", "-q", mp},
                           {"rm", "-rf", mp},
                       }));
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
}

// A step of the mount retirement that fails leaves the guard unset, so the
// operator sees the line and nothing claims a finished switch-over; the
// next run, with no cloud vod left, finishes the retirement.
TEST(StorageSwitch, FailingRetirementStepsAreFinishedByTheNextRun) {
  struct Case {
    std::string fail;  // argv[0] + " " + argv[1]
    std::string line;
    bool fstab_cleaned;  // the clean-up ran to its end
  };
  const std::vector<Case> cases = {
      {"umount -l", "Error on settings: Erro ao executar o comando: umount -l ", false},
      {"sudo cp", "Error on set_fstab: Erro ao executar o comando: sudo cp ", false},
      {"rm -rf", "Error on settings: Erro ao executar o comando: rm -rf ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    SwitchWorld w;
    // Makes only this step answer 1; play returns before any other handling for it.
    w.fails[c.fail] = 1;
    w.setting("isVodCloudActive", "1");
    w.vod(1, "solo", std::nullopt, "cloud");

    EXPECT_EQ(run(), 0);

    const Lines lines = w.lines();
    // The six lines are: start, blank, vod line, error, blank, done. The retirement error follows
    // the vod line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[3], StartsWith(c.line));
    EXPECT_EQ(lines[5], kDone);
    // Whether `sudo tee` ran shows whether the fstab clean-up got past its backup. A failed
    // unmount or backup stops it; the final `rm -rf` of the share comes after it.
    bool teed = false;
    for (const auto& a : w.argvs()) teed = teed || (a.size() > 1 && a[1] == "tee");
    EXPECT_EQ(teed, c.fstab_cleaned);
    EXPECT_NE(w.setting("isVodCloudV2Migrated"), "1");
    // The vod itself was switched over all the same.
    EXPECT_TRUE(w.names("SELECT name FROM vod").empty());

    w.fails.clear();
    const std::size_t before = w.argvs().size();
    const std::size_t lines_before = w.lines().size();
    EXPECT_EQ(run(), 0);

    const Lines now = w.lines();
    const Lines rerun(now.begin() + lines_before, now.end());
    // No vod lines on the rerun because no cloud vod is left, yet the retirement runs again.
    EXPECT_EQ(rerun, (Lines{kStart, "", "", kDone}));
    const std::vector<Argv> all = w.argvs();
    const std::vector<Argv> argvs(all.begin() + before, all.end());
    const std::string mp = w.at("/home/quorvane/vod-cloud-3");
    // Each retirement step runs exactly once on the rerun, including those that had already
    // succeeded the first time.
    for (const Argv& step :
         {Argv{"umount", "-l", mp}, Argv{"rm", w.at("/home/quorvane/vod-cloud")},
          Argv{"sudo", "cp", w.at("/etc/fstab"), w.at("/etc/fstab.bkp")}, Argv{"rm", "-rf", mp}})
      EXPECT_EQ(std::count(argvs.begin(), argvs.end(), step), 1) << step.at(0) << " " << step.at(1);
    EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
  }
}

TEST(StorageSwitch, MountRetirementRemovesOnlyLinksAndUnmountedMountPoints) {
  SwitchWorld w;
  const auto dir = [&](const std::string& name) {
    fs::create_directories(w.root.at("/home/quorvane/" + name));
  };
  dir("vod-cloud-5");      // a second share, still mounted
  dir("vod-cloud-12");     // stale, unmounted
  dir("vod-cloud-3.bak");  // not a mount point name
  dir("vod-cloudy");       // not a mount point name
  dir("vod");              // the node's own media
  fs::create_directory_symlink(w.root.at("/home/quorvane/vod"),
                               w.root.at("/home/quorvane/vod-cloud-9"));
  // Only vod-cloud-5 answers `mountpoint` with 0, so it is the only numbered directory kept.
  w.still_mounted = {"/home/quorvane/vod-cloud-5"};

  // Calls the retirement directly, without settings or vods.
  StorageSwitch program;
  EXPECT_TRUE(program.disable_cloud());

  const std::string home = w.at("/home/quorvane");
  // Only names of the form vod-cloud-<digits> are checked, in string order (12, 3, 5, 9).
  // vod-cloud-3.bak, vod-cloudy and vod are never touched. vod-cloud-3 is unmounted first and
  // then, being reported unmounted, removed.
  EXPECT_EQ(w.argvs(), (std::vector<Argv>{
                           {"mount"},
                           {"umount", "-l", home + "/vod-cloud-3"},
                           {"rm", home + "/vod-cloud"},
                           {"sudo", "cp", w.at("/etc/fstab"), w.at("/etc/fstab.bkp")},
                           {"sudo", "cp", "-p", w.at("/etc/fstab"), w.at("/etc/fstab.new")},
                           {"sudo", "tee", w.at("/etc/fstab.new")},
                           {"sudo", "sync", w.at("/etc/fstab.new")},
                           {"sudo", "mv", "-T", w.at("/etc/fstab.new"), w.at("/etc/fstab")},
                           {"mountpoint", "-q", home + "/vod-cloud-12"},
                           {"rm", "-rf", home + "/vod-cloud-12"},
                           {"mountpoint", "-q", home + "/vod-cloud-3"},
                           {"rm", "-rf", home + "/vod-cloud-3"},
                           {"mountpoint", "-q", home + "/vod-cloud-5"},
                           // A link is removed, never followed.
                           {"rm", home + "/vod-cloud-9"},
                       }));
  // A retirement that succeeds prints nothing.
  EXPECT_TRUE(w.lines().empty());
}

TEST(StorageSwitch, MediaRemovalStaysInsideTheMediaRoot) {
  SwitchWorld w;
  fs::create_directories(w.root.at("/var/www/vod/dir"));
  w.root.write("/var/www/vod/file", "x");
  w.root.write("/var/www/secret/keep", "x");
  fs::create_directory_symlink(w.root.at("/var/www/secret"), w.root.at("/var/www/vod/link"));
  struct Case {
    std::string name;
    bool removed;
  };
  // Only an existing directory or link directly under the media root is removed. A plain file, a
  // missing name, an empty name, "." and "..", and any path that climbs out of the root are
  // skipped. `rm -rf` on the link removes the link itself, not the secret directory it points to.
  const std::vector<Case> cases = {
      {"dir", true}, {"link", true}, {"file", false}, {"absent", false},
      {"", false},   {".", false},   {"..", false},   {"../secret", false},
  };
  StorageSwitch program;
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    const auto before = w.argvs().size();
    // Called directly. Each call adds at most one recorded command, so counting before and after
    // isolates it.
    program.delete_disk_files(c.name);
    const auto argvs = w.argvs();
    if (c.removed) {
      ASSERT_EQ(argvs.size(), before + 1);
      EXPECT_EQ(argvs.back(), (Argv{"/bin/rm", "-rf", w.at("/var/www/vod/" + c.name)}));
    } else {
      EXPECT_EQ(argvs.size(), before);
    }
  }
}

TEST(StorageSwitch, FailedRescheduleKeepsTheOldSchedule) {
  SwitchWorld w;
  w.schedule("solo", "Solo Title", "COMPLETED", "cloud");

  StorageSwitch program;
  // A schedule needs a title: the insert fails after the delete.
  EXPECT_FALSE(program.reschedule_vod({"solo", std::nullopt}));

  // The failure is reported on one line.
  ASSERT_EQ(w.lines().size(), 1u);
  EXPECT_THAT(w.lines()[0], StartsWith("Error while processing schedule for solo: "));
  // The old schedule survives even though the delete ran before the failed insert.
  EXPECT_EQ(
      w.schedules(),
      (std::multiset<std::string>{"solo|Solo Title|COMPLETED|cloud|2026-01-02 03:04:05.000000"}));
}

TEST(StorageSwitch, WaitsForAWriterHoldingTheDatabase) {
  SwitchWorld w;
  std::atomic<bool> locked{false};
  std::atomic<bool> done{false};
  // The main thread's id, which the engine thread watches for the program blocking on the lock.
  const pid_t program_tid = ::gettid();
  // The engine, writing: it holds the write lock until the program waits
  // for it (or gave up, which fails below).
  std::thread engine([&] {
    // A separate connection, as the running engine would have.
    db::Session s("media", std::make_unique<db::Connection>(w.root.at("/var/db/vod/media.db")));
    // The uncommitted insert keeps this connection's write lock held until the commit below.
    s.exec("INSERT INTO settings (key, value) VALUES ('isVodCloudActive', '1')");
    locked = true;
    // Holds the lock until the program's thread is seen sleeping, that is waiting on the lock, or
    // until the test gives up. A program that fails at once instead of waiting makes the EXPECT
    // below fail.
    EXPECT_TRUE(testing::eventually([&] { return done.load() || testing::sleeping(program_tid); }));
    s.commit();
  });
  // The join must come before FAIL returns, because destroying a joinable std::thread calls
  // std::terminate.
  if (!testing::eventually([&] { return locked.load(); })) {
    done = true;
    engine.join();
    FAIL() << "the engine never wrote";
  }

  StorageSwitch program;
  // Tries to write the guard while the engine holds the lock. It must wait rather than fail.
  const bool written = program.set_migrated_info();
  // Releases the engine if the call returned without ever sleeping, so the join cannot hang.
  done = true;
  engine.join();

  EXPECT_TRUE(written);
  EXPECT_TRUE(w.lines().empty());
  EXPECT_EQ(w.setting("isVodCloudV2Migrated"), "1");
}

TEST(StorageSwitch, ProgramTakesTheRootFromItsOptionOrEnvironment) {
  testing::TempRoot root;
  migrate(root.dir());
  {
    db::Session s("media", std::make_unique<db::Connection>(root.at("/var/db/vod/media.db")));
    // With the guard set, the program ends early with its two lines and needs neither the broker
    // nor any command.
    s.exec("INSERT INTO settings (key, value) VALUES ('isVodCloudV2Migrated', '1')");
    s.commit();
  }
  const Lines expected = {"[Vod Cloud v2.0] - Migração do VOD cloud já foi realizada.",
                          "[Vod Cloud v2.0] - Nenhuma aleração será realizada"};
  process::RealRunner real;
  process::Options capture;
  capture.capture_output = true;
  // The same binary gets its root once from --root and once from VOD_ROOT in its environment. Both
  // runs must find this root's guard and print the same two lines.
  for (const auto& argv : {Argv{STORAGE_SWITCH_BINARY, "--root", root.dir().string()},
                           Argv{"env", "VOD_ROOT=" + root.dir().string(), STORAGE_SWITCH_BINARY}}) {
    const auto result = real.run(argv, capture);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, expected[0] + "\n" + expected[1] + "\n");
  }
}

}  // namespace
}  // namespace qvn::storage_switch
