#include "qvn/vod/content_api/verification.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/content_api/tables.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace verification {

namespace {

using vod_entities::Vod;

constexpr const char* kUpstreamTime = "%Y-%m-%dT%H:%M:%S.%f";
constexpr const char* kMediaRoot = "/var/www/vod";
constexpr const char* kNoSchedule = "VOD does not exist in the schedule: ";

platform::db::Session& session() { return store_link::DB.session(); }

std::vector<Vod> vods_where(const char* tail) {
  return session().all_of<Vod>(Vod::mapping().select(tail));
}

std::string name_of(const Vod& vod) { return vod.name.value_or("None"); }

// The JSON body of an upstream answer with the status the caller requires.
Json expect(const platform::http::Response& answer, int status) {
  if (answer.status != status) throw std::runtime_error(outbound::ucatalog_failure(answer));
  return answer.json();
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The three steps of the notice, with the frame's texts.
void rebase_notice() { media_rebase(); }

// ---- media removal ----

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string failure(const std::string& shown, int error) {
  return shown + ": " + std::strerror(error);
}

// Removes the directory `name` of the directory `parent` with its whole
// content. Entries are opened relative to their parent with O_NOFOLLOW, so a
// link swapped in at any moment is removed as a link, never followed.
void remove_tree_at(int parent, const std::string& name, const std::string& shown,
                    std::vector<std::string>& failures) {
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int error = errno;
    if (error == ENOTDIR || error == ELOOP) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
        failures.push_back(failure(shown, errno));
    } else if (error != ENOENT) {
      failures.push_back(failure(shown, error));
    }
    return;
  }
  DIR* listing = ::fdopendir(dir.get());
  if (listing == nullptr) {
    failures.push_back(failure(shown, errno));
    return;
  }
  const int fd = dir.release();                       // owned by the listing now
  std::vector<std::pair<std::string, bool>> entries;  // name, may be a directory
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    entries.emplace_back(child, entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
  }
  if (errno != 0) failures.push_back(failure(shown, errno));
  for (const auto& [child, maybe_dir] : entries) {
    const std::string child_shown = shown + "/" + child;
    if (maybe_dir) {
      remove_tree_at(fd, child, child_shown, failures);
    } else if (::unlinkat(fd, child.c_str(), 0) != 0 && errno != ENOENT) {
      failures.push_back(failure(child_shown, errno));
    }
  }
  ::closedir(listing);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    failures.push_back(failure(shown, errno));
}

}  // namespace

std::vector<std::string> remove_media(const std::string& vod_name) {
  std::vector<std::string> failures;
  if (!Vod::media_directory(vod_name)) return failures;
  const std::string shown = std::string(kMediaRoot) + "/" + vod_name;
  Fd root(::open(platform::paths::resolve(kMediaRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    if (errno != ENOENT) failures.push_back(failure(kMediaRoot, errno));
    return failures;
  }
  struct stat st {};
  if (::fstatat(root.get(), vod_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) failures.push_back(failure(shown, errno));
    return failures;
  }
  // A plain file or a link (a cloud-imported vod) is not a media directory.
  if (!S_ISDIR(st.st_mode)) return failures;
  remove_tree_at(root.get(), vod_name, shown, failures);
  return failures;
}

// ---- update-time check ----

int verify_update_at() {
  platform::console::line("Start Verify update_at of Vods");
  bool haveQuarantine = false;
  platform::console::line("Verifying update_at of Vods - Calling Ucat");

  const engine_settings::VOD upstream;
  const Json minimal =
      expect(outbound::upstream_get(upstream.getUrlMinimalUcat("0", std::nullopt)), 200);
  if (!minimal.is_array())
    throw std::runtime_error(std::string("the minimal list is not a list but ") +
                             platform::pytext::type_name(minimal));
  std::unordered_map<std::string, const Json*> indexed;
  indexed.reserve(minimal.size());
  for (const Json& entry : minimal) {
    if (!entry.is_object() || !entry.contains("name"))
      throw std::runtime_error("an entry of the minimal list has no name: " +
                               platform::pytext::json_dumps(entry));
    const Json& name = entry["name"];
    if (name.is_string()) indexed[name.get<std::string>()] = &entry;  // the later one wins
  }

  std::vector<Json::string_t> vodsInQuarantine;
  for (const Vod& vod : vods_where("ORDER BY \"id\"")) {
    const std::string name = name_of(vod);
    bool toQuarantine = false;
    try {
      const Json& entry = *indexed.at(vod.name.value());
      const Json& text = entry.at("updated_at_vod");
      const auto upstream_time = platform::pytext::strptime(text.get<std::string>(), kUpstreamTime);
      toQuarantine = !vod.updated_at || *vod.updated_at != upstream_time;
    } catch (const std::exception&) {
      platform::console::line("VOD não presente no retorno do Ucat: " + name);
      continue;
    }
    platform::console::line("Verifying update_at of Vods - Vod: " + name +
                            " -> Quarantine: " + (toQuarantine ? "True" : "False"));
    if (!toQuarantine) continue;
    haveQuarantine = true;
    auto schedule = vod.findSchedule<Schedule>();
    if (!schedule) {
      platform::console::line(kNoSchedule + name);
      continue;
    }
    if (schedule->status != "COMPLETED" && schedule->status != "QUARANTINE") {
      platform::console::line("VOD is not in status COMPLETED or QUARANTINE: " + name);
      continue;
    }
    vodsInQuarantine.push_back(name);
  }

  const auto reported =
      platform::http::post(upstream.getUrlQuarantineUcat(), Json(vodsInQuarantine),
                           engine_settings::VOD::getHeadersUcat(), outbound::timeout());
  if (reported.status != 201) throw std::runtime_error(outbound::ucatalog_failure(reported));
  session().commit();
  if (haveQuarantine) rebase_notice();
  return 200;
}

// ---- quarantine actions ----

namespace {

std::runtime_error no_schedule(const std::string& name) {
  return std::runtime_error(kNoSchedule + name);
}

// Makes the vod (its group) available, clears its quarantine time and sets
// its schedule COMPLETED directly (dates kept, no notice), all in one
// commit: a later failure of the run cannot drop part of a release.
void release(Vod& vod, const Schedule& schedule) {
  auto& s = session();
  try {
    if (vod.id) s.exec("UPDATE \"vod\" SET \"quarantine\" = NULL WHERE \"id\" = ?", *vod.id);
    s.exec("UPDATE \"schedules\" SET \"status\" = 'COMPLETED' WHERE \"id\" = ?", schedule.id);
    vod.quarantine.reset();
    // Its first commit writes the two changes above with the flag.
    vod.setAvailable(true);
    s.commit();
  } catch (...) {
    rollback_quietly();
    throw;
  }
}

}  // namespace

Json verify_quarantine_actions(const std::optional<std::string>& start,
                               const std::optional<std::string>& end) {
  const bool everyVod = start == "1";
  const bool endGiven = end == "1";
  std::vector<Vod> vods =
      vods_where(everyVod ? "ORDER BY \"id\"" : "WHERE \"quarantine\" IS NOT NULL ORDER BY \"id\"");

  const engine_settings::VOD upstream;
  const Json listed = expect(outbound::upstream_get(upstream.getUrlQuarantineUcat()), 200);
  if (!listed.is_array())
    throw std::runtime_error(std::string("the quarantine list is not a list but ") +
                             platform::pytext::type_name(listed));
  std::unordered_map<std::string, const Json*> indexedVods;
  for (const Json& entry : listed) {
    if (!entry.is_object() || !entry.contains("name_vod"))
      throw std::runtime_error("an entry of the quarantine list has no name_vod: " +
                               platform::pytext::json_dumps(entry));
    const Json& name = entry["name_vod"];
    if (name.is_string()) indexedVods[name.get<std::string>()] = &entry;  // the later one wins
  }

  for (Vod& vod : vods) {
    const std::string name = name_of(vod);
    auto found = vod.name ? indexedVods.find(*vod.name) : indexedVods.end();
    if (found == indexedVods.end()) {
      platform::console::line("Vod not present in Ucat return: " + name);
      continue;
    }
    auto schedule = vod.findSchedule<Schedule>();
    const Json* entry = found->second;
    if (!entry->contains("action") || !(*entry)["action"].is_string())
      throw std::runtime_error("the quarantine action of " + name + " is not a text");
    const std::string action = lower_ascii((*entry)["action"].get<std::string>());
    platform::console::line("Action Quarantine. NAME: " + name + ", action: " + action +
                            ", parameters.end: " + end.value_or("None") +
                            ", parameters.start: " + start.value_or("None"));

    if (action == "quarantine" || action == "waiting") {
      // The schedule is checked before anything changes.
      if (!schedule) throw no_schedule(name);
      if (action == "waiting" && endGiven) {
        release(vod, *schedule);
      } else if (schedule->status != "QUARANTINE") {
        vod.putInQuarantine<Schedule>();
      }
    } else if (action == "updateinfo") {
      if (!schedule) throw no_schedule(name);
      Vod::updateInfo(*schedule, name);
    } else if (action == "cancel") {
      if (!schedule) return false;
      release(vod, *schedule);
    }
  }
  session().commit();
  rebase_notice();
  return 200;
}

// ---- quarantine processing ----

int process_quarantine() {
  const auto now = platform::clock::now_utc();
  for (Vod& vod : vods_where("WHERE \"quarantine\" IS NOT NULL ORDER BY \"id\"")) {
    if (now - *vod.quarantine < decltype(now - now)::zero()) continue;
    const std::string name = name_of(vod);
    // Without a schedule nothing would download the title again: its media
    // stay, and so does its quarantine time for the next run.
    auto schedule = vod.findSchedule<Schedule>();
    if (!schedule) {
      platform::console::line(kNoSchedule + name);
      continue;
    }
    if (vod.name) {
      for (const auto& text : remove_media(*vod.name))
        platform::console::line("Could not remove media of " + name + ": " + text);
    }
    auto [error, message] = schedule->setStatus(std::string("WAITING"));
    if (error) {
      platform::console::line(message);
      continue;
    }
    // Committed at once, so no change is pending while the next vod's
    // status change calls the message service.
    session().exec("UPDATE \"vod\" SET \"quarantine\" = NULL WHERE \"id\" = ?", vod.id);
    session().commit();
  }
  session().commit();
  rebase_notice();
  return 200;
}

// ---- availability check ----

int verify_available() {
  const engine_settings::VOD upstream;
  // An error answer must not read as "nothing is available".
  const Json names =
      outbound::upstream_array(outbound::upstream_get(upstream.getUrlAvailablesUcat()));
  std::unordered_set<std::string> listed;
  listed.reserve(names.size());
  for (const Json& name : names) {
    if (name.is_string()) listed.insert(name.get<std::string>());
  }

  std::vector<Vod> availableVods;
  for (Vod& vod : vods_where("ORDER BY \"id\"")) {
    if (vod.name && listed.count(*vod.name)) availableVods.push_back(std::move(vod));
  }
  // A group's members all find the same schedule and setAvailable acts on
  // the whole group: it is set once per run, not once per listed member.
  std::unordered_set<long long> groupsDone;
  for (Vod& vod : availableVods) {
    try {
      const bool grouped = vod.id_multimedia && *vod.id_multimedia != 0;
      if (grouped && groupsDone.count(*vod.id_multimedia)) continue;
      auto schedule = vod.findSchedule<Schedule>();
      if (!schedule) continue;
      vod.setAvailable(schedule->status == "COMPLETED");
      if (grouped) groupsDone.insert(*vod.id_multimedia);
    } catch (const std::exception& e) {
      platform::console::error(std::string("Error: ") + e.what());
    }
  }
  rebase_notice();
  return 200;
}

}  // namespace verification

// ---- resources ----

Response APIVodsVerifyUpdateAt::get(const Request&) {
  return platform::rest::guarded(500, [] { return Json(verification::verify_update_at()); });
}

Response APIVodsVerifyQuarantineAction::get(const Request& request) {
  return platform::rest::guarded(500, [&] {
    platform::rest::RequestParser parser;
    parser.add_argument("start").add_argument("end");
    const auto args = platform::rest::parse(parser, request);
    return verification::verify_quarantine_actions(args.text("start"), args.text("end"));
  });
}

Response APIVodsProcessQuarantine::get(const Request&) {
  return platform::rest::guarded(500, [] { return Json(verification::process_quarantine()); });
}

Response APIVodsVerifyAvailable::get(const Request&) {
  return platform::rest::guarded(500, [] { return Json(verification::verify_available()); });
}

}  // namespace qvn::vod::content_api
