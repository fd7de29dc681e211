#include "qvn/vod/content_api/verification.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/rest/serial_runs.hpp"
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

// ---- upstream lists ----

namespace {

// Hands each element of the top-level array of `body` to `element` as soon
// as it is read, then drops it: a list of any length is never held whole,
// only its current element. Answers nullopt for an array, else the body's
// value whole (for the caller's error text). Throws the JSON reader's
// parse_error for a body that is not JSON, before anything else a caller
// would fail with: the caller keeps its own failures until the end.
template <class Element>
std::optional<Json> each_element(const std::string& body, Element&& element) {
  bool decided = false;
  bool top_is_array = false;
  Json top = Json::parse(body, [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 0) {
      if (!decided) top_is_array = event == Json::parse_event_t::array_start;
      decided = true;
      return true;
    }
    if (!top_is_array || depth != 1) return true;
    switch (event) {
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
      case Json::parse_event_t::value:
        element(parsed);
        return false;
      default:
        return true;
    }
  });
  if (top_is_array) return std::nullopt;
  return top;
}

// Reads a top-level array of objects one event at a time, keeping of each
// element only the texts of two members: a list of a million entries costs
// no tree per entry. Gives up (answers false from the parse) at the first
// thing the plain case does not cover: a body that is no array, an element
// that is no object or lacks `key`, or a parse error; the caller then reads
// the body again the general way, which words every such failure.
class MemberScan : public nlohmann::json_sax<Json> {
 public:
  // Called per element with its `key` member (nullopt when not a text) and
  // its `field` member (nullopt when absent or not a text). A repeated
  // member counts by its last value, as in the parsed tree.
  using Found =
      std::function<void(std::optional<std::string>&& key, std::optional<std::string>&& field)>;
  MemberScan(const char* key, const char* field, Found found)
      : key_(key), field_(field), found_(std::move(found)) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ != 2) return depth_ > 2;
    if (member_ == kKey) key_text_ = std::move(value);
    if (member_ == kField) field_text_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return false;  // no list
    if (depth_ == 1) {
      has_key_ = false;
      key_text_.reset();
      field_text_.reset();
    } else if (depth_ == 2) {
      scalar();
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 2) return true;
    if (name == key_) {
      member_ = kKey;
      has_key_ = true;
    } else if (name == field_) {
      member_ = kField;
    } else {
      member_ = kOther;
    }
    return true;
  }
  bool end_object() override {
    if (--depth_ != 1) return true;
    if (!has_key_) return false;  // a nameless entry
    found_(std::move(key_text_), std::move(field_text_));
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) return false;  // an element that is no object
    if (depth_ == 2) scalar();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum Member { kKey, kField, kOther };
  // A value that is no text: clears the member it belongs to.
  bool scalar() {
    if (depth_ < 2) return false;  // no list, or an element that is no object
    if (depth_ == 2) {
      if (member_ == kKey) key_text_.reset();
      if (member_ == kField) field_text_.reset();
    }
    return true;
  }

  std::string key_;
  std::string field_;
  Found found_;
  int depth_ = 0;
  Member member_ = kOther;
  bool has_key_ = false;
  std::optional<std::string> key_text_, field_text_;
};

// Upstream entries by name, a later entry of a name replacing the earlier:
// the entries in one vector in the order read, found through a flat table
// of their positions (open addressing, at most half full). A lookup among a
// million names costs a read of the table and one of the entry, where a
// node-based map walks a chain of nodes spread over the heap.
template <class Value>
class NameIndex {
 public:
  // Room for about `expected` names before the table grows.
  explicit NameIndex(std::size_t expected = 0) {
    std::size_t slots = 16;
    while (slots < expected * 2) slots *= 2;
    slots_.assign(slots, 0);
    entries_.reserve(expected);
  }

  void insert_or_assign(std::string&& name, Value&& value) {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        entries_.push_back({std::move(name), std::move(value)});
        slots_[i] = slot_of(hash, entries_.size() - 1);
        if (entries_.size() * 2 > slots_.size()) grow();
        return;
      }
      const std::size_t at = position_at(slots_[i], hash);
      if (at != kNone && entries_[at].name == name) {
        entries_[at].value = std::move(value);
        return;
      }
    }
  }

  // The value of `name`, or null.
  const Value* find(std::string_view name) const {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t i = hash & (slots_.size() - 1); slots_[i] != 0;
         i = (i + 1) & (slots_.size() - 1)) {
      const std::size_t at = position_at(slots_[i], hash);
      if (at != kNone && entries_[at].name == name) return &entries_[at].value;
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::string name;
    Value value;
  };
  // A slot: the hash's upper half, then the entry's position plus one (0:
  // an empty slot).
  static std::uint64_t slot_of(std::size_t hash, std::size_t position) {
    return (static_cast<std::uint64_t>(hash) & 0xffffffff00000000ULL) | (position + 1);
  }
  // The position of the entry in `slot` when its hash is `hash`'s, else
  // kNone.
  static constexpr std::size_t kNone = SIZE_MAX;
  static std::size_t position_at(std::uint64_t slot, std::size_t hash) {
    if ((slot ^ static_cast<std::uint64_t>(hash)) & 0xffffffff00000000ULL) return kNone;
    return static_cast<std::size_t>(slot & 0xffffffffULL) - 1;
  }
  void grow() {
    std::vector<std::uint64_t> slots(slots_.size() * 2, 0);
    for (std::size_t position = 0; position < entries_.size(); ++position) {
      const std::size_t hash = std::hash<std::string_view>{}(entries_[position].name);
      std::size_t i = hash & (slots.size() - 1);
      while (slots[i] != 0) i = (i + 1) & (slots.size() - 1);
      slots[i] = slot_of(hash, position);
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint64_t> slots_;
  std::vector<Entry> entries_;
};

// The entries of an upstream list (the 200 answer `answer`, else its
// failure text) indexed by the text of their `key` member, each as
// `read(text of its field member, or nullopt)` makes it; the later entry
// of a name wins, and entries whose `key` is not a text are left out.
// Read element by element. Throws "the <list> is not a list but <type>"
// for another body, and "an entry of the <list> has no <key>: <entry>" for
// the first element that is not an object holding `key` (after the JSON
// reader's own failures).
template <class Value, class Read>
NameIndex<Value> index_by_name(const platform::http::Response& answer, const char* list,
                               const char* key, const char* field, Read read) {
  if (answer.status != 200) throw std::runtime_error(outbound::ucatalog_failure(answer));
  // Upstream entries take a few hundred bytes each.
  NameIndex<Value> indexed(answer.body.size() / 256);
  MemberScan scan(key, field,
                  [&](std::optional<std::string>&& name, std::optional<std::string>&& text) {
                    if (name) indexed.insert_or_assign(std::move(*name), read(text));
                  });
  if (Json::sax_parse(answer.body, &scan)) return indexed;

  indexed = NameIndex<Value>();
  std::optional<std::string> nameless;  // the first entry without `key`
  const auto whole = each_element(answer.body, [&](const Json& entry) {
    if (nameless) return;
    if (!entry.is_object() || !entry.contains(key)) {
      nameless = platform::pytext::json_dumps(entry);
      return;
    }
    const Json& name = entry[key];
    if (!name.is_string()) return;
    std::optional<std::string> text;
    if (const auto member = entry.find(field); member != entry.end() && member->is_string())
      text = member->get<std::string>();
    indexed.insert_or_assign(name.get<std::string>(), read(text));
  });
  if (whole)
    throw std::runtime_error(std::string("the ") + list + " is not a list but " +
                             platform::pytext::type_name(*whole));
  if (nameless)
    throw std::runtime_error(std::string("an entry of the ") + list + " has no " + key + ": " +
                             *nameless);
  return indexed;
}

// Every vod row's name, in id order, with the columns a check compares.
struct VodKey {
  std::optional<long long> id;
  std::optional<std::string> name;
  std::optional<long long> group;
  std::optional<TimePoint> time;  // updated_at or quarantine, as read
};

// The rows `where` selects that `keep` keeps, in id order; `time_column`
// is read into VodKey::time when given.
std::vector<VodKey> vod_keys(const char* where, const char* time_column = nullptr,
                             const std::function<bool(const VodKey&)>& keep = {}) {
  std::string sql = "SELECT \"id\", \"name\", \"id_multimedia\"";
  if (time_column) sql += std::string(", \"") + time_column + "\"";
  sql += std::string(" FROM \"vod\" ") + where + " ORDER BY \"id\"";
  std::vector<VodKey> keys;
  session().each(sql, [&](const platform::db::Row& row) {
    VodKey key;
    key.id = row.get<long long>(0);
    key.name = row.get<std::string>(1);
    key.group = row.get<long long>(2);
    if (time_column) key.time = row.get<TimePoint>(3);
    if (!keep || keep(key)) keys.push_back(std::move(key));
  });
  return keys;
}

// The entity of a listed vod, with the columns the lookups and writes use.
Vod entity_of(const VodKey& key) {
  Vod vod;
  vod.id = key.id;
  vod.name = key.name;
  vod.id_multimedia = key.group;
  return vod;
}

std::string name_of(const VodKey& key) { return key.name.value_or("None"); }

}  // namespace

// ---- update-time check ----

int verify_update_at() {
  platform::console::line("Start Verify update_at of Vods");
  bool haveQuarantine = false;
  platform::console::line("Verifying update_at of Vods - Calling Ucat");

  const engine_settings::VOD upstream;
  // Each name's upstream time; nullopt where the entry's time is missing or
  // does not parse (the vod then counts as absent upstream).
  auto indexed = index_by_name<std::optional<TimePoint>>(
      outbound::upstream_get(upstream.getUrlMinimalUcat("0", std::nullopt)), "minimal list", "name",
      "updated_at_vod", [](const std::optional<std::string>& text) -> std::optional<TimePoint> {
        if (!text) return std::nullopt;
        try {
          return platform::pytext::strptime(*text, kUpstreamTime);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      });

  std::vector<Json::string_t> vodsInQuarantine;
  for (const VodKey& vod : vod_keys("", "updated_at")) {
    const std::string name = name_of(vod);
    const auto* found = vod.name ? indexed.find(*vod.name) : nullptr;
    if (!found || !*found) {
      platform::console::line("VOD não presente no retorno do Ucat: " + name);
      continue;
    }
    const bool toQuarantine = !vod.time || *vod.time != **found;
    platform::console::line("Verifying update_at of Vods - Vod: " + name +
                            " -> Quarantine: " + (toQuarantine ? "True" : "False"));
    if (!toQuarantine) continue;
    haveQuarantine = true;
    auto schedule = entity_of(vod).findSchedule<Schedule>();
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
  indexed = NameIndex<std::optional<TimePoint>>();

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
  const std::vector<VodKey> vods = vod_keys(everyVod ? "" : "WHERE \"quarantine\" IS NOT NULL");

  const engine_settings::VOD upstream;
  // Each name's action; nullopt where the entry's action is missing or not
  // a text (which fails the run only when a vod of that name is examined).
  const auto indexedVods = index_by_name<std::optional<std::string>>(
      outbound::upstream_get(upstream.getUrlQuarantineUcat()), "quarantine list", "name_vod",
      "action", [](const std::optional<std::string>& text) { return text; });

  for (const VodKey& key : vods) {
    const std::string name = name_of(key);
    const auto* found = key.name ? indexedVods.find(*key.name) : nullptr;
    if (!found) {
      platform::console::line("Vod not present in Ucat return: " + name);
      continue;
    }
    Vod vod = entity_of(key);
    auto schedule = vod.findSchedule<Schedule>();
    if (!*found) throw std::runtime_error("the quarantine action of " + name + " is not a text");
    const std::string action = lower_ascii(**found);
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
  for (const VodKey& key : vod_keys("WHERE \"quarantine\" IS NOT NULL", "quarantine")) {
    if (now - *key.time < decltype(now - now)::zero()) continue;
    const std::string name = name_of(key);
    // Without a schedule nothing would download the title again: its media
    // stay, and so does its quarantine time for the next run.
    auto schedule = entity_of(key).findSchedule<Schedule>();
    if (!schedule) {
      platform::console::line(kNoSchedule + name);
      continue;
    }
    if (key.name) {
      for (const auto& text : remove_media(*key.name))
        platform::console::line("Could not remove media of " + name + ": " + text);
    }
    auto [error, message] = schedule->setStatus(std::string("WAITING"));
    if (error) {
      platform::console::line(message);
      continue;
    }
    // Committed at once, so no change is pending while the next vod's
    // status change calls the message service.
    session().exec("UPDATE \"vod\" SET \"quarantine\" = NULL WHERE \"id\" = ?", key.id);
    session().commit();
  }
  session().commit();
  rebase_notice();
  return 200;
}

// ---- availability check ----

int verify_available() {
  const engine_settings::VOD upstream;
  const auto answer = outbound::upstream_get(upstream.getUrlAvailablesUcat());
  // An error answer must not read as "nothing is available".
  if (answer.status != 200) outbound::upstream_array(answer);
  std::unordered_set<std::string> listed;
  const auto whole = each_element(answer.body, [&](const Json& name) {
    if (name.is_string()) listed.insert(name.get<std::string>());
  });
  if (whole) outbound::upstream_array(answer);  // throws its "Response Ucatalog: " text

  std::vector<VodKey> availableVods =
      vod_keys("", nullptr, [&](const VodKey& vod) { return vod.name && listed.count(*vod.name); });
  listed = {};
  // A group's members all find the same schedule and setAvailable acts on
  // the whole group: it is set once per run, not once per listed member.
  std::unordered_set<long long> groupsDone;
  for (const VodKey& key : availableVods) {
    try {
      const bool grouped = key.group && *key.group != 0;
      if (grouped && groupsDone.count(*key.group)) continue;
      Vod vod = entity_of(key);
      auto schedule = vod.findSchedule<Schedule>();
      if (!schedule) continue;
      vod.setAvailable(schedule->status == "COMPLETED");
      if (grouped) groupsDone.insert(*key.group);
    } catch (const std::exception& e) {
      platform::console::error(std::string("Error: ") + e.what());
    }
  }
  rebase_notice();
  return 200;
}

}  // namespace verification

// ---- resources ----

namespace {

// Each route runs one check at a time; a burst of requests shares a run
// (see SerialRuns), so however many wait, one run's indexes are in memory.
platform::rest::SerialRuns& runs_of(int route) {
  static platform::rest::SerialRuns runs[4];
  return runs[route];
}
enum Route { kUpdated, kActions, kProcess, kAvailable };

}  // namespace

std::size_t verification::requests_in_runs() {
  std::size_t n = 0;
  for (int route : {kUpdated, kActions, kProcess, kAvailable}) n += runs_of(route).waiting();
  return n;
}

Response APIVodsVerifyUpdateAt::get(const Request&) {
  return runs_of(kUpdated).run("", [] {
    return platform::rest::guarded(500, [] { return Json(verification::verify_update_at()); });
  });
}

Response APIVodsVerifyQuarantineAction::get(const Request& request) {
  std::optional<std::string> start, end;
  bool parsed = false;
  // A request whose arguments do not parse fails alone, without a run.
  Response failed = platform::rest::guarded(500, [&] {
    platform::rest::RequestParser parser;
    parser.add_argument("start").add_argument("end");
    const auto args = platform::rest::parse(parser, request);
    start = args.text("start");
    end = args.text("end");
    parsed = true;
    return Json();
  });
  if (!parsed) return failed;
  const Json key = Json::array({start ? Json(*start) : Json(), end ? Json(*end) : Json()});
  return runs_of(kActions).run(key.dump(), [&] {
    return platform::rest::guarded(
        500, [&] { return verification::verify_quarantine_actions(start, end); });
  });
}

Response APIVodsProcessQuarantine::get(const Request&) {
  return runs_of(kProcess).run("", [] {
    return platform::rest::guarded(500, [] { return Json(verification::process_quarantine()); });
  });
}

Response APIVodsVerifyAvailable::get(const Request&) {
  return runs_of(kAvailable).run("", [] {
    return platform::rest::guarded(500, [] { return Json(verification::verify_available()); });
  });
}

}  // namespace qvn::vod::content_api
