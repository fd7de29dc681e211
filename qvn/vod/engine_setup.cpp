#include "qvn/vod/engine_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pytext.hpp"
#include "qvn/vod/broker_setup.hpp"
#include "qvn/vod/settings_store.hpp"

namespace qvn::vod::engine_settings {
namespace {

namespace console = platform::console;
namespace paths = platform::paths;
namespace process = platform::process;
namespace rest = platform::rest;
namespace fs = std::filesystem;

constexpr const char* kConfigDir = "/usr/local/etc/vod";
constexpr const char* kBackupDir = "/var/backups/vod";
constexpr const char* kDatabaseDir = "/var/db/vod";

// Backups share file names: one at a time within the process.
std::mutex backup_mu;

void start(const std::string& service) {
  auto result = process::runner().run({"service", service, "start"});
  if (result.exit_status != 0) {
    throw std::runtime_error("service " + service + " start exited with status " +
                             std::to_string(result.exit_status));
  }
}

}  // namespace

// ---- engine set-up ----

void engine_setup(const Json& iface, const Json& origin) {
  // Without an interface both brokers would be bound to loopback alone, and
  // the file would lose `mode` and `origin`.
  if (iface.is_null()) throw std::invalid_argument(broker_setup::kWildcardInterfaceMessage);
  check_iface_value(iface);
  check_host_value("origin", origin);
  console::line(platform::pytext::str(Json{{"iface", iface}, {"origin", origin}}));

  std::lock_guard sequence(setup_mutex());
  // The set-up replaces the whole file: only `iface` stays.
  save(Json{{"iface", iface}});
  if (!broker_setup::BrokerConfig::setup(9, true, iface)) {
    throw std::runtime_error("the level-9 broker configuration could not be written");
  }
  start("vod-b9");
  if (!broker_setup::BrokerConfig::setup(7, true, iface)) {
    throw std::runtime_error("the level-7 broker configuration could not be written");
  }
  start("vod-b7");
  load_settings();
}

// ---- backup ----

namespace {

// Names in listing order (the directory's own order, not sorted).
std::vector<std::string> list_names(const std::string& canonical) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(paths::resolve(canonical), ec);
  if (ec) throw std::system_error(ec, "cannot list " + canonical);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw std::system_error(ec, "cannot list " + canonical);
  return names;
}

// A database name the SQLite shell's ".backup" takes literally and that no
// tool reads as an option.
bool is_safe_database_name(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

// Runs a step of the backup; an exit status above `tolerated` fails it.
void run_checked(const process::Argv& argv, const fs::path& cwd, int tolerated = 0) {
  process::Options options;
  options.cwd = cwd;
  auto result = process::runner().run(argv, options);
  if (result.exit_status < 0 || result.exit_status > tolerated) {
    throw std::runtime_error(argv[0] + " exited with status " + std::to_string(result.exit_status));
  }
}

// tar exits 1 when a file changed while it read it (a settings file
// replaced meanwhile): the member is still whole, as one or the other
// version. 2 and above are errors.
constexpr int kTarChangedWhileRead = 1;

// What a failed backup leaves: the uncompressed archive built so far stays
// (unless nothing was added to it: then it is only the empty file made at
// the start); a compressed archive stays only once gzip has completed it,
// so a half-written one is never left to be served.
class BackupCleanup {
 public:
  BackupCleanup(fs::path tar, fs::path gz) : tar_(std::move(tar)), gz_(std::move(gz)) {}
  BackupCleanup(const BackupCleanup&) = delete;
  BackupCleanup& operator=(const BackupCleanup&) = delete;
  ~BackupCleanup() {
    if (done_) return;
    std::error_code ec;
    if (!compressed_) fs::remove(gz_, ec);
    if (fs::is_regular_file(tar_, ec) && fs::file_size(tar_, ec) == 0 && !ec) fs::remove(tar_, ec);
  }
  void compressed() { compressed_ = true; }
  void done() { done_ = true; }

 private:
  fs::path tar_;
  fs::path gz_;
  bool compressed_ = false;
  bool done_ = false;
};

}  // namespace

BackupArchive make_backup() {
  std::lock_guard lock(backup_mu);
  BackupArchive archive;
  archive.stamp = platform::pytext::strftime(platform::clock::now_utc(), "%Y%m%dT%H%M%SZ");
  const std::string tar_name = "vod." + archive.stamp + ".tar";
  const std::string gz_name = tar_name + ".gz";
  const fs::path work = paths::resolve(kBackupDir);
  if (!fs::is_directory(work)) {
    throw std::runtime_error(std::string("the backup directory ") + kBackupDir + " is missing");
  }
  // An archive left by an earlier backup of the same second is never served
  // nor appended to.
  std::error_code ec;
  fs::remove(work / tar_name, ec);
  fs::remove(work / gz_name, ec);
  BackupCleanup cleanup(work / tar_name, work / gz_name);

  // The archive exists from the start with its final mode; gzip keeps it.
  int fd = ::open((work / tar_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tar_name);
  ::fchmod(fd, 0600);
  ::close(fd);

  const std::string root = paths::root().string();
  std::size_t members = 0;
  for (const auto& name : list_names(kConfigDir)) {
    if (!name.ends_with(".yml") && !name.ends_with(".json")) continue;
    // Added relative to the root, so members are "usr/local/etc/vod/<name>".
    run_checked(
        {"tar", "-rf", tar_name, "-C", root, "--", std::string(kConfigDir + 1) + "/" + name}, work,
        kTarChangedWhileRead);
    ++members;
  }
  for (const auto& name : list_names(kDatabaseDir)) {
    if (!name.ends_with(".db")) continue;
    if (!is_safe_database_name(name)) {
      throw std::runtime_error("cannot back up the database file '" + name +
                               "': unsupported characters in its name");
    }
    const fs::path db = paths::resolve(std::string(kDatabaseDir) + "/" + name);
    run_checked({"sqlite3", db.string(), ".backup " + name}, work);
    fs::permissions(work / name, fs::perms::owner_read | fs::perms::owner_write, ec);
    run_checked({"tar", "-rf", tar_name, "--", name}, work, kTarChangedWhileRead);
    ++members;
  }
  if (members == 0) throw std::runtime_error("nothing to back up");
  run_checked({"gzip", tar_name}, work);
  cleanup.compressed();

  // Opened under the lock: a later backup of the same second replaces the name.
  archive.file = std::make_shared<const platform::rest::FileBody>(work / gz_name, gz_name);
  archive.filename = node_name() + ".vod." + archive.stamp + ".tar.gz";
  cleanup.done();
  return archive;
}

// ---- resources ----

Engine::Engine() {
  parser_.add_argument("iface", rest::ArgType::Str, false, rest::Location::Json);
  parser_.add_argument("origin", rest::ArgType::Str, false, rest::Location::Json);
}

rest::Response Engine::options(const rest::Request&) {
  rest::Response response = rest::Response::empty(200);
  response.headers = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Headers", "Accept,Content-Type"},
                      {"Access-Control-Allow-Methods", "GET,PUT,POST,DELETE"}};
  return response;
}

std::optional<std::string> engine_body_error(const rest::Request& request) {
  if (request.body.empty()) return std::nullopt;
  std::string type = request.header("Content-Type").value_or("");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool json_type = type == "application/json" ||
                         (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0);
  if (json_type) {
    const Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_discarded() && body.is_object()) return std::nullopt;
  }
  return std::string(kEngineBodyMessage);
}

// Any other failure escapes to the REST layer, which answers 500 without
// the failure's text (it names paths and exit statuses).
rest::Response Engine::post(const rest::Request& request) {
  // A body that is not a JSON object would otherwise read as no values and
  // reset the node's interface.
  if (auto error = engine_body_error(request)) {
    throw rest::HttpError(400, Json{{"status", "400"}, {"message", *error}}, *error);
  }
  Json args = parser_.parse_args(request);
  try {
    engine_setup(args["iface"], args["origin"]);
  } catch (const std::invalid_argument& e) {
    throw rest::HttpError(400, Json{{"status", "400"}, {"message", e.what()}}, e.what());
  }
  return rest::Response::json(nullptr, 200);
}

rest::Response Backup::get(const rest::Request&) {
  BackupArchive archive = make_backup();
  return rest::Response::file_body(
      std::move(archive.file), "application/gzip",
      {{"Content-Disposition", "attachment; filename=" + archive.filename}});
}

}  // namespace qvn::vod::engine_settings
