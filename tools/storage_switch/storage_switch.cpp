#include "tools/storage_switch/storage_switch.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/console.hpp"
#include "platform/fstab.hpp"
#include "platform/media_tables.hpp"
#include "platform/node_settings.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pytext.hpp"

namespace qvn::storage_switch {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace media_tables = platform::media_tables;
namespace process = platform::process;
using platform::console::line;
using platform::paths::resolve;

namespace {

constexpr const char* kPrefix = "[Vod Cloud v2.0] - ";
constexpr const char* kCloudActive = "isVodCloudActive";
constexpr const char* kMigrated = "isVodCloudV2Migrated";

std::string command_text(const process::Argv& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// Runs a command to its end with its output discarded; a command that
// fails is an error, so nothing counts as done that did not happen.
void run_checked(const process::Argv& argv, std::optional<std::string> input = std::nullopt) {
  process::Options options;
  options.discard_output = true;
  options.input = std::move(input);
  if (process::runner().run(argv, options).exit_status != 0) {
    throw std::runtime_error("Erro ao executar o comando: " + command_text(argv));
  }
}

// The first schedule of the vod, when it has one, becomes a WAITING
// "cloud" one with the entry's title. Leaves the transaction open.
void replace_schedule(db::Session& s, const CloudEntry& vod) {
  const auto& map = Schedule::mapping();
  const auto first = s.first(map.select("WHERE vod_id = ?"), vod.vod_id);
  if (!first) return;
  const Schedule old = map.from_row(*first);
  s.exec("DELETE FROM schedules WHERE id = ?", old.id);
  s.exec(
      "INSERT INTO schedules (vod_id, title_metadata, status, download_type) "
      "VALUES (?, ?, ?, ?)",
      vod.vod_id, vod.title_metadata, "WAITING", "cloud");
}

bool is_mount_point_name(const std::string& name) {
  static const std::regex pattern("vod-cloud-[0-9]+");
  return std::regex_match(name, pattern);
}

}  // namespace

// ---- table mappings ----
// The shared declarations of the tables, each column bound to the member of
// its name.

const db::Mapping<Subtitle>& Subtitle::mapping() {
  static const auto m = media_tables::subtitle_mapping<Subtitle>();
  return m;
}

const db::Mapping<Multimedia>& Multimedia::mapping() {
  static const auto m = media_tables::multimedia_mapping<Multimedia>();
  return m;
}

const db::Mapping<MetadataVod>& MetadataVod::mapping() {
  static const auto m = media_tables::metadata_mapping<MetadataVod>();
  return m;
}

const db::Mapping<Setting>& Setting::mapping() {
  static const auto m = media_tables::settings_mapping<Setting>();
  return m;
}

const db::Mapping<FileLocation>& FileLocation::mapping() {
  static const auto m = media_tables::file_location_mapping<FileLocation>();
  return m;
}

const db::Mapping<Schedule>& Schedule::mapping() {
  static const auto m = media_tables::schedules_mapping<Schedule>();
  return m;
}

const db::Mapping<Vod>& Vod::mapping() {
  static const auto m = media_tables::vod_mapping<Vod>();
  return m;
}

// ---- the program ----

StorageSwitch::StorageSwitch() {
  // No connection hooks: this handle neither enforces foreign keys nor
  // changes the journal mode. The busy timeout of every connection lets a
  // running engine's write finish instead of failing at once.
  db_.declare(Subtitle::mapping().table());
  db_.declare(Multimedia::mapping().table());
  db_.declare(MetadataVod::mapping().table());
  db_.declare(Setting::mapping().table());
  db_.declare(FileLocation::mapping().table());
  db_.declare(Schedule::mapping().table());
  db_.declare(Vod::mapping().table());
  app_.config.track_modifications = false;
  app_.config.database_uri = DATABASE_URL;
  app_.config.binds = {{db::kMediaBind, DATABASE_URL}};
  db_.init_app(app_);
}

StorageSwitch::~StorageSwitch() = default;

platform::redis::Pool& StorageSwitch::broker() {
  if (!broker_) {
    const auto addresses = platform::node_settings::addresses();
    platform::redis::Config config;
    config.host = addresses.broker_host;
    config.port = addresses.broker_port;
    // The level-9 broker's password, as the engine's client has it.
    config.password = platform::node_settings::broker_secret() + "9";
    config.max_idle = 1;
    broker_ = std::make_unique<platform::redis::Pool>(std::move(config));
  }
  return *broker_;
}

void StorageSwitch::main() {
  const auto migrated = is_already_migrated();
  if (migrated && *migrated) {
    line(std::string(kPrefix) + "Migração do VOD cloud já foi realizada.");
    line(std::string(kPrefix) + "Nenhuma aleração será realizada");
    return;
  }
  const auto cloud = is_cloud();
  if (!cloud || !*cloud) {
    line(std::string(kPrefix) + "Vod Cloud v1 não está habilitado.");
    line(std::string(kPrefix) + "Nenhuma aleração será realizada");
    return;
  }
  const auto list = get_cloud_list();
  // No cloud vod left after an earlier run removed them: that run's
  // retirement of the mount is finished below.
  if (!list || (list->empty() && !switch_over_begun())) {
    line(std::string(kPrefix) + "Nenhum VOD do tipo cloud encontrado para migrar.");
    line(std::string(kPrefix) + "Nenhuma alteração será realizada.");
    return;
  }
  line(std::string(kPrefix) + "Iniciando migração para Versao 2.0. \n");

  // The vods removed so far; their listed titles were rescheduled in the
  // same transaction.
  std::set<std::string> removed;
  bool rescheduled = true;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const CloudEntry& entry = (*list)[i];
    if (!removed.count(entry.vod_id)) {
      const Removal removal = delete_vod(entry, std::span(*list).subspan(i));
      if (removal.kind == Removal::Kind::Removed) {
        removed.insert(removal.names.begin(), removal.names.end());
      } else if (removal.kind == Removal::Kind::NotFound) {
        rescheduled = reschedule_vod(entry) && rescheduled;
      }
    }
    line("-- Vod: " + entry.vod_id + " - Aguardando download dos dados da storage.");
  }

  // A cloud vod still listed is served from the share: the mount stays and
  // the guard stays unset, so the next run takes it up again.
  const auto left = cloud_vods_left();
  if (left && *left > 0) {
    line(std::string(kPrefix) + "A montagem NFS foi mantida: VODs do tipo cloud restantes: " +
         std::to_string(*left) + ".");
  } else if (left && rescheduled && disable_cloud()) {
    set_migrated_info();
  }

  line("");
  line(std::string(kPrefix) + "Processamento concluído!");
}

std::optional<std::vector<CloudEntry>> StorageSwitch::get_cloud_list() {
  db::SessionScope scope(db_);
  try {
    auto& s = db_.session();
    // One entry per vod and title, in stored order so the report is stable.
    const auto rows = s.query(
        "SELECT vod.id, vod.name, schedules.title_metadata FROM vod "
        "JOIN file_location ON file_location.vod_id = vod.id "
        "LEFT OUTER JOIN schedules ON schedules.vod_id = vod.name "
        "WHERE file_location.location = ? "
        "GROUP BY vod.id, schedules.title_metadata "
        "ORDER BY vod.id, min(schedules.id)",
        "cloud");
    std::vector<CloudEntry> list;
    list.reserve(rows.size());
    for (const auto& row : rows) {
      list.push_back({row.get<std::string>(1).value_or(""), row.get<std::string>(2)});
    }
    return list;
  } catch (const std::exception& e) {
    line(std::string("Erro ao buscar lista de cloud: ") + e.what());
    return std::nullopt;
  }
}

Removal StorageSwitch::delete_vod(const CloudEntry& vod, std::span<const CloudEntry> titles) {
  const std::string& name = vod.vod_id;
  db::SessionScope scope(db_);  // rolls back whatever a failure left pending
  std::vector<Vod> doomed;
  std::set<std::string> names;
  try {
    auto& s = db_.session();
    const auto& map = Vod::mapping();
    const auto first = s.first(map.select("WHERE name = ?"), name);
    if (!first) return {Removal::Kind::NotFound, {}};
    const Vod found = map.from_row(*first);
    if (!found.id_multimedia || *found.id_multimedia == 0) {
      doomed.push_back(found);
    } else {
      for (const auto& row : s.query(map.select("WHERE id_multimedia = ?"), *found.id_multimedia))
        doomed.push_back(map.from_row(row));
      if (doomed.empty()) throw std::runtime_error("multimedia group without vods");
    }
    // An unreachable broker fails here, before any row or file goes.
    broker().command({"PING"});
    // Foreign keys are not enforced on this connection: the file
    // locations are deleted explicitly, before their vod.
    for (const auto& v : doomed) {
      s.exec("DELETE FROM file_location WHERE vod_id = ?", v.id);
      s.exec("DELETE FROM vod WHERE id = ?", v.id);
      if (v.name) names.insert(*v.name);
    }
    // Once a vod is gone the switch-over has begun, whatever follows.
    s.insert_missing(Setting::mapping().table(),
                     Setting::mapping().values(Setting{.key = kMigrated, .value = "0"}));
  } catch (const std::exception& e) {
    line("Error deleting VOD " + name + ": " + e.what());
    return {Removal::Kind::Failed, {}};
  }
  const CloudEntry* current = nullptr;
  try {
    auto& s = db_.session();
    for (const auto& title : titles) {
      if (!names.count(title.vod_id)) continue;
      current = &title;
      replace_schedule(s, title);
    }
    current = nullptr;
    s.commit();
  } catch (const std::exception& e) {
    if (current)
      line("Error while processing schedule for " + current->vod_id + ": " + e.what());
    else
      line("Error deleting VOD " + name + ": " + e.what());
    return {Removal::Kind::Failed, {}};
  }
  // The rows are gone for good; media and keys follow them.
  try {
    for (const auto& v : doomed) {
      const std::string member = v.name.value_or("");
      delete_disk_files(member);
      broker().del("vod:" + member);
    }
  } catch (const std::exception& e) {
    line("Error deleting VOD " + name + ": " + e.what());
  }
  return {Removal::Kind::Removed, {names.begin(), names.end()}};
}

void StorageSwitch::delete_disk_files(const std::string& vod_id) {
  if (!platform::paths::is_single_component(vod_id)) return;
  const fs::path path = resolve(std::string(kVodRoot) + vod_id);
  std::error_code ec;
  const bool link = fs::is_symlink(fs::symlink_status(path, ec));
  if (!link && !fs::is_directory(fs::symlink_status(path, ec))) return;
  process::Options quiet;
  quiet.discard_output = true;
  // No trailing slash: a link is removed, its target left alone.
  process::runner().start({"/bin/rm", "-rf", path.string()}, quiet);
}

bool StorageSwitch::reschedule_vod(const CloudEntry& vod) {
  db::SessionScope scope(db_);  // an unfinished transaction is dropped
  try {
    auto& s = db_.session();
    replace_schedule(s, vod);
    s.commit();
    return true;
  } catch (const std::exception& e) {
    line("Error while processing schedule for " + vod.vod_id + ": " + e.what());
    return false;
  }
}

std::optional<std::string> StorageSwitch::get_mountpoint() {
  process::Options capture;
  capture.capture_output = true;
  const process::Result table = process::runner().run({"mount"}, capture);
  static const std::regex pattern(R"(/home/quorvane/vod-cloud-[0-9]+\b)");
  std::smatch match;
  if (std::regex_search(table.output, match, pattern)) return match.str();
  return std::nullopt;
}

bool StorageSwitch::set_fstab() {
  try {
    platform::fstab::remove_cloud_mount_lines(
        [](const process::Argv& argv, const std::optional<std::string>& input) {
          run_checked(argv, input);
        });
    return true;
  } catch (const std::exception& e) {
    line(std::string("Error on set_fstab: ") + e.what());
    return false;
  }
}

std::optional<bool> StorageSwitch::read_flag(const std::string& key, bool missing_is_error) {
  db::SessionScope scope(db_);
  try {
    auto& s = db_.session();
    const auto& map = Setting::mapping();
    const auto row = s.first(map.select("WHERE key = ?"), key);
    if (!row) {
      if (missing_is_error) throw std::runtime_error("setting " + key + " not found");
      return false;
    }
    const Setting setting = map.from_row(*row);
    if (!setting.value) throw std::runtime_error("setting " + key + " has no value");
    return platform::pytext::to_int(*setting.value) != 0;
  } catch (const std::exception& e) {
    line(std::string("Error on settings: ") + e.what());
    return std::nullopt;
  }
}

bool StorageSwitch::switch_over_begun() {
  db::SessionScope scope(db_);
  try {
    return db_.session().first("SELECT 1 FROM settings WHERE key = ?", kMigrated).has_value();
  } catch (const std::exception& e) {
    line(std::string("Error on settings: ") + e.what());
    return false;
  }
}

std::optional<long long> StorageSwitch::cloud_vods_left() {
  db::SessionScope scope(db_);
  try {
    const auto rows = db_.session().query(
        "SELECT DISTINCT vod.id FROM vod "
        "JOIN file_location ON file_location.vod_id = vod.id "
        "WHERE file_location.location = ?",
        "cloud");
    return static_cast<long long>(rows.size());
  } catch (const std::exception& e) {
    line(std::string("Erro ao buscar lista de cloud: ") + e.what());
    return std::nullopt;
  }
}

std::optional<bool> StorageSwitch::is_cloud() { return read_flag(kCloudActive, true); }

std::optional<bool> StorageSwitch::is_already_migrated() { return read_flag(kMigrated, false); }

bool StorageSwitch::set_migrated_info() {
  db::SessionScope scope(db_);
  try {
    auto& s = db_.session();
    // An upsert: a guard row left at "0" is set, not refused.
    s.merge(Setting::mapping().table(),
            Setting::mapping().values(Setting{.key = kMigrated, .value = "1"}));
    s.commit();
    return true;
  } catch (const std::exception& e) {
    line(std::string("Error on settings: ") + e.what());
    return false;
  }
}

bool StorageSwitch::disable_cloud() {
  try {
    // No mount point: nothing to unmount, the rest of the clean-up still
    // applies (a share unmounted by hand leaves its link and fstab line).
    if (const auto mount_point = get_mountpoint())
      run_checked({"umount", "-l", resolve(*mount_point).string()});
    const fs::path link = resolve(kCloudLink);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec))) run_checked({"rm", link.string()});
  } catch (const std::exception& e) {
    line(std::string("Error on settings: ") + e.what());
    return false;
  }
  bool done = set_fstab();
  try {
    remove_cloud_entries();
  } catch (const std::exception& e) {
    line(std::string("Error on settings: ") + e.what());
    done = false;
  }
  return done;
}

// The per-peer mount points that are no longer mounted; a link of that name
// is removed, never followed, and nothing else in the home directory is
// touched.
void StorageSwitch::remove_cloud_entries() {
  const fs::path home = resolve(kHome);
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (is_mount_point_name(name)) entries.push_back(entry.path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      run_checked({"rm", path.string()});
    } else if (fs::is_directory(status)) {
      process::Options quiet;
      quiet.discard_output = true;
      quiet.discard_error = true;
      const bool mounted =
          process::runner().run({"mountpoint", "-q", path.string()}, quiet).exit_status == 0;
      if (!mounted) run_checked({"rm", "-rf", path.string()});
    }
  }
}

int run() {
  try {
    StorageSwitch program;
    program.main();
  } catch (const std::exception& e) {
    // Every step reports its own failures; this is only the last resort.
    line(std::string("Error: ") + e.what());
  }
  return 0;
}

}  // namespace qvn::storage_switch
