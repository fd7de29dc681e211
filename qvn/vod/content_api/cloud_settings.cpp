/*
 * Implements the cloud import, the settings endpoints and the artwork gap report behind the four
 * resources at the end. An import request reads its literal list, clears links left by killed
 * imports, then handles each title in turn through import_title. Each title reads its schedule,
 * fetches upstream, begins the write transaction, stages its rows, writes a PendingLinks record,
 * makes its links and commits. On failure it rolls back and removes only the links it created.
 * Every helper works through the one session() of store_link::DB, so a begin() in one helper and a
 * commit() in another close the same transaction.
 */
#include "qvn/vod/content_api/cloud_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/pytext.hpp"
#include "platform/rest/helpers.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"
#include "qvn/vod/artwork_gaps.hpp"
#include "qvn/vod/content_api/frame.hpp"
#include "qvn/vod/content_api/resources.hpp"
#include "qvn/vod/engine_settings.hpp"
#include "qvn/vod/outbound.hpp"
#include "qvn/vod/store_link.hpp"
#include "qvn/vod/vod_entities/functions.hpp"
#include "qvn/vod/vod_entities/vod.hpp"

namespace qvn::vod::content_api {

namespace console = platform::console;
namespace pytext = platform::pytext;
namespace rest = platform::rest;
using vod_entities::lookup;
using vod_entities::Vod;

namespace {

platform::db::Session& session() { return store_link::DB.session(); }

// What iterating a decoded literal walks: the elements of a list, the keys
// of a mapping, the characters of a text. Anything else is not iterable.
std::vector<Json> walk(const Json& value) {
  // Always returns a fresh list of elements, so callers can loop over a list, a mapping or a text
  // in the same way.
  std::vector<Json> items;
  if (value.is_array()) {
    items.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (const auto& [key, _] : value.items()) items.emplace_back(key);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // next_code_point moves i past one whole code point, so a character of several bytes becomes
    // one item and is never split into bytes.
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t start = i;
      platform::text::next_code_point(text, i);
      items.emplace_back(text.substr(start, i - start));
    }
  } else {
    throw pytext::TypeError(std::string("'") + pytext::type_name(value) +
                            "' object is not iterable");
  }
  return items;
}

std::string failure_text(const std::exception& e) { return e.what(); }

}  // namespace

// ---- vod cloud import ----

namespace vod_clouds {

namespace {

// link_paths and create_symbolic_link both walk this array, so they build the artwork links in the
// same order.
const char* const kArtwork[] = {"poster.jpg", "thumbnail.png", "banner.jpg"};

// A field of the element that becomes a schedule column and a path: text
// only.
std::string text_field(const Json& element, const char* key) {
  const Json& value = lookup(element, key);
  if (!value.is_string()) {
    throw pytext::TypeError(std::string("'") + key + "' must be a text, not " +
                            pytext::type_name(value));
  }
  return value.get<std::string>();
}

// A name that is not one plain path component never reaches a path.
void check_name(const std::string& name) {
  // Runs before any path is built from the name, so a name such as one with a slash never produces
  // a link outside the roots.
  if (!Vod::media_directory(name)) {
    throw std::runtime_error("Error creating symbolic link: the vod name " +
                             pytext::text_repr(name) + " is not a single path component");
  }
}

// Creates `link` -> `target` unless an entry already sits at `link`.
// Throws std::system_error naming the canonical link path.
void make_link(const std::string& canonical_link, const std::string& canonical_target,
               std::vector<std::filesystem::path>& made) {
  // A link that already exists is not an error, but it is also not added to `made`, so
  // remove_links never deletes an entry this import did not create.
  const auto link = platform::paths::resolve(canonical_link);
  std::error_code ec;
  std::filesystem::create_symlink(platform::paths::resolve(canonical_target), link, ec);
  if (!ec) {
    made.push_back(link);
  } else if (ec != std::errc::file_exists) {
    throw std::system_error(ec, "'" + canonical_link + "'");
  }
}

// Matches on vod name and title together, so the same vod with a different title still gets its
// own schedule.
bool schedule_stored(const std::string& title_metadata, const std::string& vod_id) {
  return session()
      .first(
          "SELECT 1 FROM \"schedules\" WHERE \"vod_id\" = ? AND \"title_metadata\" = ? "
          "ORDER BY \"id\" LIMIT 1",
          vod_id, title_metadata)
      .has_value();
}

// Stages the schedule inside the write transaction, unless a concurrent
// import stored it since create_schedule looked.
void stage_schedule(const Schedule& schedule) {
  // The check is repeated inside the write transaction because create_schedule looked before any
  // lock was held; returning early skips the merge and keeps a duplicate out.
  session().begin();
  if (schedule_stored(*schedule.title_metadata, *schedule.vod_id)) return;
  session().merge(schedule);
}

// The vod's first location row becomes "cloud", or a new row is staged.
void stage_cloud_location(const std::optional<long long>& vod_row_id) {
  // Only the lowest-id location row is changed to "cloud"; any other rows of the vod keep their
  // location.
  auto found = session().first(
      "SELECT \"id\" FROM \"file_location\" WHERE \"vod_id\" = ? ORDER BY \"id\" LIMIT 1",
      vod_row_id);
  if (found) {
    session().exec("UPDATE \"file_location\" SET \"location\" = ? WHERE \"id\" = ?", "cloud",
                   (*found)[0]);
  } else {
    session().exec("INSERT INTO \"file_location\" (\"vod_id\", \"location\") VALUES (?, ?)",
                   vod_row_id, "cloud");
  }
}

// Deletes only entries that are still symlinks, and every error lands in `ec`, so cleanup in the
// error path never throws.
void remove_links(const std::vector<std::filesystem::path>& made) noexcept {
  for (const auto& link : made) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec)))
      std::filesystem::remove(link, ec);
  }
}

// The canonical paths of a name's links and their targets, in creation order.
std::vector<std::pair<std::string, std::string>> link_paths(const std::string& name) {
  // Example for name "x": kMediaRoot+"x" points to kCloudRoot+"x", and kImagesRoot+"x_poster.jpg"
  // points to kCloudRoot+"x/poster.jpg", followed by the other two artwork files in the same way.
  const std::string cloud = kCloudRoot + name;
  std::vector<std::pair<std::string, std::string>> paths = {{kMediaRoot + name, cloud}};
  for (const char* artwork : kArtwork)
    paths.emplace_back(kImagesRoot + name + "_" + artwork, cloud + "/" + artwork);
  return paths;
}

bool vod_stored(const std::string& name) {
  return session().first("SELECT 1 FROM \"vod\" WHERE \"name\" = ? LIMIT 1", name).has_value();
}

// The names of a record: each one ends in a NUL, so a record cut short by a
// kill while it was written yields only whole names.
std::vector<std::string> recorded_names(const std::filesystem::path& record) {
  // A record that cannot be read yields no names. Example: the text "a\0b\0c" yields "a" and "b";
  // the "c" has no NUL after it, so find returns npos and it is dropped.
  std::vector<std::string> names;
  std::string text;
  try {
    text = platform::files::read_file(record);
  } catch (const std::exception&) {
    return names;
  }
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    names.push_back(text.substr(start, end - start));
  }
  return names;
}

// Removes the links of `name` that still point where the import made them
// point. Only for a name without a vod row.
void remove_links_of(const std::string& name) {
  // The name check keeps a recorded name from building paths outside the roots. A link is removed
  // only when readlink succeeds and its target equals the target the import would have set, so an
  // entry that was changed since stays.
  if (!Vod::media_directory(name)) return;
  for (const auto& [link, target] : link_paths(name)) {
    const auto path = platform::paths::resolve(link);
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) continue;
    if (std::filesystem::read_symlink(path, ec) != platform::paths::resolve(target) || ec) continue;
    std::filesystem::remove(path, ec);
  }
}

// A missing directory sets `ec`, and the list comes back empty; an error partway through ends the
// listing early.
std::vector<std::filesystem::path> pending_records() {
  std::vector<std::filesystem::path> records;
  std::error_code ec;
  std::filesystem::directory_iterator it(platform::paths::resolve(kPendingLinksDir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    records.push_back(it->path());
  return records;
}

}  // namespace

// The record is removed when the object goes out of scope, which in import_title happens after the
// commit or after the handler has removed the links.
PendingLinks::~PendingLinks() { done(); }

void PendingLinks::record(const std::vector<std::string>& names) {
  // The counter is shared by every thread of the process, and the pid makes the name differ
  // between processes.
  static std::atomic<unsigned long long> serial{0};
  const auto dir = platform::paths::resolve(kPendingLinksDir);
  std::error_code ec;
  // A failed create_directory is ignored here; if the directory is missing, the open below fails
  // and throws.
  std::filesystem::create_directory(dir, ec);
  std::string text;
  for (const auto& name : names) {
    text += name;
    text += '\0';
  }
  // Unique among the imports running at once, in this process and others;
  // a dead process of the same id may have left one of the same name.
  std::filesystem::path path;
  int fd;
  // O_EXCL never reuses a file left by a dead process that had the same pid; on EEXIST the loop
  // tries the next serial, and on EINTR it retries.
  do {
    path = dir / (std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && (errno == EEXIST || errno == EINTR));
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(),
                            "'" + std::string(kPendingLinksDir) + "'");
  // path_ is set before the write, so if the write throws, done() in the destructor still removes
  // the partial file.
  path_ = path;
  std::size_t written = 0;
  // Loops over partial writes. A write of 0 bytes is reported as EIO, so the loop cannot spin
  // forever.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(error, std::generic_category(),
                              "'" + std::string(kPendingLinksDir) + "'");
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Clearing path_ makes a second call do nothing, so an explicit done() followed by the destructor
// is harmless.
void PendingLinks::done() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  path_.clear();
}

void remove_orphaned_links() noexcept {
  try {
    // The first listing runs without a lock, so an import that finds no records never waits for
    // the write lock.
    if (pending_records().empty()) return;
    // Records are written and links made only under the write lock: with it
    // held, every record left belongs to an import that has committed,
    // rolled back or died.
    session().begin();
    // The records are listed again under the lock, because a record can be added or removed
    // between the two listings.
    for (const auto& record : pending_records()) {
      for (const auto& name : recorded_names(record)) {
        // A name whose import committed has a vod row, so its links stay.
        if (!vod_stored(name)) remove_links_of(name);
      }
      std::error_code ec;
      // The record is deleted even when some of its links could not be removed, because
      // remove_links_of swallows every error.
      std::filesystem::remove(record, ec);
    }
    // Nothing is staged by this function; the commit ends the transaction and releases the write
    // lock.
    session().commit();
  } catch (...) {
    // The records stay for the next import.
    rollback_quietly();
  }
}

// Runs before the write transaction, so another import can store the same schedule in between;
// stage_schedule checks again.
std::optional<Schedule> create_schedule(const std::string& title_metadata,
                                        const std::string& vod_id) {
  if (schedule_stored(title_metadata, vod_id)) {
    console::line("- Schedule '" + vod_id + "' já existe.");
    return std::nullopt;
  }
  Schedule schedule;
  schedule.vod_id = vod_id;
  schedule.title_metadata = title_metadata;
  schedule.status = "COMPLETED";
  schedule.download_type = "cloud";
  schedule.end_datetime = platform::clock::now_utc();
  return schedule;
}

void get_data_from_cloud(const std::string& vod_id) {
  try {
    // Every upstream answer is in before the first write: the write lock is
    // never held while the upstream catalogue is waited for.
    const engine_settings::VOD upstream;  // vod.json as it is now
    const Json record = outbound::upstream_get(upstream.getUrlVodUcat(vod_id)).json();
    const Json& id_multimedia = lookup(record, "id_multimedia");
    // Without a group the only member is the record itself. With a group the upstream list
    // replaces it completely, so the record is imported only if that list contains it.
    Json members = Json::array({record});
    if (pytext::truthy(id_multimedia)) {
      members = outbound::upstream_get(upstream.getUrlMultimediaUcat(id_multimedia)).json();
      if (!members.is_array()) {
        throw pytext::TypeError(std::string("the multimedia group answer is not a list but ") +
                                pytext::type_name(members));
      }
    }
    // The transaction begins only after the last upstream answer has arrived.
    session().begin();
    for (const auto& member : members) {
      Vod vod;
      vod.add(member, store_link::DB);
      // The member's "id" becomes the location's vod_id, converted with as_int when it is not
      // null.
      stage_cloud_location(
          vod_entities::applyFunctionIfNotNull(vod_entities::as_int, lookup(member, "id")));
    }
  } catch (const std::exception& e) {
    // Every error, type errors included, is printed and wrapped; rows staged so far stay pending
    // until the caller rolls back.
    const std::string text = failure_text(e);
    console::line("Error on APIVodClouds get_data_from_cloud");
    console::line(text);
    throw std::runtime_error("Error on APIVodClouds get_data_from_cloud. " + text);
  }
}

void create_symbolic_link(const std::string& vod_id, std::vector<std::filesystem::path>& made) {
  check_name(vod_id);
  const std::string cloud = kCloudRoot + vod_id;
  try {
    // The media link comes first; if it fails, no artwork link is tried, and `made` lists only
    // what was actually created.
    make_link(kMediaRoot + vod_id, cloud, made);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error creating symbolic link: ") + e.what());
  }
  for (const char* artwork : kArtwork) {
    const std::string kind = artwork;
    try {
      make_link(kImagesRoot + vod_id + "_" + kind, cloud + "/" + kind, made);
    } catch (const std::exception& e) {
      throw std::runtime_error("Error creating symbolic link for " + kind + ": " + e.what());
    }
  }
}

void set_vod_cloud_data(const std::string& vod_id, std::vector<std::filesystem::path>& made,
                        PendingLinks& pending) {
  const std::string select = "SELECT " + Vod::table().select_list() + " FROM \"vod\" ";
  auto vod = session().first_of<Vod>(select + "WHERE \"name\" = ? ORDER BY \"id\" LIMIT 1", vod_id);
  // When no row matches, the empty text reaches import_title's handler, which rolls back and
  // prints an empty line.
  if (!vod) throw std::runtime_error("");
  // Group id 0 means no group, as everywhere else: it must not link every
  // ungrouped vod.
  std::vector<std::string> names;
  // Example: a vod with id_multimedia 0 links only itself; with 7, it links every vod whose
  // id_multimedia is 7, in id order.
  if (!vod->id_multimedia || *vod->id_multimedia == 0) {
    names.push_back(vod_id);
  } else {
    for (const auto& member : session().all_of<Vod>(
             select + "WHERE \"id_multimedia\" = ? ORDER BY \"id\"", vod->id_multimedia)) {
      names.push_back(member.name.value_or(""));
    }
  }
  // The record is written before the first link, so a kill after any link still leaves the names
  // on disk; the commit comes after all links, and if it throws, the handler removes them.
  pending.record(names);
  for (const auto& name : names) create_symbolic_link(name, made);
  session().commit();
}

bool import_title(const Json& element) {
  std::vector<std::filesystem::path> made;
  // Outlives the handler below: the record goes only once the links it
  // names are committed or removed.
  PendingLinks pending;
  try {
    const std::string title_metadata = text_field(element, "title_metadata");
    const std::string vod_id = text_field(element, "vod_id");
    // The name is checked before create_schedule and the upstream request, so a bad name fails
    // before any database read or network call.
    check_name(vod_id);
    const auto schedule = create_schedule(title_metadata, vod_id);
    get_data_from_cloud(vod_id);
    if (schedule) stage_schedule(*schedule);
    set_vod_cloud_data(vod_id, made, pending);
    return true;
  } catch (const std::exception& e) {
    // The rollback runs before the links are removed, and the record goes only when `pending` is
    // destroyed afterwards, so a crash in between still leaves the record.
    rollback_quietly();
    remove_links(made);
    console::line("Error on APIVodClouds for " + pytext::str(element));
    console::line(failure_text(e));
    return false;
  }
}

rest::Response import_titles(const Json& schedules) {
  std::vector<Json> elements;
  try {
    elements = walk(pytext::literal_eval(schedules));
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    console::line("Error on APIVodClouds");
    console::line(text);
    return error_pair(400, text);
  }
  // Runs once per request, before the first title.
  remove_orphaned_links();
  for (std::size_t done = 0; done < elements.size(); ++done) {
    // `done` counts the titles already attempted. Example: with 5 elements and a stop seen before
    // the third, the answer is Stopped(2, 5) as a 503.
    if (platform::signals::stop_requested()) {
      const std::string text = platform::signals::Stopped(done, elements.size()).what();
      console::line(text);
      return error_pair(503, text);
    }
    // The result is ignored, so the answer is 200 even when every title failed.
    import_title(elements[done]);
  }
  return rest::Response::json(nullptr, 200);
}

}  // namespace vod_clouds

// ---- settings ----

namespace settings_api {

namespace {

// There is no ORDER BY, so if a key has more than one row, the row SQLite returns first is the one
// used.
std::optional<Setting> find_setting(const std::string& key) {
  return session().first_of<Setting>(
      "SELECT " + Setting::table().select_list() + " FROM \"settings\" WHERE \"key\" = ?", key);
}

// The value as update_value stores it: booleans as the numbers 1 and 0.
Json storable(const Json& value) {
  // Example: true becomes 1 and false becomes 0, so stored_text(true) is "1".
  if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
  return value;
}

rest::Response failed(const std::string& text) {
  console::line(text);
  return error_pair(400, text);
}

}  // namespace

long long whole_number(const Json& value) { return pytext::to_int(value); }

std::string stored_text(const Json& value) {
  const Json stored = storable(value);
  // Example: the text "8" stays "8", the number 8 becomes "8", and false becomes "0".
  return stored.is_string() ? stored.get<std::string>() : pytext::str(stored);
}

bool flag_of(const Setting& setting) {
  // A null value reaches whole_number as JSON null and throws.
  return whole_number(setting.value ? Json(*setting.value) : Json(nullptr)) != 0;
}

rest::Response threads_get(const std::optional<std::string>& key) {
  try {
    // An empty key is treated the same as no key, so every row is listed.
    if (key && !key->empty()) {
      auto row = find_setting(*key);
      if (!row) return error_pair(404, "Setting not found");
      return rest::Response::json(row->json());
    }
    Json rows = Json::array();
    for (const auto& row : session().all_of<Setting>("SELECT " + Setting::table().select_list() +
                                                     " FROM \"settings\"")) {
      rows.push_back(row.json());
    }
    return rest::Response::json(std::move(rows));
  } catch (const std::exception& e) {
    return failed(failure_text(e));
  }
}

rest::Response threads_post(const Json& settings) {
  try {
    // Items are committed one at a time, so when a later item fails, the earlier ones stay stored.
    for (const auto& item : walk(pytext::literal_eval(settings))) {
      if (!item.is_object()) {
        throw pytext::TypeError(std::string("a settings item must be a mapping, not ") +
                                pytext::type_name(item));
      }
      // A missing "value" defaults to 0, which fails the range check with the 400 range message.
      const Json value = item.contains("value") ? item.at("value") : Json(0);
      long long number = 0;
      try {
        number = whole_number(value);
      } catch (const pytext::ValueError& e) {
        // A whole number too large for the conversion is still a whole
        // number, and outside the range.
        if (std::string_view(e.what()).starts_with("int() result out of range"))
          return error_pair(400, "maxThreads value should be between 1 and 100");
        return error_pair(400, "maxThreads value should be an integer.");
      }
      // Example: 1 and 100 pass; 0, -5 and 101 get the 400 range message. The value is checked
      // before the key, so a bad key is only reported once the value is valid.
      if (number > 100 || number <= 0)
        return error_pair(400, "maxThreads value should be between 1 and 100");

      const Json& key = lookup(item, "key");
      if (!key.is_string()) {
        throw pytext::TypeError(std::string("a setting key must be a text, not ") +
                                pytext::type_name(key));
      }
      if (auto row = find_setting(key.get<std::string>())) {
        std::optional<std::string> refusal;
        // A failed update only prints its message and moves to the next item; a refusal set by the
        // database ends the request.
        auto [failed_update, message] = row->update_value(storable(value), &refusal);
        if (failed_update) console::line(message);
        // The database refused the write as a whole (unlike a fault of this
        // item): ended like a failing insert, the items before stay stored.
        if (refusal) return failed(*refusal);
        continue;
      }
      // An upsert: a request that creates the same key at the same time
      // does not make this one fail.
      Setting row{key.get<std::string>(), stored_text(value)};
      try {
        session().merge(row);
        session().commit();
      } catch (...) {
        rollback_quietly();
        throw;
      }
    }
    return rest::Response::json(
        Json{{"status", "200"}, {"message", "maxThreads updated sucessfully!"}}, 200);
  } catch (const std::exception& e) {
    return failed(failure_text(e));
  }
}

rest::Response flag_get(const std::optional<std::string>& key) {
  if (!key || key->empty()) return error_pair(400, "No key provided in the query parameters");
  try {
    auto row = find_setting(*key);
    if (!row) return error_pair(404, "Setting " + *key + " not found");
    return rest::Response::json(Json{{*key, flag_of(*row)}});
  } catch (const std::exception& e) {
    return failed(failure_text(e));
  }
}

rest::Response flags_patch(const std::optional<Json>& body) {
  if (!body) {
    // `body` is nullopt when the request body was not parsed as JSON.
    return error_pair(400, "The request body must be a JSON document sent as application/json");
  }
  // An empty object or an empty list is falsy and is answered "No data provided".
  if (!pytext::truthy(*body)) return error_pair(400, "No data provided");
  if (!body->is_object()) {
    return error_pair(400, std::string("The request body must be a JSON object of keys and "
                                       "values, not ") +
                               pytext::type_name(*body));
  }
  Json errors = Json::array();
  Json updated = Json::array();
  // Each key is handled on its own. One failing key does not stop the others, but any error turns
  // the whole answer into a 400, even when other keys were updated.
  for (const auto& [key, value] : body->items()) {
    try {
      auto row = find_setting(key);
      if (!row) {
        errors.push_back("Setting " + key + " not found");
        continue;
      }
      // The value is converted before the update; a text such as "abc" throws, is caught below and
      // is recorded as an error after a rollback.
      auto [failed_update, message] = row->update_value(Json(whole_number(value)));
      if (failed_update) {
        errors.push_back(message);
      } else {
        updated.push_back(key);
      }
    } catch (const std::exception& e) {
      rollback_quietly();
      const std::string text = failure_text(e);
      console::line(text);
      errors.push_back(text);
    }
  }
  if (!errors.empty())
    return rest::Response::json(Json{{"status", "400"}, {"errors", errors}}, 400);
  return rest::Response::json(Json{{"status", "200"},
                                   {"message", "Settings updated successfully!"},
                                   {"updated_keys", updated}},
                              200);
}

}  // namespace settings_api

// ---- artwork gaps ----

namespace artwork {

std::vector<std::string> completed_vod_names() {
  std::vector<std::string> names;
  for (const auto& row :
       session().query("SELECT \"vod_id\" FROM \"schedules\" WHERE \"status\" = ? ORDER BY \"id\"",
                       "COMPLETED")) {
    // A schedule whose vod_id is null contributes the empty text.
    names.push_back(row.get<std::string>(0).value_or(""));
  }
  return names;
}

Json gaps() {
  // Without vod_client the gap finder cannot query, so the call fails with a logic_error instead.
  if (!artwork_gaps::VodsArtworkGaps::vod_client)
    throw std::logic_error("the artwork gap module is not loaded");
  const artwork_gaps::VodsArtworkGaps vods_artwork_gaps;
  return vods_artwork_gaps.get_missing(kImagesDir, completed_vod_names());
}

}  // namespace artwork

// ---- the resources ----

Response APIVodClouds::post(const Request& request) {
  rest::RequestParser parser;
  parser.add_argument("schedules", rest::ArgType::Str, false, rest::Location::Json);
  Json schedules;
  try {
    // A parse failure is printed and answered as a 400 before import_titles is called, so no
    // orphan cleanup runs for that request.
    schedules = rest::parse(parser, request).raw("schedules");
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    console::line("Error on APIVodClouds");
    console::line(text);
    return error_pair(400, text);
  }
  return vod_clouds::import_titles(schedules);
}

Response APISettingsThreads::get(const Request& request) {
  return settings_api::threads_get(request.param("key"));
}

Response APISettingsThreads::post(const Request& request) {
  rest::RequestParser parser;
  parser.add_argument("settings", rest::ArgType::Str, false, rest::Location::Json);
  Json settings;
  try {
    settings = rest::parse(parser, request).raw("settings");
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    console::line(text);
    return error_pair(400, text);
  }
  return settings_api::threads_post(settings);
}

Response APISettingsGeneric::get(const Request& request) {
  return settings_api::flag_get(request.query_value("key"));
}

Response APISettingsGeneric::patch(const Request& request) {
  return settings_api::flags_patch(request.json);
}

// Answered like the other routes that call upstream: the failure's text.
Response APIVodsArtworkGaps::get(const Request&) {
  // guarded answers 500 with the thrown error's text when gaps() throws.
  return platform::rest::guarded(500, [] { return artwork::gaps(); });
}

}  // namespace qvn::vod::content_api
